// The WireGuard exit over loopback: a server made of the same stack and
// device, and the exit started from a parsed client configuration.

#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "internal/extexit/nettun.h"
#include "internal/extexit/wireguard_tunnel.h"
#include "platform/base/asio_context.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/keys.h"
#include "platform/wireguard/udp_bind.h"

namespace kestramar::extexit {
namespace {

using std::chrono::seconds;
namespace asio = boost::asio;

// Both parsers dereference the result unchecked, so they take only literals that are known to
// parse.
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }

// Converts between the two key types by copying as many bytes as the config's `Key` holds; the
// source must hold at least that many.
Key KeyOf(const wireguard::Key& k) {
  Key out;
  std::memcpy(out.data(), k.data(), out.size());
  return out;
}

// The count also takes in ".", ".." and the descriptor `opendir` itself uses, so a single value
// means little. Compare two calls: those extras cancel out, and a difference is a descriptor
// gained or lost in between.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The provider's side: a stack holding 10.2.0.1 and fd00::1 behind a device
// that knows the client's key, on a loopback port.
struct Server {
  // Builds the far end in the order the device needs: the bind and the stack first, then the
  // device that refers to both. `listen_port=0` leaves the choice of port to the system, so tests
  // read it from `ListenPort()` afterwards. No endpoint is configured for the client; the server
  // learns where to answer from the client's own handshake.
  Server(asio::any_io_executor ex, const base::Clock& clock, const wireguard::Key& client_public, int mtu)
      : bind(ex) {
    net = *NewNetTUN(ex, clock, {}, {A("10.2.0.1"), A("fd00::1")}, {}, mtu);
    dev = std::make_unique<wireguard::Device>(ex, *net, bind, wireguard::DeviceLogger{});
    // The allowed addresses are exactly the client's two tunnel addresses. WireGuard drops a
    // decrypted packet whose source is not allowed for its peer, so these must agree with
    // `ClientConfig`.
    EXPECT_TRUE(dev->IpcSet("private_key=" + priv.Hex() + "\nlisten_port=0\npublic_key=" + client_public.Hex() +
                            "\nallowed_ip=10.2.0.2/32\nallowed_ip=fd00::2/128\n"));
    EXPECT_TRUE(dev->Up());
  }
  ~Server() { dev->Close(); }
  // Members are initialised in this order and destroyed in reverse: the key exists before the
  // constructor body uses it, and the device goes before the stack and the bind it refers to.
  wireguard::Key priv = wireguard::Key::GeneratePrivate();
  wireguard::UdpBind bind;
  std::unique_ptr<netTun> net;
  std::unique_ptr<wireguard::Device> dev;
};

// The client's half of what `Server` expects. The /24 on the IPv4 address does not matter to the
// exit, since StartWireGuard hands only the address part to the stack. The two zero-length
// prefixes send every destination of either family to the one peer.
WireGuard ClientConfig(const wireguard::Key& priv, const wireguard::Key& server_public, std::string endpoint,
                       int mtu) {
  WireGuard wg;
  wg.PrivateKey = KeyOf(priv);
  wg.Addresses = {*netip::Prefix::Parse("10.2.0.2/24"), *netip::Prefix::Parse("fd00::2/128")};
  wg.DNS = {A("10.2.0.1")};
  wg.MTU = mtu;
  wg.Peer.PublicKey = KeyOf(server_public);
  wg.Peer.Endpoint = std::move(endpoint);
  wg.Peer.AllowedIPs = {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
  return wg;
}

// Holds the loop and the clock that a tunnel keeps using after its start, so a test declares the
// fixture before its tunnels; they are then destroyed first.
struct Fixture {
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  WireGuardEnv Env(LookupFunc lookup = {}) { return WireGuardEnv{loop.io.get_executor(), &clock, {}, std::move(lookup)}; }
  // StartWireGuard takes the configuration by reference and may suspend, which works here because
  // `Run` returns only once the task has its result, while `wg` is still alive.
  base::Result<std::unique_ptr<Tunnel>> Start(const WireGuard& wg, LogFunc logf = {}, LookupFunc lookup = {}) {
    return loop.Run(StartWireGuard(base::Context::Background(), wg, std::move(logf), Env(std::move(lookup))));
  }
};

// Echoes one accepted connection until it ends.
base::Task<void> Echo(http::ByteStreamPtr s) {
  std::array<char, 4096> buf;
  for (;;) {
    // `as_tuple` turns the end of the stream into an error value, so the loop ends and reaches
    // `Close` instead of leaving by an exception.
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [ec2, m] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
  }
  s->Close();
}

// Answers every datagram with itself.
base::Task<void> UdpEcho(std::shared_ptr<ustack::UdpConn> c) {
  // Larger than the biggest UDP payload, so no datagram is cut short before it is echoed.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto got = co_await c->ReadFrom(base::Context::Background(), buf);
    if (!got) break;
    if (!co_await c->WriteTo(base::Context::Background(), std::span(buf).first(got->size), got->source)) break;
  }
}

// Sends `msg` through the exit and reads as many bytes back.
base::Task<base::Result<std::string>> RoundTrip(Tunnel& t, const base::Clock& clock, std::string network,
                                                netip::AddrPort at, std::string msg) {
  // Twenty seconds in all for the dial and the datagram exchange. The stream reads and writes
  // below take no context, so this limit does not reach them.
  auto ctx = base::Context::Background().WithTimeout(seconds(20), clock);
  auto conn = co_await t.Dial(ctx, network, at);
  if (!conn) co_return base::Fail(conn.error());
  // Sized to the message, because `async_read` finishes only when the whole buffer is full; a
  // shorter echo ends in an exception, not in a short result.
  std::string got(msg.size(), '\0');
  if (conn->IsStream()) {
    auto s = conn->TakeStream();
    co_await asio::async_write(*s, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(*s, asio::buffer(got), asio::use_awaitable);
    s->Close();
    co_return got;
  }
  auto d = conn->TakeDatagram();
  // The first datagram may go before the handshake ends: send until answered.
  for (int i = 0; i < 20; ++i) {
    if (auto st = co_await d->Write(ctx, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())); !st) {
      co_return base::Fail(st.error());
    }
    // Each try waits at most 500 ms for its answer. Twenty tries make about 10 s, which stays
    // inside the 20 s of `ctx`.
    auto wait = ctx.WithTimeout(std::chrono::milliseconds(500), clock);
    auto n = co_await d->Read(wait, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    if (n) {
      d->Close();
      co_return got.substr(0, *n);
    }
    // Tells a try that merely timed out, after which the message is sent again, from the end of
    // the overall limit, after which sending again is pointless.
    if (ctx.Done()) break;
  }
  d->Close();
  co_return base::Fail("no answer");
}

// Over both families: a TCP connection through the exit reaches a listener
// in the server's stack and back, and a datagram is answered.
TEST(WireGuardExit, TcpAndUdpThroughTheTunnel) {
  Fixture fx;
  const auto client_priv = wireguard::Key::GeneratePrivate();
  Server server(fx.loop.io.get_executor(), fx.clock, *client_priv.Public(), 1420);
  // A name and not an address, so that the start has to go through the lookup. The port is known
  // only now that the server's device is up.
  const std::string endpoint = "localhost.test:" + std::to_string(server.dev->ListenPort());
  std::vector<std::string> asked;
  LookupFunc lookup = [&](base::Context, std::string host) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    asked.push_back(host);
    co_return std::vector<netip::Addr>{A("::ffff:127.0.0.1")};  // a mapped answer is used as IPv4
  };
  auto tunnel = fx.Start(ClientConfig(client_priv, *server.priv.Public(), endpoint, 1420), {}, lookup);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // One entry shows that the endpoint was resolved once, and that the lookup got the host without
  // its port.
  EXPECT_EQ(asked, std::vector<std::string>{"localhost.test"});

  std::vector<std::unique_ptr<ustack::TcpListener>> listeners;
  for (const char* at : {"10.2.0.1:8080", "[fd00::1]:8080"}) {
    auto l = server.net->ListenTCPAddrPort(AP(at));
    ASSERT_TRUE(l) << l.error().message();
    // Kept because the next line moves the owner into `listeners`, which holds the listener alive
    // while the accept is pending.
    auto* raw = l->get();
    listeners.push_back(std::move(*l));
    std::function<void(base::Result<http::Conn>)> accept;
    // The test opens one TCP connection to each address, so one accept per listener is enough.
    raw->Accept([&fx](base::Result<http::Conn> c) {
      if (c) asio::co_spawn(fx.loop.io, Echo(std::move(c->stream)), asio::detached);
    });
    auto udp = server.net->stack().ListenUdp(AP(at));
    ASSERT_TRUE(udp);
    // The task's own parameter owns the socket, which therefore lives as long as the echo loop
    // does.
    asio::co_spawn(fx.loop.io, UdpEcho(std::shared_ptr<ustack::UdpConn>(std::move(*udp))), asio::detached);
  }
  for (const char* at : {"10.2.0.1:8080", "[fd00::1]:8080"}) {
    // UDP goes first, so the first exchange starts with no session between the two devices and
    // relies on the resending in `RoundTrip`.
    for (const char* network : {"udp", "tcp"}) {
      const std::string msg = std::string("hello over ") + network + " to " + at;
      auto got = fx.loop.Run(RoundTrip(**tunnel, fx.clock, network, AP(at), msg));
      ASSERT_TRUE(got) << network << " " << at << ": " << got.error().message();
      EXPECT_EQ(*got, msg);
    }
  }
  (*tunnel)->Close();
  (*tunnel)->Close();  // again does nothing
  for (auto& l : listeners) l->Close();
}

// What Dial refuses before anything is sent, and what a failed start leaves.
TEST(WireGuardExit, RefusedDialsAndAFailedResolve) {
  Fixture fx;
  // Nobody holds this server key or answers at the endpoint. The start succeeds all the same,
  // since bringing the device up does not wait for a handshake.
  auto wg = ClientConfig(wireguard::Key::GeneratePrivate(), *wireguard::Key::GeneratePrivate().Public(),
                         "127.0.0.1:9", 1420);
  // Without an IPv6 address the tunnel's `has6_` is false, which the first two cases below need.
  wg.Addresses = {*netip::Prefix::Parse("10.2.0.2/32")};
  auto tunnel = fx.Start(wg);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  struct Case {
    const char* network;
    const char* at;
    std::string want;
  };
  // Dial checks the family before the network. The last two cases use an IPv4 destination to get
  // past the first check and reach the second.
  const Case cases[] = {
      {"tcp", "[2001:db8::1]:80", "the external exit has no address of this family"},
      {"udp", "[2001:db8::1]:53", "the external exit has no address of this family"},
      {"tcp4", "192.0.2.1:80", "unsupported network \"tcp4\""},
      {"ip", "192.0.2.1:80", "unsupported network \"ip\""},
  };
  for (const auto& c : cases) {
    auto r = fx.loop.Run([&]() -> base::Task<std::string> {
      auto conn = co_await (*tunnel)->Dial(base::Context::Background(), c.network, AP(c.at));
      co_return conn ? "ok" : conn.error().message();
    }());
    EXPECT_EQ(r, c.want) << c.network << " " << c.at;
  }
  (*tunnel)->Close();

  // An endpoint name the resolver does not know: the failure, and no socket
  // or task left behind.
  const int before = OpenDescriptors();
  // Not an address literal, so each of the next three starts goes through its lookup and fails
  // there, before a stack or a bind is made.
  wg.Peer.Endpoint = "nowhere.test:51820";
  auto failed = fx.Start(wg, {}, [](base::Context, std::string) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    co_return base::Fail("lookup nowhere.test: no such host");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "resolve nowhere.test: lookup nowhere.test: no such host");
  // A lookup that succeeds with no addresses is a case of its own: StartWireGuard must report it
  // before it takes the first element of the list.
  auto empty = fx.Start(wg, {}, [](base::Context, std::string) -> base::Task<base::Result<std::vector<netip::Addr>>> {
    co_return std::vector<netip::Addr>{};
  });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "resolve nowhere.test: no such host");
  // The host's resolver, over files of the test's own: a hosts file without
  // the name and a resolv.conf without nameservers.
  base::testutil::TempDir files("km-exit-lookup-");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // lookup reads it and no descriptor stays open to upset the count.
  std::ofstream(files.File("hosts")) << "127.0.0.1 localhost\n";
  std::ofstream(files.File("resolv.conf")) << "search test\n";
  auto system = fx.Start(wg, {}, SystemLookup({.hosts_file = files.File("hosts"),
                                               .resolv_conf = files.File("resolv.conf"),
                                               .clock = &fx.clock}));
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message(), "resolve nowhere.test: no nameserver in " + files.File("resolv.conf"));
  EXPECT_EQ(OpenDescriptors(), before);

  // A device that cannot come up (its listen port is taken) is closed with
  // its stack before the failure is returned.
  wireguard::UdpBind holder(fx.loop.io.get_executor());
  // Port 0 takes a free port; `held->port` tells which one, and it stays occupied until `holder`
  // is closed.
  auto held = holder.Open(0);
  ASSERT_TRUE(held);
  const int holding = OpenDescriptors();
  wg.Peer.Endpoint = "127.0.0.1:9";
  wg.ListenPort = held->port;
  auto busy = fx.Start(wg);
  ASSERT_FALSE(busy);
  // StartWireGuard waits for DiscardAside before it returns the error, so the count can be
  // compared at once, without waiting for a cleanup.
  EXPECT_EQ(OpenDescriptors(), holding);
  ASSERT_TRUE(holder.Close());
}

TEST(WireGuardExit, DeviceConfigurationText) {
  WireGuard wg;
  // Gives every byte a predictable place in the hex: byte 17 is 11 in the private key and a1 in
  // the public one. The public key's letters also pin the lower case.
  for (std::size_t i = 0; i < 32; ++i) {
    wg.PrivateKey[i] = static_cast<std::uint8_t>(i);
    wg.Peer.PublicKey[i] = static_cast<std::uint8_t>(0xa0 + (i % 16));
  }
  const std::string priv = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string pub = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafa0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  wg.Peer.AllowedIPs = {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
  // No listen port, no preshared key, keepalive 0: only the four kinds of line.
  EXPECT_EQ(wireGuardDeviceConfig(wg, AP("198.51.100.7:51820")),
            "private_key=" + priv + "\npublic_key=" + pub +
                "\nendpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  wg.ListenPort = 51000;
  // Setting the optional is enough for the `preshared_key` line; the function tests its presence,
  // not its content.
  wg.Peer.PresharedKey = Key{};
  wg.Peer.Keepalive = 25;
  // An IPv6 host contains colons, so the endpoint line must put it in brackets to keep the port
  // apart.
  EXPECT_EQ(wireGuardDeviceConfig(wg, AP("[2001:db8::7]:51820")),
            "private_key=" + priv + "\nlisten_port=51000\npublic_key=" + pub + "\npreshared_key=" +
                std::string(64, '0') +
                "\nendpoint=[2001:db8::7]:51820\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

// A UDP datagram of `size` bytes to 10.9.9.9:9 from a socket in `net`.
void SendFrom(netTun& net, std::size_t size) {
  // The destination is not an address of the stack, so the packet leaves through the device side,
  // where `ReadOne` picks it up. The function returns void because the ASSERT macros need that.
  auto c = net.DialUDPAddrPort({}, AP("10.9.9.9:9"));
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::uint8_t> data(size, 0x5a);
  ASSERT_TRUE((*c)->Send(data));
}

// Makes one asynchronous read blocking, with a limit of 10 s. The promise keeps the result, so it
// does not matter whether the handler runs before or after `get_future`.
base::Result<std::size_t> ReadOne(netTun& net, std::vector<std::uint8_t>& buf, packet::PacketSlot& slot) {
  std::promise<base::Result<std::size_t>> p;
  net.AsyncRead(buf, std::span(&slot, 1), [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
  auto f = p.get_future();
  if (f.wait_for(seconds(10)) != std::future_status::ready) return base::Fail("no read");
  return f.get();
}

// The device's reads: a packet that fits whole at offset 64 (a 9,000-byte
// MTU included), one longer than the window dropped and counted and the
// next read going on, and a pending read ended by Close.
TEST(NetTunDevice, ReadsWholePacketsOrDropsThem) {
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  auto net = NewNetTUN(loop.io.get_executor(), clock, {}, {A("10.2.0.2")}, {A("10.2.0.1")}, 9000);
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ((*net)->Name(), "go");
  EXPECT_EQ((*net)->Mtu(), 9000);
  EXPECT_FALSE((*net)->File());
  EXPECT_EQ((*net)->DnsServers(), std::vector<netip::Addr>{A("10.2.0.1")});
  // A new device reports that it is up as its first event, without any packet having passed.
  std::promise<base::Result<packet::DeviceEvent>> up;
  (*net)->AsyncNextEvent([&](base::Result<packet::DeviceEvent> e) { up.set_value(std::move(e)); });
  auto ev = up.get_future().get();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, packet::DeviceEvent::kUp);

  // Room for the 64 bytes in front of the packet and a full 9,000-byte packet, with 64 bytes to
  // spare.
  std::vector<std::uint8_t> big(9000 + 128);
  packet::PacketSlot slot;
  SendFrom(**net, 8000);
  auto r = ReadOne(**net, big, slot);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slot.offset, 64u);
  // 8,000 bytes of payload, 8 of UDP header and 20 of IPv4 header: below the MTU, so the packet
  // comes in one piece.
  EXPECT_EQ(slot.size, 8028u);
  // The high half of an IP packet's first byte is its version, which shows that the packet really
  // starts at offset 64.
  EXPECT_EQ(big[64] >> 4, 4);

  std::vector<std::uint8_t> small(2048);
  // This packet is 3,028 bytes long, but past offset 64 the buffer has only 1,984. Both packets
  // are sent before the first read, so the second read shows that the long one was removed and
  // does not block the queue.
  SendFrom(**net, 3000);
  SendFrom(**net, 100);
  r = ReadOne(**net, small, slot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(packet::kTooManySegments));
  EXPECT_EQ((*net)->stats().too_large, 1u);
  r = ReadOne(**net, small, slot);
  ASSERT_TRUE(r) << r.error().message();
  // 100 bytes of payload and 28 of headers: the second packet, not a remainder of the first.
  EXPECT_EQ(slot.size, 128u);

  // Nothing is queued now, so this read stays pending until Close completes it with an error. The
  // read after it covers the other order, one begun on a device already closed.
  std::promise<base::Result<std::size_t>> pending;
  (*net)->AsyncRead(small, std::span(&slot, 1), [&](base::Result<std::size_t> r) { pending.set_value(std::move(r)); });
  (*net)->Close();
  (*net)->Close();  // again does nothing
  auto closed = pending.get_future().get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "file already closed");
  r = ReadOne(**net, small, slot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(packet::kFileAlreadyClosed));
}

// An IPv4 UDP packet from 10.9.9.9:9 to 10.2.0.2:`port` carrying `payload`.
std::vector<std::uint8_t> Udp4(std::uint16_t port, std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP header; the vector zeroes the fields that are not set
  // below.
  std::vector<std::uint8_t> p(28 + payload.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  // Time to live 64, then protocol 17, which is UDP.
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {10, 9, 9, 9}, dst[] = {10, 2, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // The IPv4 header checksum: add the ten 16-bit words while the checksum field is still zero,
  // fold the carries back in and store the complement. For the payload "first" the total length is
  // 33, the sum is 0xa248 and the bytes stored are 5d b7.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[21] = 9;
  // Port and length go in network byte order: 7000 is 1b 58, and the length counts the 8 header
  // bytes, so "first" gives 13.
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());  // checksum 0: none
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// Write injects packets in order; an empty one is skipped, and a packet of
// another version fails the call after the ones before it went in.
TEST(NetTunDevice, WriteInjectsUntilAForeignVersion) {
  base::testutil::IoLoop loop;
  base::SystemClock clock;
  auto net = NewNetTUN(loop.io.get_executor(), clock, {}, {A("10.2.0.2")}, {}, 1420);
  ASSERT_TRUE(net);
  auto listener = (*net)->stack().ListenUdp(AP("10.2.0.2:7000"));
  ASSERT_TRUE(listener);
  // Each buffer begins with 16 bytes of headroom, matching the offset given to Write. `empty` has
  // nothing after it and so counts as an empty packet.
  std::vector<std::uint8_t> first(16), empty(16), foreign(16 + 20, 0), after(16);
  auto pkt = Udp4(7000, "first");
  first.insert(first.end(), pkt.begin(), pkt.end());
  // Version 5 in the high half, neither 4 nor 6.
  foreign[16] = 0x55;
  auto pkt2 = Udp4(7000, "after");
  after.insert(after.end(), pkt2.begin(), pkt2.end());
  // The spans are taken only after the inserts, which may move a vector's storage.
  std::vector<std::span<std::uint8_t>> packets = {first, empty, foreign, after};
  auto w = (*net)->Write(packets, 16);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), std::strerror(EAFNOSUPPORT));
  EXPECT_EQ(w.error().message(), "Address family not supported by protocol");
  auto got = loop.Run([&]() -> base::Task<base::Result<std::string>> {
    std::vector<std::uint8_t> buf(100);
    auto ctx = base::Context::Background().WithTimeout(seconds(10), clock);
    // Bounded, so a packet that was never injected fails the test after 10 s instead of hanging
    // it.
    auto r = co_await (*listener)->ReadFrom(ctx, buf);
    if (!r) co_return base::Fail(r.error());
    co_return std::string(buf.begin(), buf.begin() + r->size);
  }());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "first");
  EXPECT_FALSE((*listener)->TryReadFrom(std::span<std::uint8_t>())->has_value());  // "after" never went in
  (*listener)->Close();
}

}  // namespace
}  // namespace kestramar::extexit
