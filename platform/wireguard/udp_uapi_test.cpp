// The UDP bind on loopback, two devices over it, and the control socket.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/uapi_server.h"
#include "platform/wireguard/udp_bind.h"

namespace kestramar::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One datagram as its slot described it. `size` is the reported length and can exceed the region,
// so tests of overlong datagrams look at it and not at `bytes`.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::size_t size;
  EndpointPtr from;
};

// One receive on `fn`, waited for.
std::optional<Received> ReceiveOne(const ReceiveFunc& fn, std::size_t region = packet::kBufferSize) {
  // The receiver divides the buffer evenly among the slots, so this size gives each slot exactly
  // `region` bytes.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(region * kUdpBatch);
  auto slots = std::make_shared<std::vector<DatagramSlot>>(kUdpBatch);
  std::promise<base::Result<std::size_t>> p;
  auto f = p.get_future();
  fn(*buf, *slots, [&p](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
  // The wait is bounded so that a lost datagram fails the test instead of hanging it; the caller
  // sees an empty optional.
  if (f.wait_for(seconds(5)) != std::future_status::ready) return std::nullopt;
  auto r = f.get();
  if (!r || *r == 0) return std::nullopt;
  const auto& s = (*slots)[0];
  Received out{{}, s.size, s.endpoint};
  if (s.offset + s.size <= buf->size()) out.bytes.assign(buf->begin() + s.offset, buf->begin() + s.offset + s.size);
  return out;
}

// Sends `n` bytes from a fresh plain socket, so the bind sees a peer on a port the kernel chose. A
// failed ASSERT here returns from this helper only; the calling test goes on and notices at its
// receive.
void SendRaw(bool v6, std::uint16_t port, std::size_t n) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> data(n, 7);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::sendto(fd, data.data(), n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(n));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, data.data(), n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

// Binds to ::1 rather than just making a socket, because a host can support the family and still
// have no loopback address configured. Port 0 avoids clashing with a port in use.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A run of equal datagrams and a shorter last one leave as one segmented
// send and arrive as they were, in order; a longer one after them and a
// lone one go on their own.
TEST(UdpBind, RunsOfDatagramsArriveWholeAndInOrder) {
  base::testutil::IoLoop loop;
  UdpBind a(loop.io.get_executor()), b(loop.io.get_executor());
  // The sender has to be open as well, because Send fails without a socket of the destination's
  // family.
  ASSERT_TRUE(a.Open(0));
  auto opened = b.Open(0);
  ASSERT_TRUE(opened);
  auto to = a.ParseEndpoint(fmt::format("127.0.0.1:{}", opened->port));
  ASSERT_TRUE(to);
  std::vector<std::vector<std::uint8_t>> sent;
  // Filled with the index, so a lost, swapped or wrongly cut datagram shows up in the comparison.
  for (std::size_t i = 0; i < 5; ++i) sent.emplace_back(300, static_cast<std::uint8_t>(i));
  sent.emplace_back(120, 5);
  sent.emplace_back(900, 6);
  std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
  // The run covers the first six: five of 300 and the 120 that ends it, 1620 bytes in one call.
  // The 900 is longer than the segment and goes out by itself.
  ASSERT_TRUE(a.Send(spans, **to, 0));
  ASSERT_TRUE(a.Send(std::span(spans).first(1), **to, 0));
  // The lone datagram sent last repeats the first one, so the expected list gets a copy at its
  // end.
  sent.push_back(sent[0]);

  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(packet::kBufferSize * kUdpBatch);
  std::vector<DatagramSlot> slots(kUdpBatch);
  // One receive may return any part of what was sent, depending on what has arrived by then, so
  // batches are collected until the count is reached.
  while (got.size() < sent.size()) {
    std::promise<base::Result<std::size_t>> p;
    auto f = p.get_future();
    opened->receivers[0](buf, slots, [&p](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
    ASSERT_EQ(f.wait_for(seconds(5)), std::future_status::ready);
    auto n = f.get();
    ASSERT_TRUE(n);
    for (std::size_t i = 0; i < *n; ++i) {
      got.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(slots[i].offset),
                       buf.begin() + static_cast<std::ptrdiff_t>(slots[i].offset + slots[i].size));
    }
  }
  EXPECT_EQ(got, sent);
}

TEST(UdpBind, BothFamiliesOnOnePortKeepTheLocalAddress) {
  base::testutil::IoLoop loop;
  UdpBind bind(loop.io.get_executor());
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_NE(opened->port, 0);
  EXPECT_FALSE(bind.Open(0));  // already open
  const bool v6 = HasIpv6Loopback();
  // The receiver count tells which sockets were opened; IPv4 is at index 0 and IPv6, if there, at
  // index 1.
  ASSERT_EQ(opened->receivers.size(), v6 ? 2u : 1u);

  SendRaw(false, opened->port, 100);
  auto got = ReceiveOne(opened->receivers[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 100u);
  // The endpoint's destination is where a reply goes, the sender's address; its source is the
  // local address the datagram was sent to. On loopback both are 127.0.0.1.
  EXPECT_EQ(got->from->DstIP(), *netip::Addr::Parse("127.0.0.1"));
  EXPECT_EQ(got->from->SrcIP(), *netip::Addr::Parse("127.0.0.1"));
  EXPECT_EQ(got->from->SrcToString(), "127.0.0.1");
  // Forgetting the source leaves an endpoint that can still be sent to, with an empty source text.
  got->from->ClearSrc();
  EXPECT_EQ(got->from->SrcToString(), "");
  // A datagram longer than its region reports its whole size.
  SendRaw(false, opened->port, 3000);
  got = ReceiveOne(opened->receivers[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3000u);
  if (v6) {
    SendRaw(true, opened->port, 60);
    got = ReceiveOne(opened->receivers[1]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from->DstIP(), *netip::Addr::Parse("::1"));
    EXPECT_EQ(got->from->SrcToString(), "::1");
  }
  // Close ends a pending receive; the bind opens again.
  std::promise<base::Result<std::size_t>> p;
  std::vector<std::uint8_t> buf(packet::kBufferSize * kUdpBatch);
  std::vector<DatagramSlot> slots(kUdpBatch);
  // Nothing has been sent for this receive, so it is still pending when Close runs and can end
  // only through it.
  opened->receivers[0](buf, slots, [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
  ASSERT_TRUE(bind.Close());
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  // The cancelled wait has to surface as kBindClosed, which callers can tell from a real receive
  // error.
  EXPECT_TRUE(r.error().Is(kBindClosed));
  // Asking for the same number shows that Close really released the port in the kernel.
  auto again = bind.Open(opened->port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, opened->port);
}

TEST(UdpBind, EndpointTexts) {
  base::testutil::IoLoop loop;
  UdpBind bind(loop.io.get_executor());
  for (const char* good : {"192.0.2.1:51820", "[2001:db8::1]:1"}) {
    auto ep = bind.ParseEndpoint(good);
    ASSERT_TRUE(ep) << good;
    // Formatting gives back the text that was parsed, brackets around the IPv6 address included.
    EXPECT_EQ((*ep)->DstToString(), good);
  }
  auto ep = bind.ParseEndpoint("192.0.2.1:258");
  // The address bytes come first, then the port in network order: 258 is 0x0102, so 01 02. The
  // length is given because the zero byte in the address would otherwise end the string early.
  EXPECT_EQ((*ep)->DstToBytes().view(), std::string_view("\xc0\x00\x02\x01\x02\x01", 6));
  // Rejected in turn: a host name, an IPv4-mapped IPv6 address, a missing port, a zone and a bare
  // word.
  for (const char* bad : {"host.example:1", "[::ffff:192.0.2.1]:1", "192.0.2.1", "[fe80::1%eth0]:1", "client"}) {
    EXPECT_FALSE(bind.ParseEndpoint(bad)) << bad;
  }
}

// Two devices over real UDP sockets on loopback.
TEST(UdpBind, TwoDevicesTalkOverLoopback) {
  base::testutil::IoLoop loop;
  // The clock moves only when a test advances it, so the devices' timers don't fire during the
  // exchange and the packet has to get through without them.
  base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
  auto ex = loop.io.get_executor();
  // The device gets one end of the pipe as its tunnel interface; the test writes and reads packets
  // at the other.
  auto [ta, ha] = packet::MakePacketPipe(ex, {});
  auto [tb, hb] = packet::MakePacketPipe(ex, {});
  // Declared before the devices, which hold references to them, so they are destroyed after them.
  UdpBind ba(ex), bb(ex);
  Device a(ex, *ta, ba, {}, DeviceOptions{.clock = &clock});
  Device b(ex, *tb, bb, {}, DeviceOptions{.clock = &clock});
  const Key ka = Key::GeneratePrivate(), kb = Key::GeneratePrivate();
  // Port 0 lets the system choose, so tests running side by side don't collide; ListenPort gives
  // the number once the device is up.
  ASSERT_TRUE(a.IpcSet("private_key=" + ka.Hex() + "\nlisten_port=0\n"));
  ASSERT_TRUE(b.IpcSet("private_key=" + kb.Hex() + "\nlisten_port=0\n"));
  ASSERT_TRUE(a.Up());
  ASSERT_TRUE(b.Up());
  const bool v6 = HasIpv6Loopback();
  const std::string host = v6 ? "[::1]" : "127.0.0.1";
  ASSERT_TRUE(a.IpcSet("public_key=" + ka.Public()->Hex() + "\n"));  // our own key: ignored
  // Needs b to be up already, since its port goes into the endpoint text.
  ASSERT_TRUE(a.IpcSet("public_key=" + kb.Public()->Hex() + "\nendpoint=" + host + ":" +
                       std::to_string(b.ListenPort()) + "\nallowed_ip=10.2.0.0/16\n"));
  // No endpoint is given for a, so b can answer only after learning the address from a's first
  // message.
  ASSERT_TRUE(b.IpcSet("public_key=" + ka.Public()->Hex() + "\nallowed_ip=10.1.0.0/16\n"));
  auto p = std::vector<std::uint8_t>(200, 9);
  // Version 4 with a header of 5 words, 20 bytes. Bytes 2 and 3 hold the total length in network
  // order, 0 and 200, matching the vector's size.
  p[0] = 0x45;
  p[2] = 0;
  p[3] = 200;
  p[12] = 10, p[13] = 1, p[14] = 0, p[15] = 1;
  p[16] = 10, p[17] = 2, p[18] = 0, p[19] = 1;
  {
    std::span<std::uint8_t> s(p);
    const std::span<std::uint8_t> one[] = {s};
    // This first packet also sets off the handshake, as the two devices have no session yet.
    ASSERT_TRUE(ha->Write(one, 0));
  }
  packet::Buffer buf = packet::SharedPool().Get();
  packet::PacketSlot slot;
  std::promise<base::Result<std::size_t>> done;
  hb->AsyncRead(buf.bytes(), std::span(&slot, 1), [&](base::Result<std::size_t> r) { done.set_value(std::move(r)); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(f.get());
  EXPECT_EQ(slot.size, 200u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.data() + slot.offset, buf.data() + slot.offset + slot.size), p);
  // b learnt a's endpoint from the handshake, with the local address.
  auto st = b.Stats(*ka.Public());
  ASSERT_TRUE(st);
  // The host part is the loopback address and the port is a's own, because a sends from the socket
  // it listens on.
  EXPECT_EQ(st->endpoint, host + ":" + std::to_string(a.ListenPort()));
  a.Close();
  b.Close();
}

// A blocking client of the control socket.
class UapiClient {
 public:
  explicit UapiClient(const std::string& path) {
    // The result of connecting is kept in ok_, since a constructor can't return a failure; tests
    // check it before they rely on the connection.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The struct is zeroed, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A server that never answers fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UapiClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends the request and reads up to the answer's blank line; what came
  // before the connection closed otherwise.
  std::string Call(const std::string& request) {
    if (!request.empty() && ::write(fd_, request.data(), request.size()) < 0) return {};
    return ReadAnswer();
  }
  std::string ReadAnswer() {
    std::string out;
    char c[4096];
    // An answer ends with an empty line, which is two newlines in a row; it may arrive in several
    // reads.
    while (out.find("\n\n") == std::string::npos) {
      const ssize_t n = ::read(fd_, c, sizeof c);
      // Zero means the server closed the connection, a negative value an error or the timeout.
      // Either way the caller gets what came so far, possibly nothing.
      if (n <= 0) break;
      out.append(c, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(UapiServer, GetSetLimitsAndSilence) {
  base::testutil::IoLoop loop;
  base::testutil::TempDir dir("km-uapi");
  base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
  auto ex = loop.io.get_executor();
  auto [t, h] = packet::MakePacketPipe(ex, {});
  // An in-memory bind is enough here: the test is about the control socket, and no datagram has to
  // leave the device.
  MemoryBind bind(ex, *netip::AddrPort::Parse("10.0.0.1:51820"));
  Device dev(ex, *t, bind, {}, DeviceOptions{.clock = &clock});
  const std::string path = UapiSocketPath("wgt", dir.File("run"));
  UapiServer server(ex, dev, path, clock, base::Logger());
  ASSERT_TRUE(server.Start(base::Context::Background()));
  struct stat sd;
  // The directory under the temporary one must exist after Start and be open to its owner alone,
  // because the control socket gives out the private key.
  ASSERT_EQ(::stat(dir.File("run").c_str(), &sd), 0);
  EXPECT_EQ(sd.st_mode & 0777, 0700u);

  UapiClient c(path);
  ASSERT_TRUE(c.ok());
  const Key k = Key::GeneratePrivate();
  EXPECT_EQ(c.Call("set=1\nprivate_key=" + k.Hex() + "\nlisten_port=4000\n\n"), "errno=0\n\n");
  const std::string got = c.Call("get=1\n\n");
  EXPECT_NE(got.find("private_key=" + k.Hex() + "\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("errno=0\n\n")) << got;
  // 22 is EINVAL on Linux. The bad value is answered with an error number instead of a dropped
  // connection.
  EXPECT_EQ(c.Call("set=1\nlisten_port=x\n\n"), "errno=22\n\n");

  // At most 16 connections: the 17th is closed at once.
  std::vector<std::unique_ptr<UapiClient>> more;
  // Together with `c`, which is still open, these 15 make 16.
  for (int i = 0; i < 15; ++i) {
    more.push_back(std::make_unique<UapiClient>(path));
    // Waiting for an answer proves that the server has accepted this connection. connect alone can
    // succeed while the connection is still queued, and the count would then be uncertain.
    EXPECT_EQ(more.back()->Call("get=1\n\n").substr(0, 12), "private_key=");
  }
  UapiClient extra(path);
  // Connecting may still succeed for the 17th, so the test looks for an empty answer instead of a
  // failed connect.
  EXPECT_EQ(extra.Call("get=1\n\n"), "");
  more.clear();
  // The server notices the closed clients on its own threads a little later, so the test waits
  // until just `c` is left before it goes on.
  ASSERT_TRUE(server.WaitConnections(1, std::chrono::seconds(10))) << server.Connections();

  // 30 s of silence closes a connection; a busy one stays.
  UapiClient quiet(path);
  ASSERT_TRUE(quiet.ok());
  // The answer shows that the connection is being served before the clock jumps; otherwise the
  // silence might be counted from after the jump.
  EXPECT_EQ(quiet.Call("get=1\n\n").substr(0, 12), "private_key=");
  // One second past the limit, with no real waiting, as the server was given this clock.
  clock.Advance(seconds(31));
  EXPECT_EQ(quiet.ReadAnswer(), "");

  server.Close();
  // Closing the server also removes the socket file, so a later start finds the path free.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The device goes last because the server holds a reference to it.
  dev.Close();
}

}  // namespace
}  // namespace kestramar::wireguard
