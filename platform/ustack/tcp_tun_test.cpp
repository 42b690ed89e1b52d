// TCP between the kernel and a stack on a TUN device in a lab namespace:
// kernel clients send to a hashing server on the stack (IPv4, IPv6, and
// with loss), the stack dials a kernel server from a given source, each
// side ends its writing first, the kernel sees our MSS and window scale, and
// a closed port refuses the kernel, and curl fetches over HTTPS from a
// server on a stack listener; over a TUN device with offloads, bulk data
// passes as large segments both ways.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/testing/self_signed.h"
#include "platform/netip/sockaddr.h"
#include "platform/packet/tun.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/testing.h"
#include "tests/netlab/lab.h"

namespace kestramar::ustack {
namespace {

using testutil::A;
using testutil::P;
namespace asio = boost::asio;

// Gives two lowercase digits a byte, high nibble first, so 0x3f becomes "3f". HashServer writes
// the same form, which lets the test compare its reply with this string directly.
std::string HexSha256(const std::vector<std::uint8_t>& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    s += d[md[i] >> 4];
    s += d[md[i] & 15];
  }
  return s;
}

// Reads to the end, answers with the hex SHA-256 of what came, and closes.
base::Task<void> HashServer(std::unique_ptr<TcpConn> conn) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Hashed before ec is looked at, so bytes that arrive together with the end are counted too;
    // with n at 0 the update changes nothing.
    EVP_DigestUpdate(ctx, buf.data(), n);
    // A failure leaves the loop just as the peer's end does. The reply is then the hash of fewer
    // bytes, and the client's comparison shows it.
    if (ec) break;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  // By now the client has ended its own writing, so this reply travels over a half-closed
  // connection.
  co_await asio::async_write(*conn, asio::buffer(hex), asio::as_tuple(asio::use_awaitable));
  conn->Close();
}

// Each connection is moved into a detached coroutine of its own, so a long transfer does not hold
// up the next accept. The loop ends at the first failed accept, which is how closing the listener
// stops it.
base::Task<void> AcceptAll(TcpListener* l) {
  for (;;) {
    auto conn = co_await testutil::Accept(*l);
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, HashServer(std::move(*conn)), asio::detached);
  }
}

// IPv4 and IPv6 addresses share the one storage type but differ in length, so the length goes out
// through len and must be passed on with the result.
sockaddr_storage Sockaddr(const netip::AddrPort& ap, socklen_t& len) {
  sockaddr_storage ss;
  len = netip::ToSockaddr(ap, ss);
  return ss;
}

// Closes its descriptor on every way out of a test, including the early return of a failed ASSERT;
// -1 means it holds nothing. Pass the number on, not a copy of the struct, since each copy would
// close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Everything the peer sends until its end, or "" after 60 s without a byte.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew before each read, so 60 s bounds one silence and not the whole
    // transfer. On a timeout the caller gets whatever came before it, which is "" only if nothing
    // did.
    if (::poll(&p, 1, 60000) != 1) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the peer's end and a negative value an error. Both return the bytes so far, so a
    // broken connection shows up as a mismatch in the caller.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The test thread makes blocking socket calls while the loop's thread runs the stack, so neither
// end waits for the other to be scheduled here.
TEST(TcpOnTun, TheKernelAndTheStackTalkTcp) {
  if (auto why = netlab::Unavailable({"ip", "ss", "nft"}); !why.empty()) GTEST_SKIP() << why;
  auto lab = netlab::Lab::Create();
  ASSERT_TRUE(lab) << lab.error().message();
  auto ns = (*lab)->AddNamespace("ut");
  ASSERT_TRUE(ns) << ns.error().message();

  // The loop, the clock and the device are declared before the link and the stack that are built
  // on them, so they are destroyed after them.
  testutil::Loop loop;
  base::SystemClock clock;
  std::unique_ptr<packet::TunDevice> tun;
  Fd clients[3], refused, server;
  {
    // A socket stays in the network namespace it was created in. Only the creation has to happen
    // inside this scope; the later connect, bind and listen calls still act in the lab's
    // namespace.
    netlab::InNamespace in(*ns);
    ASSERT_TRUE(in.ok());
    auto dev = packet::TunDevice::Create(loop.io.get_executor(), (*lab)->prefix() + "t%d", 1280);
    ASSERT_TRUE(dev) << dev.error().message();
    tun = std::move(*dev);
    clients[0].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients[1].fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients[2].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    refused.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // The device was requested with a %d pattern, so its real name has to be read back before ip can
  // use it.
  const std::string name = tun->Name();
  // The prefixes put the stack's addresses on this link for the kernel. nodad skips duplicate
  // address detection, which would otherwise keep the IPv6 address tentative for a while after the
  // link comes up.
  ASSERT_TRUE((*lab)->Run(*ns, "ip addr add 10.98.0.1/24 dev " + name + " && ip addr add fd98::1/64 dev " + name +
                                   " nodad && ip link set " + name + " up"));
  auto link = std::make_shared<DeviceLink>(*tun);
  Options o;
  o.tcp = true;
  Stack stack(loop.io.get_executor(), clock, base::Logger(), o);
  // SACK is agreed in the handshake, so this has to come before the first connection; the
  // TCPI_OPT_SACK check below depends on it.
  stack.SetSack(true);
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("10.98.0.2/24")));
  ASSERT_TRUE(stack.AddAddress(1, P("fd98::2/64")));
  ASSERT_TRUE(stack.SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}}));
  auto l4 = stack.ListenTcp({A("10.98.0.2"), 8000});
  auto l6 = stack.ListenTcp({A("fd98::2"), 8000});
  ASSERT_TRUE(l4 && l6);
  asio::co_spawn(loop.io, AcceptAll(l4->get()), asio::detached);
  asio::co_spawn(loop.io, AcceptAll(l6->get()), asio::detached);

  // The sizes are shifts by 20: 64u << 20 is 67108864 bytes and 16u << 20 is 16777216. The loss
  // case stands last because its rule is not taken away again and the other cases use the same
  // port.
  struct Send {
    const char* name;
    int fd;
    netip::AddrPort to;
    std::size_t bytes;
    bool loss;
  } sends[] = {
      {"ipv4", clients[0].fd, {A("10.98.0.2"), 8000}, 64u << 20, false},
      {"ipv6", clients[1].fd, {A("fd98::2"), 8000}, 64u << 20, false},
      {"ipv4 with 1% loss", clients[2].fd, {A("10.98.0.2"), 8000}, 16u << 20, true},
  };
  for (auto& s : sends) {
    SCOPED_TRACE(s.name);
    if (s.loss) {
      // Source port 8000 matches what the stack sends: its handshake reply, its acknowledgements
      // and the hash. The client's data has 8000 as its destination and is not touched.
      ASSERT_TRUE((*lab)->AddLoss(*ns, "tcp sport 8000", 1));
    }
    socklen_t len;
    auto addr = Sockaddr(s.to, len);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    // The kernel's view of the connection: timestamps, SACK, the MSS of the
    // MTU (less the timestamps' 12 bytes) and our window scale.
    auto info = (*lab)->Run(*ns, "ss -tiH state established");
    ASSERT_TRUE(info);
    // ss leaves the negotiated options out on some kernels: the socket's
    // own TCP_INFO says them.
    tcp_info ti{};
    socklen_t ti_len = sizeof ti;
    ASSERT_EQ(::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &ti, &ti_len), 0) << std::strerror(errno);
    EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_SACK);
    EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_WSCALE);
    // ss prints the scale announced by the peer first, so this 7 is the stack's and not the
    // kernel's own.
    EXPECT_NE(info->find("wscale:7"), std::string::npos) << *info;
    // From the MTU of 1280, IPv4 leaves 1280 - 20 - 20 - 12 = 1228 and IPv6, with its 40-byte
    // header, 1280 - 40 - 20 - 12 = 1208.
    EXPECT_NE(info->find(s.to.addr().Is4() ? "mss:1228" : "mss:1208"), std::string::npos) << *info;
    std::vector<std::uint8_t> data(s.bytes);
    // The first term alone would repeat every 256 bytes. The second shifts each 4096-byte block by
    // one, so byte 0 is 0 and byte 4096 is 1, and blocks that trade places change the hash.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    std::size_t at = 0;
    while (at < data.size()) {
      // send may take only part of what is offered, hence the running offset. MSG_NOSIGNAL turns a
      // broken connection into a failed assertion instead of a SIGPIPE that kills the test
      // program.
      const ssize_t n = ::send(s.fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      at += static_cast<std::size_t>(n);
    }
    // HashServer answers only after the end of its input. Without this shutdown both sides would
    // wait until ReadAll gives up.
    ASSERT_EQ(::shutdown(s.fd, SHUT_WR), 0);
    EXPECT_EQ(ReadAll(s.fd), HexSha256(data));
    if (s.loss) {
      auto dropped = (*lab)->LossCount(*ns);
      ASSERT_TRUE(dropped);
      // Without a counted drop this case would be just another plain transfer.
      EXPECT_GT(*dropped, 0u);
    }
  }

  // A closed port: the kernel's connect is refused.
  socklen_t len;
  // Nothing listens on port 9 of the stack, so its answer to the SYN has to be a reset, which the
  // kernel reports as ECONNREFUSED.
  auto closed = Sockaddr({A("10.98.0.2"), 9}, len);
  EXPECT_EQ(::connect(refused.fd, reinterpret_cast<sockaddr*>(&closed), len), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  // The stack dials a kernel server from a source it is given; the kernel
  // ends its side first, then the stack.
  auto at = Sockaddr({A("10.98.0.1"), 8001}, len);
  const int one = 1;
  ::setsockopt(server.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The kernel must be listening before the dial starts, or it would refuse the stack's SYN.
  ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&at), len), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server.fd, 4), 0);
  // The dial runs on the loop's thread while this thread blocks in accept4; the future hands the
  // connection over afterwards.
  auto dial = asio::co_spawn(loop.io,
                             stack.DialTcp(base::Context::Background(), {A("10.98.0.2"), 45000}, {A("10.98.0.1"), 8001}),
                             asio::use_future);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  Fd accepted;
  accepted.fd = ::accept4(server.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  ASSERT_GE(accepted.fd, 0);
  // The port the kernel sees shows that the stack dialled from the source it was given and did not
  // pick a port itself.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port), 45000);
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error().message();
  // The 15 bytes are the text without its terminating zero.
  ASSERT_EQ(::write(accepted.fd, "from the kernel", 15), 15);
  ASSERT_EQ(::shutdown(accepted.fd, SHUT_WR), 0);
  auto read_all = [](TcpConn* c) -> base::Task<std::string> {
    std::string got;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) break;
    }
    co_return got;
  };
  EXPECT_EQ(loop.Run(read_all(conn->get())), "from the kernel");
  // The stack's writing still goes after the kernel's end; then its own end.
  auto reply = [](TcpConn* c) -> base::Task<void> {
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid throughout the write.
    co_await asio::async_write(*c, asio::buffer(std::string("from the stack")), asio::as_tuple(asio::use_awaitable));
    // ReadAll on the kernel's side returns promptly only once it sees this end.
    co_await c->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  };
  loop.Run(reply(conn->get()));
  EXPECT_EQ(ReadAll(accepted.fd), "from the stack");
  (*conn)->Close();

  // curl in the namespace reaches an HTTPS server on a stack listener.
  const auto cert_dir = std::filesystem::temp_directory_path() / ("km-ustack-tls-" + std::to_string(::getpid()));
  auto cert = http::testing::SelfSigned(cert_dir);
  // Removed before the result is checked, so a failed assertion does not leave the directory
  // behind.
  std::filesystem::remove_all(cert_dir);
  ASSERT_TRUE(cert) << cert.error().message();
  http::TlsServerOptions tls_options;
  tls_options.default_certificate = *cert;
  auto tls = http::TlsContext::NewServer(tls_options);
  ASSERT_TRUE(tls) << tls.error().message();
  http::ServerOptions server_options;
  server_options.tls = *tls;
  server_options.handler = [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Write("hello over the stack");
    co_return;
  };
  http::Server https(loop.io, std::move(server_options));
  auto l443 = stack.ListenTcp({A("10.98.0.2"), 443});
  ASSERT_TRUE(l443);
  // The listener moves into the server here, so it is closed through the server below and not by
  // hand like l4 and l6.
  https.Serve(std::move(*l443), [](base::Status) {});
  // -k lets curl accept the self-signed certificate, and --max-time bounds the wait if the stack
  // never answers.
  auto fetched = (*lab)->Run(*ns, "curl -sSk --max-time 30 https://10.98.0.2/");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, "hello over the stack");
  EXPECT_TRUE(http::testing::CloseAndWait(https));

  (*l4)->Close();
  (*l6)->Close();
  // Closing goes from the top down: the listeners, which ends their accept loops, then the stack,
  // then the link it sends through.
  stack.Close();
  link->Close();
}

// Reads to the end, then sends back everything read and ends.
base::Task<void> EchoAtEnd(std::unique_ptr<TcpConn> conn) {
  // Everything is kept until the peer's end because the test client sends all its data before it
  // reads. An echo on the fly could fill the buffers both ways and leave the client stuck in send.
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_await asio::async_write(*conn, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  conn->Close();
}

// The same accept loop as AcceptAll, with EchoAtEnd on each connection.
base::Task<void> EchoAll(TcpListener* l) {
  for (;;) {
    auto conn = co_await testutil::Accept(*l);
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, EchoAtEnd(std::move(*conn)), asio::detached);
  }
}

// The kernel's TCP hands the offloading TUN segments of many MSS with
// partial checksums; the stack takes them whole and sends its own bulk
// data as segments the kernel splits. Every byte comes back as sent. A UDP
// send the kernel segments reaches the stack as its datagrams.
TEST(TcpOnTun, OffloadedSegmentsCarryTheBytesWholeBothWays) {
  if (auto why = netlab::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
  auto lab = netlab::Lab::Create();
  ASSERT_TRUE(lab) << lab.error().message();
  auto ns = (*lab)->AddNamespace("uo");
  ASSERT_TRUE(ns) << ns.error().message();

  testutil::Loop loop;
  base::SystemClock clock;
  std::unique_ptr<packet::TunDevice> tun;
  Fd clients[2], udp;
  {
    netlab::InNamespace in(*ns);
    ASSERT_TRUE(in.ok());
    auto dev = packet::TunDevice::Create(loop.io.get_executor(), (*lab)->prefix() + "t%d", 1280, {.offload = true});
    ASSERT_TRUE(dev) << dev.error().message();
    tun = std::move(*dev);
    clients[0].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients[1].fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  // Without offloads the segment counters checked below could not grow, so the test is skipped
  // instead of failing.
  if (tun->MaxSegment() == 0) GTEST_SKIP() << "the kernel has no TUN offloads";
  const std::string name = tun->Name();
  ASSERT_TRUE((*lab)->Run(*ns, "ip addr add 10.99.0.1/24 dev " + name + " && ip addr add fd99::1/64 dev " + name +
                                   " nodad && ip link set " + name + " up"));
  auto link = std::make_shared<DeviceLink>(*tun);
  Options o;
  o.tcp = true;
  Stack stack(loop.io.get_executor(), clock, base::Logger(), o);
  ASSERT_TRUE(stack.CreateNic(1, link));
  ASSERT_TRUE(stack.AddAddress(1, P("10.99.0.2/24")));
  ASSERT_TRUE(stack.AddAddress(1, P("fd99::2/64")));
  ASSERT_TRUE(stack.SetRoutes({{P("0.0.0.0/0"), 1}, {P("::/0"), 1}}));
  auto l4 = stack.ListenTcp({A("10.99.0.2"), 8000});
  auto l6 = stack.ListenTcp({A("fd99::2"), 8000});
  ASSERT_TRUE(l4 && l6);
  asio::co_spawn(loop.io, EchoAll(l4->get()), asio::detached);
  asio::co_spawn(loop.io, EchoAll(l6->get()), asio::detached);

  const netip::AddrPort to[] = {{A("10.99.0.2"), 8000}, {A("fd99::2"), 8000}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(to[i].ToString());
    // The counters run on across both connections, so each round compares against its own starting
    // values.
    const auto before = link->stats();
    socklen_t len;
    auto addr = Sockaddr(to[i], len);
    ASSERT_EQ(::connect(clients[i].fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    std::string data(16u << 20, '\0');
    // The step length 4093 is not a multiple of 256, so the shift does not fall in line with the
    // repeat of the first term. Data put back at the wrong offset is then likely to differ.
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 11 + j / 4093);
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(clients[i].fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      at += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::shutdown(clients[i].fd, SHUT_WR), 0);
    const std::string back = ReadAll(clients[i].fd);
    EXPECT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure prints this short message and not two strings
    // of 16 MiB.
    EXPECT_TRUE(back == data) << "the echo differs from what was sent";
    const auto after = link->stats();
    // The right bytes could also arrive in ordinary packets; the two counters show that large
    // segments were used in each direction.
    EXPECT_GT(after.segments_read, before.segments_read);
    EXPECT_GT(after.segments_written, before.segments_written);
  }

  // Opened before the send, so that the datagrams find a receiver when they arrive.
  auto u = stack.ListenUdp({A("10.99.0.2"), 9000});
  ASSERT_TRUE(u) << u.error().message();
  // The kernel cuts each send on this socket into datagrams of 1000 payload bytes. The 4500 bytes
  // below become four of 1000 and one of 500, each within the MTU of 1280 with its headers.
  const int segment = 1000;
  ASSERT_EQ(::setsockopt(udp.fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0)
      << std::strerror(errno);
  std::string datagrams(4500, '\0');
  for (std::size_t j = 0; j < datagrams.size(); ++j) datagrams[j] = static_cast<char>(j * 7 + j / 1000);
  socklen_t len;
  auto addr = Sockaddr({A("10.99.0.2"), 9000}, len);
  ASSERT_EQ(::sendto(udp.fd, datagrams.data(), datagrams.size(), 0, reinterpret_cast<sockaddr*>(&addr), len),
            static_cast<ssize_t>(datagrams.size()))
      << std::strerror(errno);
  auto read = [&](UdpConn* c) -> base::Task<std::string> {
    std::string got;
    std::vector<std::uint8_t> buf(2048);
    for (int i = 0; i < 5; ++i) {
      // A missing datagram ends the loop after 10 s, and the shorter result then fails the
      // comparison.
      auto from = co_await c->ReadFrom(base::Context::Background().WithTimeout(std::chrono::seconds(10), clock), buf);
      if (!from) break;
      got.append(reinterpret_cast<const char*>(buf.data()), from->size);
      // The mark keeps the datagram boundaries in the result, so two merged datagrams or one split
      // in two would not compare equal.
      got += '|';
    }
    co_return got;
  };
  std::string want;
  // substr stops at the end of the string, so the last round, at 4000, yields the remaining 500
  // bytes.
  for (std::size_t at = 0; at < datagrams.size(); at += segment) want += datagrams.substr(at, segment) + "|";
  EXPECT_EQ(loop.Run(read(u->get())), want);

  // TCP would repair a lost packet by sending it again and the echo would still match, so these
  // counters are checked on their own.
  EXPECT_EQ(tun->BadHeaders(), 0u);
  EXPECT_EQ(link->stats().write_drops, 0u);

  (*u)->Close();
  (*l4)->Close();
  (*l6)->Close();
  stack.Close();
  link->Close();
}

}  // namespace
}  // namespace kestramar::ustack
