/*
 * Drives the listener on loopback with a clock that moves only when a test advances it. Most tests
 * open a listener, set a device on it, and then either inject datagrams and janitor passes at
 * chosen times or let a client run a handshake over the socket. Results are read back from drop
 * counters, the index table, log lines and the packets captured on the node side. Devices made by
 * the fixture share one capture, so tests compare counts taken before and after a step. The rate
 * limiter and configuration text are checked without traffic.
 */
#include "internal/dataplane/wglisten.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "internal/dataplane/testing/wg_client.h"
#include "internal/dataplane/wgdev.h"
#include "platform/base/testing/io_loop.h"
#include "platform/netip/literals_test.h"
#include "platform/wireguard/addr_endpoint.h"
#include "platform/netip/sockaddr.h"
#include "platform/wireguard/core.h"

namespace kestramar::dataplane {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;

// Nanoseconds, the unit in which demux, learn, sweep and the rate limiter take time. The clock
// starts far from the epoch because zero has a meaning of its own: a bucket never used, or no
// packet or handshake yet.
constexpr std::int64_t kSec = 1'000'000'000;
const base::TimePoint kStart = base::FromUnixMillis(1'800'000'000'000);

std::int64_t Ns(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using netip::testutil::A;
using netip::testutil::P;

// An IPv4 UDP packet (no checksum: nothing on these paths checks it).
std::vector<std::uint8_t> V4(std::string_view src, std::string_view dst, std::size_t payload = 8,
                             std::uint16_t sport = 40000, std::uint16_t dport = 53) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. With the default payload of 8 the
  // packet has 36 bytes, which goes into bytes 2 and 3, while the UDP length in bytes 24 and 25 is
  // 16.
  std::vector<std::uint8_t> p(28 + payload, 0);
  // Version 4 and a header of five 32-bit words, so the UDP header begins at byte 20. An options
  // field would shift the ports written below.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = A(src).As4(), d = A(dst).As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  // Ports go in network byte order: 40000 is 0x9C40, so byte 20 is 0x9C and byte 21 is 0x40.
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  p[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload);
  return p;
}

// A 40-byte IPv6 header with payload length 8, next header 17 (UDP) and hop limit 64. The 8
// payload bytes stay zero, so there are no ports to match on.
std::vector<std::uint8_t> V6(std::string_view src, std::string_view dst) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], A(src).As16().data(), 16);
  std::memcpy(&p[24], A(dst).As16().data(), 16);
  return p;
}

// Packets a device handed to the node, in order, waited for by count.
struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;
  // Copies the bytes, so they can be compared after the call has returned and its buffer is gone.
  // The lock is released before the notify, so a woken waiter does not block on it at once.
  void Add(std::span<const std::uint8_t> p) {
    {
      std::lock_guard lock(mu);
      packets.emplace_back(p.begin(), p.end());
    }
    cv.notify_all();
  }
  // Waits up to 10 s of real time, not of the manual clock, and returns at once when n packets are
  // already there. The count runs from the start of the test, so callers add what they expect to
  // an earlier Size().
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return packets.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return packets.size();
  }
};

// Func() captures this object, so it has to outlive the listener that logs into it. The fixture
// ensures that by declaring it before the listener.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  WGLogFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

using Client = testing::WGClient;

// Members are destroyed in reverse order of declaration, so the listener goes first, while the
// loop, the clock, the log and the capture it refers to still exist. Keep it declared last.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : clock(kStart) {}
  // Close blocks until the listener's tasks have ended, so it is called here on the test's thread
  // while the loop member is still alive. The pointer is null in tests that never open a listener.
  ~ListenerTest() override {
    if (l) IgnoreFailure(l->Close(), "closing in a test");
  }
  // Port 0 lets the kernel choose a free port, so tests can run side by side; clients learn it
  // from Addr().
  void Open(wgLimits lim = {}) {
    auto r = listenWG(loop.io.get_executor(), "127.0.0.1:0", log.Func(), clock, lim);
    ASSERT_TRUE(r) << r.error().message();
    l = std::move(*r);
  }
  // Each object is a fresh listener-side pair. The public key is derived from the private one, so
  // the private key must stay declared first: initialisers run in declaration order.
  struct Keys {
    Key listener_priv = Key::GeneratePrivate();
    Key listener_pub = *listener_priv.Public();
  };
  // A description that Set accepts as it stands, so a test changes just the field it is about.
  // ToEngine captures the fixture, and devices made here all feed the same capture.
  WGDevice Device(const std::string& id, const Keys& k, const Key& client_pub,
                  std::vector<netip::Addr> addrs = {A("100.64.0.7")}) {
    WGDevice d;
    d.ID = id;
    d.ListenerKey = k.listener_priv.Base64();
    d.ClientKey = client_pub.Base64();
    d.Addrs = std::move(addrs);
    d.ToEngine = [this](std::span<std::uint8_t> p) { engine.Add(p); };
    return d;
  }
  std::int64_t Now() const { return Ns(clock.Now()); }

  // Runs a full handshake of `c` with the device and one packet through.
  void Connect(Client& c, std::string_view src = "100.64.0.7") {
    // The capture may hold packets from an earlier connection, as when a device is restarted in
    // the same test, so the wait at the end is for one more than now. The packet cannot travel
    // before a session exists: the first flush holds just the initiation, and the packet follows
    // the response.
    const std::size_t before = engine.Size();
    c.SendPacket(V4(src, "100.100.100.100"));
    ASSERT_EQ(c.Flush(), 1u);       // the initiation
    ASSERT_TRUE(c.RecvInto());       // the response
    ASSERT_GE(c.Flush(), 1u);        // the queued packet
    ASSERT_TRUE(engine.WaitFor(before + 1));
  }

  base::testutil::IoLoop loop;
  base::ManualClock clock;
  Logged log;
  Captured engine;
  std::unique_ptr<WGListener> l;
};

TEST_F(ListenerTest, OpensOnEveryAddressOrFails) {
  auto all = ListenWG(loop.io.get_executor(), ":0", nullptr, clock);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_NE((*all)->Addr().port(), 0);
  Open();
  const std::string taken = "127.0.0.1:" + std::to_string(l->Addr().port());
  // The fixture's listener still holds this exact address and port, so the second bind must fail,
  // and the message must name the step that failed.
  auto twice = ListenWG(loop.io.get_executor(), taken, nullptr, clock);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("bind"), std::string::npos) << twice.error().message();
  // An address without a port is refused; it is not taken as port 0.
  EXPECT_FALSE(ListenWG(loop.io.get_executor(), "127.0.0.1", nullptr, clock));
  EXPECT_TRUE((*all)->Close());
}

// ---- demultiplexing ----

TEST_F(ListenerTest, DemuxRoutesByTypeLengthAndIndex) {
  Open();
  Keys k;
  ASSERT_TRUE(l->Set(Device("dev", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("dev");
  // Started by hand, with the index planted by learn as if the device had sent it. That makes data
  // routable without a handshake, so only the checks on type, length and index decide each case.
  ASSERT_TRUE(d->start(Now()));
  const std::uint32_t index = 0x0A0B0C0D;
  l->learn(index, d.get(), Now());
  // Builds n bytes with the type in byte 0 and the index, little-endian, at index_at: 0x0A0B0C0D
  // becomes 0D 0C 0B 0A. The bounds check keeps the 3-byte case, with index_at 99, from writing
  // past its end. In the 147- and 149-byte cases the index does land at byte 99, which is no index
  // field.
  auto msg = [&](std::uint8_t type, std::size_t n, std::size_t index_at) {
    std::vector<std::uint8_t> m(n, 0);
    if (n > 0) m[0] = type;
    if (index_at + 4 <= n) {
      for (int i = 0; i < 4; ++i) m[index_at + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return m;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> m;
    bool delivered;
  };
  // The type byte is followed by three reserved zero bytes. Length and index are right here, so
  // the drop can only come from the second byte.
  auto second_byte = msg(4, 32, 4);
  second_byte[1] = 1;
  // Initiations, responses and cookies have fixed lengths of 148, 92 and 64 bytes, and data take
  // at least 32, so the wrong lengths miss by one byte. A response carries its sender's index at 4
  // to 7 and the receiver's at 8 to 11; cookies and data have the receiver's at 4 to 7.
  std::vector<Case> cases = {
      {"3 bytes", msg(4, 3, 99), false},
      {"second byte 1", second_byte, false},
      {"initiation of 147", msg(1, 147, 99), false},
      {"initiation of 149", msg(1, 149, 99), false},
      {"response of 91", msg(2, 91, 8), false},
      {"cookie of 65", msg(3, 65, 4), false},
      {"data of 31", msg(4, 31, 4), false},
      {"type 5", msg(5, 64, 4), false},
      {"data of 32, known index", msg(4, 32, 4), true},
      {"response by bytes 8 to 11", msg(2, 92, 8), true},
      {"response with the index at 4 to 7", msg(2, 92, 4), false},
      {"cookie by bytes 4 to 7", msg(3, 64, 4), true},
  };
  const netip::AddrPort src(A("127.0.0.1"), 40001);
  for (const auto& c : cases) {
    const auto before = d->rxDatagrams.load();
    l->demux(c.m, src, Now());
    EXPECT_EQ(d->rxDatagrams.load() - before, c.delivered ? 1u : 0u) << c.what;
  }
  auto unknown = msg(4, 32, 4);
  // Flips the lowest byte of the index, 0x0D to 0xF2. The message stays well formed and fails only
  // at the index lookup, which the counter below tells apart from a malformed one.
  unknown[4] ^= 0xff;
  const auto unknown_before = l->dropped(wgDrop::kUnknownIndex);
  l->demux(unknown, src, Now());
  EXPECT_EQ(l->dropped(wgDrop::kUnknownIndex), unknown_before + 1);

  // A stopped device's data are dropped, and do not start it.
  l->learn(index, d.get(), Now());
  const auto stop_before = d->rxDatagrams.load();
  d->stop();
  EXPECT_EQ(l->lookupIndex(index), nullptr);  // forgotten at the stop
  l->demux(msg(4, 32, 4), src, Now());
  EXPECT_EQ(d->rxDatagrams.load(), stop_before);
  EXPECT_EQ(d->run.load(), nullptr);
}

// ---- rate limits ----

TEST(WGRateLimiter, PerSourceGlobalAndSweep) {
  const wgLimits lim;
  // Must not be zero: a bucket whose last use is 0 counts as never used and would be filled again
  // at each call.
  const std::int64_t t0 = 1'000 * kSec;
  {
    wgRateLimiter rl;
    // Twenty calls at one instant use up the burst of 20. A tenth of a second later 10 tokens a
    // second have earned exactly one, so one call passes and the next fails.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(rl.allow(A("192.0.2.1"), t0, lim)) << i;
    EXPECT_FALSE(rl.allow(A("192.0.2.1"), t0, lim));
    EXPECT_TRUE(rl.allow(A("192.0.2.1"), t0 + kSec / 10, lim));
    EXPECT_FALSE(rl.allow(A("192.0.2.1"), t0 + kSec / 10, lim));
  }
  {
    wgRateLimiter rl;  // one /64 shares a bucket; another /64 has its own
    // Ten calls from each of two addresses in the same /64 empty one bucket of 20, so a third
    // address there is refused without having sent anything before.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow(A("2001:db8:1:2::1"), t0, lim));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.allow(A("2001:db8:1:2:ffff::9"), t0, lim));
    EXPECT_FALSE(rl.allow(A("2001:db8:1:2::77"), t0, lim));
    EXPECT_TRUE(rl.allow(A("2001:db8:1:3::1"), t0, lim));
  }
  {
    wgRateLimiter rl;  // 500 at once over all sources, then 2000 a second
    int passed = 0;
    // Each address is new and has a full bucket of its own, so only the global bucket can refuse:
    // 500 pass. A tenth of a second later it has earned 2000 × 0.1 = 200 tokens, and the second
    // range of addresses again meets no source limit.
    for (std::uint32_t i = 0; i < 1000; ++i) passed += rl.allow(netip::Addr::V4(0x0a000000 + i), t0, lim);
    EXPECT_EQ(passed, 500);
    passed = 0;
    for (std::uint32_t i = 0; i < 1000; ++i) passed += rl.allow(netip::Addr::V4(0x0b000000 + i), t0 + kSec / 10, lim);
    EXPECT_EQ(passed, 200);
  }
  {
    wgLimits small = lim;
    small.maxSources = 4;
    // Large enough that the global bucket never refuses here. Thirty passes from the fifth source,
    // more than a source burst of 20, then show that it has no bucket, and the table stays at four
    // entries.
    small.globalBurst = 1e9;
    wgRateLimiter rl;
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(rl.allow(netip::Addr::V4(0x0a000000 + i), t0, small));
    // The table is full: a new source meets only the global bucket.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.allow(A("198.51.100.1"), t0, small)) << i;
    EXPECT_EQ(rl.sources(), 4u);
  }
  {
    wgRateLimiter rl;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(rl.allow(A("192.0.2.9"), t0, lim));
    // A bucket may go once it has had time to refill: 20 tokens at 10 a second take 2 s. The
    // comparison is strict, so at exactly 2 s it stays and one nanosecond later it is erased. By
    // then it would be full, so erasing it gives a source no extra tokens.
    rl.sweep(t0 + 2 * kSec, lim);  // not more than 2 s: kept
    EXPECT_EQ(rl.sources(), 1u);
    rl.sweep(t0 + 2 * kSec + 1, lim);
    EXPECT_EQ(rl.sources(), 0u);
    // A new bucket starts full: 20 at once although the old one was empty.
    int passed = 0;
    for (int i = 0; i < 25; ++i) passed += rl.allow(A("192.0.2.9"), t0 + 2 * kSec + 2, lim);
    EXPECT_EQ(passed, 20);
  }
}

TEST(WGRateLimiter, SourceKeyAndBucket) {
  EXPECT_EQ(sourceKey(A("192.0.2.1")), A("192.0.2.1"));
  EXPECT_EQ(sourceKey(A("2001:db8:1:2:3:4:5:6")), A("2001:db8:1:2::"));
  tokenBucket b;
  // The first use fills the bucket to 2 and leaves 1; the second leaves 0, so the third fails. The
  // last use moves back with the clock, so refilling goes on from 5 s rather than waiting until
  // the clock passes 10 s again.
  EXPECT_TRUE(b.take(10 * kSec, 10, 2));
  EXPECT_TRUE(b.take(5 * kSec, 10, 2));  // the clock went back: no refill, last moves
  EXPECT_FALSE(b.take(5 * kSec, 10, 2));
  EXPECT_EQ(b.last, 5 * kSec);
}

TEST_F(ListenerTest, NonMatchingInitiationsUseTheirTokens) {
  Open();
  // Right in type and length, but no device is set that its MAC1 could match. The clock stands
  // still, so of 25 the first 20 spend the source's burst and reach the scan, and the other 5 are
  // stopped before it.
  std::vector<std::uint8_t> init(148, 0);
  init[0] = 1;
  const netip::AddrPort src(A("127.0.0.9"), 1000);
  for (int i = 0; i < 25; ++i) l->demux(init, src, Now());
  EXPECT_EQ(l->dropped(wgDrop::kNoMatch), 20u);
  EXPECT_EQ(l->dropped(wgDrop::kRateLimited), 5u);
}

// ---- Set, Remove, Stats, Close ----

TEST_F(ListenerTest, SetValidatesInOrder) {
  Open();
  Keys k;
  const Key client = *Key::GeneratePrivate().Public();
  struct Case {
    const char* want;
    std::function<void(WGDevice&)> change;
  };
  // Several cases break two rules at once, and the expected text names the one checked first. An
  // empty id with no ToEngine reports the id, for example, so reordering the checks in Set makes
  // these fail.
  const std::vector<Case> cases = {
      {"wireguard device: empty id", [](WGDevice& d) { d.ID.clear(); d.ToEngine = nullptr; }},
      {"wireguard device: no ToEngine", [](WGDevice& d) { d.ToEngine = nullptr; d.ListenerKey = "x"; }},
      {"wireguard device d: listener key: not a WireGuard key", [](WGDevice& d) { d.ListenerKey = "AAAA"; d.ClientKey = "x"; }},
      {"wireguard device d: client key: not a WireGuard key", [](WGDevice& d) { d.ClientKey = "!"; d.Addrs.clear(); }},
      {"wireguard device d: bad address invalid IP", [](WGDevice& d) { d.Addrs = {A("100.64.0.7"), netip::Addr()}; }},
      {"wireguard device d: no address", [](WGDevice& d) { d.Addrs.clear(); }},
      {"wireguard device d: a LAN needs an IPv4 address",
       [](WGDevice& d) { d.Addrs = {A("fd7a::7")}; d.LAN = {P("192.168.1.0/24")}; }},
      {"wireguard device d: bad LAN 192.168.1.1/24 (IPv4 networks only)",
       [](WGDevice& d) { d.LAN = {P("10.0.0.0/8"), P("192.168.1.1/24")}; }},
      {"wireguard device d: bad LAN fd00::/64 (IPv4 networks only)", [](WGDevice& d) { d.LAN = {P("fd00::/64")}; }},
      {"wireguard device d: allowed source 192.168.2.1 is outside the LAN",
       [](WGDevice& d) { d.LAN = {P("192.168.1.0/24")}; d.AllowedSources = {A("192.168.1.5"), A("192.168.2.1")}; }},
      {"wireguard device d: allowed sources need a LAN", [](WGDevice& d) { d.AllowedSources = {A("192.168.1.5")}; }},
  };
  for (const auto& c : cases) {
    WGDevice d = Device("d", k, client);
    c.change(d);
    auto r = l->Set(d);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(l->device("d"), nullptr);  // nothing was added
  // The message carries a prefix with the device's id, yet the failure must still be recognisable
  // by its kind, so callers need not compare text.
  auto bad = l->Set([&] { auto d = Device("d", k, client); d.ClientKey = "!"; return d; }());
  EXPECT_TRUE(bad.error().Is(kNotWireGuardKey));
}

TEST_F(ListenerTest, ListenerKeysAreUniqueAcrossDevices) {
  Open();
  Keys k;
  const Key client = *Key::GeneratePrivate().Public();
  ASSERT_TRUE(l->Set(Device("a", k, client)));
  // The listener key is what an initiation's MAC1 depends on, so two devices with the same key
  // could not be told apart. Setting the same id again with its own key is no conflict.
  auto other = l->Set(Device("b", k, client));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "wireguard device b: listener key already used by another device");
  EXPECT_TRUE(l->Set(Device("a", k, client)));
  // A device that changed key frees its old one.
  Keys k2;
  ASSERT_TRUE(l->Set(Device("a", k2, client)));
  EXPECT_TRUE(l->Set(Device("b", k, client)));
}

TEST_F(ListenerTest, StatsRemoveAndClose) {
  Open();
  Keys k;
  auto unknown = l->Stats("nobody");
  EXPECT_EQ(unknown.RxBytes, 0);
  EXPECT_EQ(unknown.LastHandshake, base::TimePoint{});
  EXPECT_FALSE(unknown.Endpoint.IsValid());
  auto send = l->Set(Device("a", k, *Key::GeneratePrivate().Public()));
  ASSERT_TRUE(send);
  // This shared pointer keeps the device record alive after Remove, as a send function still held
  // by the node might be used after it too. The checks below are on such a leftover record.
  auto d = l->device("a");
  l->Remove("a");
  l->Remove("a");  // unknown: nothing
  EXPECT_TRUE(d->removed.load());
  EXPECT_EQ(l->device("a"), nullptr);
  // A removed device drops what it is still handed.
  (*send)(V4("100.100.100.100", "100.64.0.7"));
  auto from = V4("100.64.0.7", "100.100.100.100");
  d->fromClient(from);
  EXPECT_EQ(engine.Size(), 0u);
  // The key is free again.
  EXPECT_TRUE(l->Set(Device("b", k, *Key::GeneratePrivate().Public())));

  EXPECT_TRUE(l->Close());
  EXPECT_TRUE(l->Close());
  auto after = l->Set(Device("c", Keys{}, *Key::GeneratePrivate().Public()));
  ASSERT_FALSE(after);
  // Set after Close fails with a kind the caller can test for, while Stats still answers without
  // an error.
  EXPECT_TRUE(after.error().Is(wireguard::kBindClosed));
  EXPECT_EQ(l->Stats("b").TxBytes, 0);
}

// ---- with a real handshake ----

TEST_F(ListenerTest, HandshakeStartsTheDeviceAndPacketsFlowBothWays) {
  Open();
  Keys k;
  // The order is forced: the client needs the listener's address, and the device needs the
  // client's public key, so the listener opens first and Set comes last. The device is not started
  // by hand; the client's initiation does that.
  Client c(clock, k.listener_pub, l->Addr());
  auto send = l->Set(Device("phone", k, c.pub));
  ASSERT_TRUE(send);
  Connect(c);
  auto d = l->device("phone");
  ASSERT_NE(d->run.load(), nullptr);
  EXPECT_EQ(engine.packets.back(), V4("100.64.0.7", "100.100.100.100"));

  // The other way: the node's packet reaches the client.
  (*send)(V4("100.100.100.100", "100.64.0.7"));
  ASSERT_TRUE(c.RecvInto());
  ASSERT_EQ(c.delivered.size(), 1u);
  EXPECT_EQ(c.delivered[0], V4("100.100.100.100", "100.64.0.7"));

  // A packet to another address or from another source is dropped.
  (*send)(V4("100.100.100.100", "100.64.0.9"));
  // The packet with a foreign source goes out before a valid one. When the valid one arrives as
  // the second captured packet, the first is known to have been dropped, without waiting for
  // something not to happen.
  c.SendPacket(V4("100.64.0.8", "100.100.100.100"));
  c.Flush();
  c.SendPacket(V4("100.64.0.7", "100.100.100.101"));
  c.Flush();
  ASSERT_TRUE(engine.WaitFor(2));
  EXPECT_EQ(engine.packets.back(), V4("100.64.0.7", "100.100.100.101"));

  auto s = l->Stats("phone");
  EXPECT_EQ(s.Endpoint, c.addr);
  EXPECT_GT(s.RxBytes, 0);
  EXPECT_GT(s.TxBytes, 0);
  EXPECT_NE(s.LastHandshake, base::TimePoint{});
  EXPECT_EQ(s.LastPacket, clock.Now());
}

TEST_F(ListenerTest, ResetOfARunningDevice) {
  Open();
  Keys k;
  Client c(clock, k.listener_pub, l->Addr());
  WGDevice desc = Device("router", k, c.pub);
  desc.LAN = {P("192.168.50.0/24")};
  ASSERT_TRUE(l->Set(desc));
  Connect(c, "192.168.50.10");
  auto d = l->device("router");
  // Holding the old runtime keeps its address from being reused, so comparing pointers below
  // reliably tells the same runtime from a new one.
  auto run = d->run.load();
  auto nat = d->cfg.load()->nat;
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(nat->size(), 1u);

  // Only the allowed sources: the runtime and the mappings stay.
  desc.AllowedSources = {A("192.168.50.10")};
  ASSERT_TRUE(l->Set(desc));
  EXPECT_EQ(d->run.load(), run);
  EXPECT_EQ(d->cfg.load()->nat, nat);

  // The LAN changes: updated in place, the mappings are gone.
  desc.LAN = {P("192.168.50.0/24"), P("10.9.0.0/16")};
  ASSERT_TRUE(l->Set(desc));
  EXPECT_EQ(d->run.load(), run);
  EXPECT_NE(d->cfg.load()->nat, nat);
  EXPECT_NE(run->dev->IpcGet().find("allowed_ip=10.9.0.0/16\n"), std::string::npos);

  // A new client key: stopped; the next initiation starts it with that key.
  Client c2(clock, k.listener_pub, l->Addr());
  desc.ClientKey = c2.pub.Base64();
  // The running WireGuard device has the old client key as its peer, so this change cannot keep
  // the runtime: Set stops it and leaves the start to the next initiation.
  ASSERT_TRUE(l->Set(desc));
  EXPECT_EQ(d->run.load(), nullptr);
  Connect(c2, "192.168.50.10");
  ASSERT_NE(d->run.load(), nullptr);
  EXPECT_NE(d->run.load(), run);
  EXPECT_NE(d->run.load()->dev->IpcGet().find("public_key=" + c2.pub.Hex()), std::string::npos);
}

TEST_F(ListenerTest, ResetWithChangedAddrsSendsTheUpdateForm) {
  Open();
  Keys k;
  Client c(clock, k.listener_pub, l->Addr());
  WGDevice desc = Device("phone", k, c.pub);
  ASSERT_TRUE(l->Set(desc));
  Connect(c);
  auto d = l->device("phone");
  auto run = d->run.load();
  desc.Addrs = {A("100.64.0.7"), A("fd7a:115c::7")};
  ASSERT_TRUE(l->Set(desc));
  EXPECT_EQ(d->run.load(), run);
  // Read from the runtime's own device, not from the stored description, so it shows that the
  // change reached the running peer. The address that did not change must still be listed, since
  // the update replaces the whole list.
  const std::string got = run->dev->IpcGet();
  EXPECT_NE(got.find("allowed_ip=fd7a:115c::7/128\n"), std::string::npos) << got;
  EXPECT_NE(got.find("allowed_ip=100.64.0.7/32\n"), std::string::npos) << got;
}

TEST_F(ListenerTest, ConfigurationText) {
  Keys k;
  const Key client = *Key::GeneratePrivate().Public();
  WGDevice desc = Device("x", k, client, {A("100.64.0.7"), A("fd7a::7")});
  auto c = buildWGDevCfg(desc);
  ASSERT_TRUE(c);
  // The starting form replaces all peers and names the endpoint "client", the word the bind's
  // ParseEndpoint accepts. The update form below has update_only and no endpoint line.
  EXPECT_EQ((*c)->peerIPC(false), "replace_peers=true\npublic_key=" + client.Hex() +
                                      "\nendpoint=client\nreplace_allowed_ips=true\n"
                                      "allowed_ip=100.64.0.7/32\nallowed_ip=fd7a::7/128\n");
  EXPECT_EQ((*c)->peerIPC(true), "public_key=" + client.Hex() +
                                     "\nupdate_only=true\nreplace_allowed_ips=true\n"
                                     "allowed_ip=100.64.0.7/32\nallowed_ip=fd7a::7/128\n");
  desc.LAN = {P("192.168.1.0/24"), P("10.0.0.0/8")};
  auto lan = buildWGDevCfg(desc);
  ASSERT_TRUE(lan);
  // With a LAN the allowed networks are those of the LAN in place of the device's own addresses,
  // because the hosts behind the router send with their LAN addresses.
  EXPECT_EQ((*lan)->allowed, (std::vector<netip::Prefix>{P("192.168.1.0/24"), P("10.0.0.0/8")}));
  EXPECT_EQ((*lan)->v4, A("100.64.0.7"));
  EXPECT_TRUE((*lan)->inLAN(A("10.3.4.5")));
  EXPECT_FALSE((*lan)->inLAN(A("192.168.2.1")));
  EXPECT_TRUE((*lan)->isAddr(A("fd7a::7")));
  EXPECT_FALSE((*lan)->isAddr(A("100.64.0.8")));
  // Keys have to be written in lower-case hexadecimal; the rest of the text has no capitals, so
  // any A to F would come from a key.
  for (auto ch : (*c)->peerIPC(false)) EXPECT_FALSE(ch >= 'A' && ch <= 'F');
}

TEST_F(ListenerTest, AStartFailureIsLoggedAndRetried) {
  Open();
  Keys k;
  Client c(clock, k.listener_pub, l->Addr());
  ASSERT_TRUE(l->Set(Device("self", k, c.pub)));
  // A line the device refuses, naming a key as its value.
  l->device("self")->extraIPCForTest = "preshared_key=" + k.listener_priv.Hex() + "zz\n";
  c.SendPacket(V4("100.64.0.7", "100.100.100.100"));
  // The initiation is taken out instead of sent, so both demux calls run on this thread and the
  // counter can be read straight after them. A failed start leaves no runtime, so the same bytes
  // make the device try again: two failures.
  auto init = c.TakeOut();
  ASSERT_EQ(init.size(), 1u);
  l->demux(init[0], c.addr, Now());
  l->demux(init[0], c.addr, Now());
  EXPECT_EQ(l->dropped(wgDrop::kStartFailed), 2u);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  // A failure message must name the device and the refused setting but never a key, although the
  // refused line carries the private key as its value.
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("wireguard device self: ", 0), 0u) << line;
    EXPECT_EQ(line.find(k.listener_priv.Hex()), std::string::npos) << line;
    EXPECT_EQ(line.find(k.listener_pub.Hex()), std::string::npos) << line;
  }
  EXPECT_EQ(l->device("self")->run.load(), nullptr);
  EXPECT_NE(lines[0].find("preshared_key"), std::string::npos) << lines[0];
}

// ---- lifetimes ----

TEST_F(ListenerTest, IndexesExpireAtTheTickAfterTheirTTL) {
  Open();
  Keys k;
  ASSERT_TRUE(l->Set(Device("d", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("d");
  const std::int64_t t0 = Now();
  ASSERT_TRUE(d->start(t0));
  l->learn(7, d.get(), t0);
  std::vector<std::uint8_t> data(32, 0);
  data[0] = 4;
  data[4] = 7;
  const netip::AddrPort src(A("127.0.0.1"), 9);
  // At exactly 300 s the index is not yet past its lifetime and stays. At 301 s it is, but demux
  // does not look at the age, so the datagram is still delivered; only the pass at 330 s removes
  // the route.
  l->sweep(t0 + 300 * kSec);
  l->demux(data, src, t0 + 300 * kSec);
  l->demux(data, src, t0 + 301 * kSec);  // 301 s: still routed until the next tick
  EXPECT_EQ(d->rxDatagrams.load(), 2u);
  l->sweep(t0 + 330 * kSec);
  EXPECT_EQ(l->lookupIndex(7), nullptr);
  l->demux(data, src, t0 + 330 * kSec);
  EXPECT_EQ(d->rxDatagrams.load(), 2u);
}

TEST_F(ListenerTest, IndexesPerDeviceAreBoundedAndAnotherDeviceTakesOver) {
  Open();
  Keys ka, kb;
  ASSERT_TRUE(l->Set(Device("a", ka, *Key::GeneratePrivate().Public())));
  ASSERT_TRUE(l->Set(Device("b", kb, *Key::GeneratePrivate().Public())));
  auto a = l->device("a"), b = l->device("b");
  ASSERT_TRUE(a->start(Now()));
  ASSERT_TRUE(b->start(Now()));
  // A device keeps at most 8 indexes. The ninth, with the latest time, pushes out index 1, the
  // oldest. Index 5 then moves to b, leaving 7 with a and 1 with b, so stopping a must forget its
  // 7 and not touch the one it lost.
  for (std::uint32_t i = 1; i <= 9; ++i) l->learn(i, a.get(), Now() + i);
  EXPECT_EQ(l->lookupIndex(1), nullptr);  // the oldest went
  EXPECT_EQ(l->lookupIndex(9), a.get());
  EXPECT_EQ(l->indexCount(), 8u);
  l->learn(5, b.get(), Now());
  EXPECT_EQ(l->lookupIndex(5), b.get());
  a->stop();
  EXPECT_EQ(l->indexCount(), 1u);
  EXPECT_EQ(l->lookupIndex(5), b.get());
}

// An index source that repeats itself.
struct Repeating final : wireguard::IndexSource {
  std::vector<std::uint32_t> values;
  std::size_t next = 0;
  // Past the end the last value is repeated, so a caller that redraws until it finds a free index
  // comes to an end as long as that value is free. The list must not be empty.
  std::uint32_t Draw() override { return values[std::min(next++, values.size() - 1)]; }
};

TEST_F(ListenerTest, DrawnIndexesAvoidRoutedOnes) {
  Repeating src;
  src.values = {42, 42, 43};
  wgLimits lim;
  lim.indexSource = &src;
  Open(lim);
  Keys k;
  ASSERT_TRUE(l->Set(Device("d", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("d");
  ASSERT_TRUE(d->start(Now()));
  // With 42 routed, Draw has to pass over it however often the source repeats it, and returns 43.
  // Two runtimes with the same index would make replies undeliverable to one of them.
  l->learn(42, d.get(), Now());
  EXPECT_EQ(l->Draw(), 43u);
}

TEST_F(ListenerTest, IdleDevicesStopAndTheNextInitiationRestartsThem) {
  Open();
  Keys k;
  Client c(clock, k.listener_pub, l->Addr());
  ASSERT_TRUE(l->Set(Device("phone", k, c.pub)));
  Connect(c);
  auto d = l->device("phone");
  const std::int64_t rx = d->lastRx.load();
  const auto first = l->Stats("phone");
  // At exactly 900 s of silence the runtime stays; one nanosecond more stops it. The clock is
  // moved to that moment as well, so the restart below happens at a consistent time.
  l->sweep(rx + 900 * kSec);
  ASSERT_NE(d->run.load(), nullptr);
  // The janitor's own tick: the first one more than 900 s after.
  clock.Advance(std::chrono::nanoseconds(rx + 900 * kSec + 1 - Now()));
  l->sweep(Now());
  EXPECT_EQ(d->run.load(), nullptr);
  EXPECT_EQ(l->indexCount(), 0u);

  // The stopped run's statistics stay; a new handshake adds to them.
  auto mid = l->Stats("phone");
  // Totals belong to the device and outlive its runtime, so a restart goes on counting from them
  // rather than from zero.
  EXPECT_EQ(mid.RxBytes, first.RxBytes);
  EXPECT_EQ(mid.Endpoint, c.addr);
  // The same client again, from another port (its sessions were lost).
  Client again(clock, k.listener_pub, l->Addr(), c.priv);
  clock.Advance(1s);
  Connect(again);
  ASSERT_NE(d->run.load(), nullptr);
  auto later = l->Stats("phone");
  EXPECT_GT(later.RxBytes, mid.RxBytes);
  EXPECT_GT(later.LastHandshake, first.LastHandshake);
  EXPECT_EQ(later.Endpoint, again.addr);
}

TEST_F(ListenerTest, TheJanitorTicksOnTheClock) {
  wgLimits lim;
  lim.sweep = 1s;
  Open(lim);
  // The clock must not be advanced before the janitor has armed its timer, or the jump would be
  // over before it began to wait and no tick would come.
  ASSERT_TRUE(clock.WaitArmedTimers(1, 10s));  // the janitor waits for its tick
  Keys k;
  ASSERT_TRUE(l->Set(Device("d", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("d");
  ASSERT_TRUE(d->start(Now()));
  l->learn(5, d.get(), Now());
  // Starting the device may arm timers too, so the count is taken after it. The advance fires the
  // janitor's timer, and the count comes back once its pass is done and it waits again.
  const std::size_t armed = clock.ArmedTimers();
  clock.Advance(301s);
  // The tick has run once the janitor waits again.
  ASSERT_TRUE(clock.WaitArmedTimers(armed, 10s));
  EXPECT_EQ(l->lookupIndex(5), nullptr);
}

// ---- the runtime's packet paths ----

TEST_F(ListenerTest, AddressChecksFromTheClient) {
  Open();
  struct Case {
    const char* what;
    std::vector<netip::Prefix> lan;
    std::vector<netip::Addr> sources;
    std::vector<std::uint8_t> pkt;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"own address", {}, {}, V4("100.64.0.7", "100.100.100.100"), true},
      {"another address", {}, {}, V4("100.64.0.8", "100.100.100.100"), false},
      {"IPv6 from a LAN", {P("192.168.1.0/24")}, {A("192.168.1.10")}, V6("fd00::1", "fd00::2"), false},
      {"LAN host not allowed", {P("192.168.1.0/24")}, {A("192.168.1.10")}, V4("192.168.1.11", "100.100.100.100"),
       false},
      {"allowed LAN host", {P("192.168.1.0/24")}, {A("192.168.1.10")}, V4("192.168.1.10", "100.100.100.100"), true},
      {"outside the LAN", {P("192.168.1.0/24")}, {}, V4("192.168.2.10", "100.100.100.100"), false},
      {"empty", {}, {}, {}, false},
  };
  int n = 0;
  // Each case has a device with its own id and key, since a listener key can belong to just one
  // device. The packet is handed to fromClient directly with no runtime started, so the result is
  // there when the call returns.
  for (const auto& c : cases) {
    Keys k;
    WGDevice desc = Device("d" + std::to_string(n++), k, *Key::GeneratePrivate().Public());
    desc.LAN = c.lan;
    desc.AllowedSources = c.sources;
    ASSERT_TRUE(l->Set(desc));
    auto d = l->device(desc.ID);
    const std::size_t before = engine.Size();
    auto pkt = c.pkt;
    d->fromClient(pkt);
    ASSERT_EQ(engine.Size() - before, c.passes ? 1u : 0u) << c.what;
    if (c.passes && !c.lan.empty()) {
      // Translated: the router's address is the source now.
      EXPECT_EQ(netip::Addr::V4(engine.packets.back()[12], engine.packets.back()[13], engine.packets.back()[14],
                                engine.packets.back()[15]),
                A("100.64.0.7"))
          << c.what;
    }
  }
}

TEST_F(ListenerTest, AddressChecksToTheClient) {
  Open();
  Keys k;
  ASSERT_TRUE(l->Set(Device("d", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("d");
  // Stopped: dropped, and not started.
  d->toClient(V4("100.100.100.100", "100.64.0.7"));
  EXPECT_EQ(d->run.load(), nullptr);
  // The last-packet time moves only for a packet that was accepted, so its staying at zero shows
  // the drop, both while stopped and for a foreign destination.
  EXPECT_EQ(d->lastPacket.load(), 0);
  ASSERT_TRUE(d->start(Now()));
  d->toClient(V4("100.100.100.100", "100.64.0.9"));
  EXPECT_EQ(d->lastPacket.load(), 0);
  clock.Advance(1s);
  d->toClient(V4("100.100.100.100", "100.64.0.7"));
  EXPECT_EQ(d->lastPacket.load(), Now());
}

TEST_F(ListenerTest, ActivityAtMostOnceASecondAndAfterSilence) {
  Open();
  Keys k;
  WGDevice desc = Device("d", k, *Key::GeneratePrivate().Public());
  Captured calls;
  // Stores an empty packet per call, which makes the capture a call counter that can be waited on.
  desc.OnActive = [&] { calls.Add({}); };
  ASSERT_TRUE(l->Set(desc));
  auto d = l->device("d");
  auto pkt = V4("100.64.0.7", "100.100.100.100");
  d->fromClient(pkt);  // nothing before: active
  EXPECT_EQ(d->activeStarts.load(), 1u);
  clock.Advance(30s);
  // Not reported, yet it restarts the silence: the 61 s below count from this packet, not from the
  // first one.
  d->fromClient(pkt);  // 30 s of silence: not
  EXPECT_EQ(d->activeStarts.load(), 1u);
  clock.Advance(61s);
  d->fromClient(pkt);  // 61 s: again
  EXPECT_EQ(d->activeStarts.load(), 2u);
  // Five handshakes within a second: once (a second after the last call).
  clock.Advance(1s);
  // The first of the five comes one second after the last report and makes a new one; the others
  // follow 0.1 to 0.4 s later and are held back.
  for (int i = 0; i < 5; ++i) {
    d->counter.Add(1);
    clock.Advance(100ms);
  }
  EXPECT_EQ(d->activeStarts.load(), 3u);
  // The start of a call is counted at once, but the call itself runs on a task of the listener, so
  // its arrival has to be waited for.
  EXPECT_TRUE(calls.WaitFor(3));
}

TEST_F(ListenerTest, QueueToTheClientAndReadLayouts) {
  Open();
  Keys k;
  ASSERT_TRUE(l->Set(Device("d", k, *Key::GeneratePrivate().Public())));
  auto d = l->device("d");
  wgTUN tun(loop.io.get_executor(), *d);
  EXPECT_EQ(tun.Name(), "wg-d");
  EXPECT_EQ(tun.Mtu(), 1280);
  auto fill = [&](std::size_t size) {
    packet::Buffer b = getWGBuf(size);
    std::memset(b.data(), 0x11, size);
    return tun.push(std::move(b), size);
  };
  // The queue holds 256 packets. The next push is refused at once instead of waiting, so a client
  // that does not read cannot hold up the sender.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(fill(100));
  EXPECT_FALSE(fill(100));  // the 257th
  EXPECT_EQ(tun.queued(), 256u);

  // Turns the asynchronous read into a blocking one: the callback fulfils a promise that this
  // thread waits on.
  auto read = [&](std::size_t buffer_size, std::size_t nslots) {
    std::vector<std::uint8_t> buf(buffer_size);
    std::vector<packet::PacketSlot> slots(nslots);
    std::promise<base::Result<std::size_t>> p;
    tun.AsyncRead(buf, slots, [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    return std::make_pair(std::move(r), slots);
  };
  wgTUN fresh(loop.io.get_executor(), *d);
  auto push = [&](std::size_t size) {
    packet::Buffer b = getWGBuf(size);
    ASSERT_TRUE(fresh.push(std::move(b), size));
  };
  push(1400);
  push(100);
  {
    std::vector<std::uint8_t> buf(1600);
    std::vector<packet::PacketSlot> slots(4);
    std::promise<base::Result<std::size_t>> p;
    fresh.AsyncRead(buf, slots, [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    ASSERT_TRUE(r);
    // The first packet takes bytes 64 to 1463 of 1600, leaving 136. That is more than 100, so the
    // second is left out because a packet needs room around it as well.
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(slots[0].offset, 64u);
    EXPECT_EQ(slots[0].size, 1400u);
    EXPECT_EQ(fresh.queued(), 0u);  // the 100-byte packet did not fit behind and was dropped
  }
  push(1400);
  {
    // 64 + 1400 = 1464 would fit into 1500, so the read must also want spare room behind the
    // packet. The failed read still takes the packet off the queue; otherwise every later read
    // would fail on it again.
    std::vector<std::uint8_t> buf(1500);
    std::vector<packet::PacketSlot> slots(4);
    std::promise<base::Result<std::size_t>> p;
    fresh.AsyncRead(buf, slots, [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(packet::kTooManySegments));
    EXPECT_EQ(fresh.queued(), 0u);
  }
  fresh.Close();
  auto [closed, _] = read(2048, 1);  // the full queue: its first packet
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1u);
  std::vector<std::uint8_t> buf(2048);
  std::vector<packet::PacketSlot> slots(1);
  std::promise<base::Result<std::size_t>> p;
  fresh.AsyncRead(buf, slots, [&](base::Result<std::size_t> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(packet::kFileAlreadyClosed));
}

TEST_F(ListenerTest, BindEndpointsAndSend) {
  Open();
  Keys k;
  const Key client = *Key::GeneratePrivate().Public();
  ASSERT_TRUE(l->Set(Device("d", k, client)));
  auto d = l->device("d");
  // A bind of its own, beside the device's runtime, which is never started here. It shows each
  // state in turn: closed, open without a known client, and open with one.
  wgBind b(loop.io.get_executor(), *l, *d);
  auto peer = b.ParseEndpoint("client");
  ASSERT_TRUE(peer);
  auto bad = b.ParseEndpoint("127.0.0.1:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown endpoint \"127.0.0.1:1\"");
  EXPECT_EQ((*peer)->DstToString(), "");

  std::vector<std::uint8_t> msg(32, 0);
  msg[0] = 4;
  std::span<const std::uint8_t> one(msg);
  auto closed = b.Send(std::span(&one, 1), **peer, 0);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(wireguard::kBindClosed));
  auto opened = b.Open(0);
  ASSERT_TRUE(opened);
  // There is no socket per device, so the bind reports the port of the shared listener.
  EXPECT_EQ(opened->port, l->Addr().port());
  auto twice = b.Open(0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "bind is already open");
  auto none = b.Send(std::span(&one, 1), **peer, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no known endpoint for the client");
  wireguard::AddrEndpoint foreign(netip::AddrPort(A("127.0.0.1"), 1));
  auto wrong = b.Send(std::span(&one, 1), foreign, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "endpoint type does not correspond with bind type");

  // Endpoints: the initiator names the client's key; data move `client`.
  Client c1(clock, k.listener_pub, l->Addr()), c2(clock, k.listener_pub, l->Addr());
  auto e1 = std::make_shared<wgEndpoint>(b, c1.addr);
  auto e2 = std::make_shared<wgEndpoint>(b, c2.addr);
  // The four address bytes are followed by the port, low byte first: port 40000 would give 0x40,
  // 0x9C.
  EXPECT_EQ(e1->DstToBytes().view(), std::string("\x7f\x00\x00\x01", 4) + static_cast<char>(c1.addr.port() & 0xff) +
                                  static_cast<char>(c1.addr.port() >> 8));
  e2->InitiationMessagePublicKey(*Key::GeneratePrivate().Public());  // another key: nothing
  EXPECT_FALSE(b.clientAddr().IsValid());
  // An initiation with the configured key makes c1 the initiator and the client's address.
  // FromPeer then moves the client's address to c2 and leaves the initiator at c1, which the two
  // sends below tell apart.
  e1->InitiationMessagePublicKey(client);
  EXPECT_EQ(b.clientAddr(), c1.addr);
  e2->FromPeer(client);
  EXPECT_EQ(b.clientAddr(), c2.addr);
  EXPECT_EQ((*peer)->DstToString(), c2.addr.ToString());

  // A response to the peer goes to the initiator; data to the client.
  std::vector<std::uint8_t> resp(92, 0);
  resp[0] = 2;
  // Lowest byte of the response's sender index, which the bind would teach the listener if the
  // device were running.
  resp[4] = 0x99;
  std::span<const std::uint8_t> r1(resp);
  // A response must go to where the initiation came from, here c1, even though the peer's address
  // is already c2. Message type 4 right after it goes to c2.
  ASSERT_TRUE(b.Send(std::span(&r1, 1), **peer, 0));
  auto got1 = c1.Recv();
  ASSERT_TRUE(got1);
  EXPECT_EQ(*got1, resp);
  EXPECT_EQ(l->lookupIndex(0x99), nullptr);  // learnt only for a running device
  ASSERT_TRUE(b.Send(std::span(&one, 1), **peer, 0));
  auto got2 = c2.Recv();
  ASSERT_TRUE(got2);
  EXPECT_EQ(*got2, msg);
  ASSERT_TRUE(b.Close());
}

TEST_F(ListenerTest, AReplayedInitiationFromANewAddressLeavesTheInitiator) {
  Open();
  Keys k;
  Client c(clock, k.listener_pub, l->Addr());
  ASSERT_TRUE(l->Set(Device("phone", k, c.pub)));
  c.SendPacket(V4("100.64.0.7", "100.100.100.100"));
  // Taken out instead of sent, because the same bytes are needed again for the replay.
  auto init = c.TakeOut();
  ASSERT_EQ(init.size(), 1u);
  c.SendRaw(init[0]);
  auto resp = c.Recv();
  ASSERT_TRUE(resp);
  auto d = l->device("phone");
  auto run = d->run.load();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->bind->initiator.load()->ap, c.addr);

  // The same initiation from elsewhere is refused: the first answer that
  // address gets is to a fresh initiation sent after the replay.
  Client other(clock, k.listener_pub, l->Addr(), c.priv);
  other.SendRaw(init[0]);
  // A WireGuard initiation carries a timestamp that must be later than the last one accepted from
  // that key. Without this step the fresh initiation could be refused like the replay.
  clock.Advance(1s);
  other.SendPacket(V4("100.64.0.7", "100.100.100.100"));
  auto fresh = other.TakeOut();
  ASSERT_EQ(fresh.size(), 1u);
  other.SendRaw(fresh[0]);
  auto answer = other.Recv();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 92u);
  // A response repeats the initiation's sender index, bytes 4 to 7, as its receiver index, bytes 8
  // to 11. The match shows that this answers the fresh initiation; had the replay been answered,
  // its response would have come first with another index.
  EXPECT_TRUE(std::equal(answer->begin() + 8, answer->begin() + 12, fresh[0].begin() + 4));
  EXPECT_EQ(run->bind->initiator.load()->ap, other.addr);
}

}  // namespace
}  // namespace kestramar::dataplane
