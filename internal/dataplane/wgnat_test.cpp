/*
 * Checks the LAN address translator, its hash index and the TCP MSS clamp against packets built
 * byte by byte. Helpers make a packet as a LAN host or a remote would send it, the translator
 * rewrites it in place, and the test then reads addresses, ports and checksums back out of the
 * same buffer. Time is an argument of the calls, so expiry is tested without waiting. Mappings
 * come from outbound packets, and inbound ones are matched against them, so the order of sends
 * within a test matters.
 */
#include "internal/dataplane/wgnat.h"

#include <chrono>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/dataplane/packet_check.h"

namespace kestramar::dataplane {
namespace {

using testing::BuildIcmpError;
using testing::BuildIpv4;
using testing::ChecksumFaults;
using testing::Get16;
using testing::Ipv4Spec;
using Packet = std::vector<std::uint8_t>;

const IPv4Bytes kHostA{192, 168, 1, 10};
const IPv4Bytes kHostB{192, 168, 1, 11};
const IPv4Bytes kRemote1{100, 64, 0, 1};
const IPv4Bytes kRemote2{100, 64, 0, 2};
// The address that the translators here are built with: outbound packets must leave with it as
// source, and replies must be sent to it.
const IPv4Bytes kExt{100, 64, 0, 7};

// Seconds after a fixed start.
base::TimePoint At(double seconds) {
  // The cast cuts a fraction down to the clock's own tick, so probes such as 29.9 or 30.5 seconds
  // can be written directly.
  return base::TimePoint(std::chrono::seconds(1'700'000'000)) +
         std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

Packet Udp(const IPv4Bytes& src, std::uint16_t sport, const IPv4Bytes& dst, std::uint16_t dport,
           std::vector<std::uint8_t> payload = {1, 2, 3, 4}) {
  return BuildIpv4({.proto = 17, .src = src, .dst = dst, .sport = sport, .dport = dport, .payload = payload});
}
Packet Tcp(const IPv4Bytes& src, std::uint16_t sport, const IPv4Bytes& dst, std::uint16_t dport, std::uint8_t flags,
           std::vector<std::uint8_t> options = {}) {
  return BuildIpv4(
      {.proto = 6, .src = src, .dst = dst, .sport = sport, .dport = dport, .tcp_flags = flags, .tcp_options = options});
}
// The type goes into the high byte of the first 16-bit word after the IP header, leaving code 0 in
// the low byte: type 8 gives 0x0800. The identifier travels in the dport field.
Packet Icmp(const IPv4Bytes& src, const IPv4Bytes& dst, std::uint8_t type, std::uint16_t id) {
  return BuildIpv4({.proto = 1, .src = src, .dst = dst, .sport = static_cast<std::uint16_t>(type << 8), .dport = id});
}

// These readers use fixed offsets, which hold for a 20-byte IPv4 header without options: addresses
// at 12 and 16, transport header from 20. The echo identifier is at 24, after ICMP type, code and
// checksum.
IPv4Bytes Src(const Packet& p) { return {p[12], p[13], p[14], p[15]}; }
IPv4Bytes Dst(const Packet& p) { return {p[16], p[17], p[18], p[19]}; }
std::uint16_t SrcPort(const Packet& p) { return Get16(p, 20); }
std::uint16_t DstPort(const Packet& p) { return Get16(p, 22); }
std::uint16_t EchoId(const Packet& p) { return Get16(p, 24); }

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04;

// A translation that succeeds must leave every checksum valid.
::testing::AssertionResult Out(lanNAT& nat, Packet& p, double t) {
  // The packet is rewritten in place, so after a success the caller's p holds the translated
  // bytes, ready to be inspected or quoted in an ICMP error.
  if (!nat.outbound(p, At(t))) return ::testing::AssertionFailure() << "dropped outbound";
  if (auto why = ChecksumFaults(p); !why.empty()) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult In(lanNAT& nat, Packet& p, double t) {
  if (!nat.inbound(p, At(t))) return ::testing::AssertionFailure() << "dropped inbound";
  if (auto why = ChecksumFaults(p); !why.empty()) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}

// The open-addressing index against a plain map, in a small table where
// runs collide and wrap around its end.
TEST(LanNat, IndexAgreesWithAPlainMap) {
  natIndex index(64);
  std::map<std::uint16_t, natIndex::Slot> plain;  // by port1
  // The fixed seed makes every run take the same steps, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  auto key = [](std::uint16_t port) { return natKey{17, {10, 0, 0, 1}, port, {10, 0, 0, 2}, 53}; };
  for (int step = 0; step < 5000; ++step) {
    // Each step toggles one of 80 ports: a port present is erased, an absent one is inserted
    // unless 48 are held already. Erasures therefore keep hitting the middle of collision runs,
    // where a wrongly closed gap would hide the keys behind it.
    const auto port = static_cast<std::uint16_t>(rng() % 80);
    if (plain.contains(port)) {
      index.erase(key(port));
      plain.erase(port);
    } else if (plain.size() < 48) {
      const auto slot = static_cast<natIndex::Slot>(rng() % 1000);
      index.insert(key(port), slot);
      plain[port] = slot;
    }
    ASSERT_EQ(index.size(), plain.size());
    // Sizes are compared after every step, the full contents on every 25th. The full pass also
    // looks up absent ports, which must give kNone.
    if (step % 25 != 0) continue;
    for (std::uint16_t p = 0; p < 80; ++p) {
      const auto it = plain.find(p);
      ASSERT_EQ(index.find(key(p)), it == plain.end() ? natIndex::kNone : it->second) << "step " << step;
    }
  }
}

TEST(LanNat, PortChoiceRepliesAndEcho) {
  lanNAT nat(kExt);
  auto a1 = Udp(kHostA, 5353, kRemote1, 53);
  ASSERT_TRUE(Out(nat, a1, 0));
  EXPECT_EQ(Src(a1), kExt);
  EXPECT_EQ(SrcPort(a1), 5353);

  // Host B wants the same external port towards the same remote as host A, which would make their
  // replies indistinguishable, so it gets one from the cursor instead.
  auto b1 = Udp(kHostB, 5353, kRemote1, 53);
  ASSERT_TRUE(Out(nat, b1, 0));
  EXPECT_EQ(SrcPort(b1), 1024);  // the fresh cursor

  auto a2 = Udp(kHostA, 5353, kRemote2, 53);
  ASSERT_TRUE(Out(nat, a2, 0));
  EXPECT_EQ(SrcPort(a2), 5353);  // another remote: the LAN port is free again

  // Two mappings now share external port 5353. The remote's address and port tell them apart,
  // which is why the same packet from port 54 is dropped below.
  auto reply = Udp(kRemote1, 53, kExt, 5353);
  ASSERT_TRUE(In(nat, reply, 1));
  EXPECT_EQ(Dst(reply), kHostA);
  EXPECT_EQ(DstPort(reply), 5353);
  auto reply_b = Udp(kRemote1, 53, kExt, 1024);
  ASSERT_TRUE(In(nat, reply_b, 1));
  EXPECT_EQ(Dst(reply_b), kHostB);
  auto wrong_port = Udp(kRemote1, 54, kExt, 5353);
  EXPECT_FALSE(nat.inbound(wrong_port, At(1)));
  auto not_ext = Udp(kRemote1, 53, kRemote2, 5353);
  EXPECT_FALSE(nat.inbound(not_ext, At(1)));

  auto ping = Icmp(kHostA, kRemote1, 8, 77);
  ASSERT_TRUE(Out(nat, ping, 2));
  EXPECT_EQ(Src(ping), kExt);
  EXPECT_EQ(EchoId(ping), 77);
  auto pong = Icmp(kRemote1, kExt, 0, 77);
  ASSERT_TRUE(In(nat, pong, 2));
  EXPECT_EQ(Dst(pong), kHostA);
  EXPECT_EQ(EchoId(pong), 77);

  // What no LAN host started, and what the table does not translate.
  auto inbound_ping = Icmp(kRemote1, kExt, 8, 77);
  EXPECT_FALSE(nat.inbound(inbound_ping, At(2)));
  auto gre = BuildIpv4({.proto = 47, .src = kHostA, .dst = kRemote1, .payload = Packet(8)});
  EXPECT_FALSE(nat.outbound(gre, At(2)));
  auto timestamp = Icmp(kHostA, kRemote1, 13, 5);
  EXPECT_FALSE(nat.outbound(timestamp, At(2)));
  // Ten bytes of TCP are too few for its 20-byte header. The total length is set to 30 as well, so
  // that it agrees with the shortened buffer.
  auto short_tcp = BuildIpv4({.proto = 6, .src = kHostA, .dst = kRemote1});
  short_tcp.resize(30);
  testing::Put16(short_tcp, 2, 30);
  EXPECT_FALSE(nat.outbound(short_tcp, At(2)));
  // Three UDP mappings and one ping; the dropped packets must have left nothing behind in the
  // table.
  EXPECT_EQ(nat.size(), 4u);
  EXPECT_TRUE(nat.consistent());
}

TEST(LanNat, CursorWrapsFrom65535To1024) {
  lanNAT nat(kExt);
  auto first = Udp({192, 168, 1, 20}, 5353, kRemote1, 53);
  ASSERT_TRUE(Out(nat, first, 0));
  // The first host holds 5353 towards this remote, so the next two must search from the cursor.
  // The second finds 65535 free; with the cursor put back there, the third finds it taken and must
  // go on to 1024, not to 0.
  nat.setCursorForTest(65535);
  auto second = Udp({192, 168, 1, 21}, 5353, kRemote1, 53);
  ASSERT_TRUE(Out(nat, second, 0));
  EXPECT_EQ(SrcPort(second), 65535);
  nat.setCursorForTest(65535);
  auto third = Udp({192, 168, 1, 22}, 5353, kRemote1, 53);
  ASSERT_TRUE(Out(nat, third, 0));
  EXPECT_EQ(SrcPort(third), 1024);
  // An external port below 1024 is the LAN port itself.
  auto low = Udp(kHostA, 53, kRemote1, 53);
  ASSERT_TRUE(Out(nat, low, 0));
  EXPECT_EQ(SrcPort(low), 53);
}

// Searches that pass many taken ports: the first port in the cursor's
// order with no live mapping towards the same remote is chosen, whatever
// other remotes and protocols hold, and an expired holder gives its port up.
TEST(LanNat, LongPortSearchTakesTheFirstFreePortTowardsItsRemote) {
  struct Taken {
    std::uint8_t proto;
    IPv4Bytes remote;
    // Wider than a port because the end is exclusive: a run that includes 65535 ends at 65536,
    // which 16 bits cannot hold.
    std::uint32_t from, to;  // LAN (and so external) ports [from, to)
    double t;
  };
  struct Case {
    const char* name;
    std::vector<Taken> taken;
    std::uint16_t cursor;
    std::uint16_t expected;
  };
  // The search happens at 31 and unreplied UDP lives 30 seconds, so runs made at 20 are still live
  // and the one made at 0 is not. In the wrapping case the search passes 65500 to 65535, then 1024
  // to 1099, and ends at 1100.
  const std::vector<Case> cases = {
      {"past 200 taken ports", {{17, kRemote1, 1024, 1224, 20}}, 1024, 1224},
      {"an expired holder in the run", {{17, kRemote1, 1024, 1150, 20}, {17, kRemote1, 1150, 1151, 0},
                                        {17, kRemote1, 1151, 1224, 20}}, 1024, 1150},
      {"other remotes and protocols do not count",
       {{17, kRemote1, 1024, 1224, 20}, {17, kRemote2, 1224, 1400, 20}, {6, kRemote1, 1224, 1400, 20}}, 1024, 1224},
      {"wrapping from 65535 to 1024", {{17, kRemote1, 65500, 65536, 20}, {17, kRemote1, 1024, 1100, 20}}, 65500,
       1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lanNAT nat(kExt);
    std::size_t host = 0;
    for (const auto& run : c.taken) {
      for (std::uint32_t port = run.from; port < run.to; ++port, ++host) {
        // Every mapping gets a LAN address of its own, from a counter that runs on across the
        // case's runs, so no packet reuses an earlier mapping.
        const IPv4Bytes lan{10, 1, static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
        auto p = run.proto == 6 ? Tcp(lan, static_cast<std::uint16_t>(port), run.remote, 53, kSyn)
                                : Udp(lan, static_cast<std::uint16_t>(port), run.remote, 53);
        ASSERT_TRUE(Out(nat, p, run.t));
        // Confirms that the fill took exactly the ports the case names; otherwise the search below
        // would be tested against a different table.
        ASSERT_EQ(SrcPort(p), port);
      }
    }
    // This count still includes an expired mapping, because expiry alone does not remove it.
    // Replacing it with the new one therefore leaves the size unchanged.
    const std::size_t before = nat.size();
    nat.setCursorForTest(c.cursor);
    auto p = Udp(kHostA, 1024, kRemote1, 53);  // its LAN port is taken in every case
    ASSERT_TRUE(Out(nat, p, 31));
    EXPECT_EQ(SrcPort(p), c.expected);
    EXPECT_TRUE(nat.consistent());
    const bool replaced_expired = c.expected == 1150;  // the expired mapping gave way to the new one
    EXPECT_EQ(nat.size(), before + (replaced_expired ? 0 : 1));
  }
}

// One step of a flow: a packet out (from the LAN host) or in (from the
// remote) at a time, with TCP flags.
struct Step {
  bool out;
  double t;
  // Matters for TCP alone; FlowPacket ignores it for UDP and ICMP.
  std::uint8_t flags = kAck;
};

// Inbound packets can name external port 40000 or identifier 900 outright, because in an otherwise
// empty table the LAN host's own number is kept.
Packet FlowPacket(std::uint8_t proto, bool out, std::uint8_t flags) {
  if (proto == 1) return out ? Icmp(kHostA, kRemote1, 8, 900) : Icmp(kRemote1, kExt, 0, 900);
  if (proto == 6) return out ? Tcp(kHostA, 40000, kRemote1, 443, flags) : Tcp(kRemote1, 443, kExt, 40000, flags);
  return out ? Udp(kHostA, 40000, kRemote1, 443) : Udp(kRemote1, 443, kExt, 40000);
}

TEST(LanNat, TimeOuts) {
  struct Case {
    const char* name;
    std::uint8_t proto;
    std::vector<Step> steps;
    double expires;  // live just before, gone at
  };
  // Expiry is the time of the last refreshing packet plus the life of the state it leaves. UDP
  // replied to at 1 lives 180 seconds, to 181, and a packet out at 100 moves that to 280. TCP has
  // 120 seconds before a reply or when closing, so a FIN at 10 gives 130, and 1800 once replied
  // to, so a reply at 21 gives 1821.
  const Case cases[] = {
      {"udp unreplied", 17, {{true, 0}}, 30},
      {"udp replied", 17, {{true, 0}, {false, 1}}, 181},
      {"udp replied, then out", 17, {{true, 0}, {false, 1}, {true, 100}}, 280},
      {"tcp until a reply", 6, {{true, 0, kSyn}}, 120},
      {"tcp replied", 6, {{true, 0, kSyn}, {false, 1, kSyn | kAck}}, 1801},
      {"tcp fin from the lan", 6, {{true, 0, kSyn}, {false, 1, kSyn | kAck}, {true, 10, kFin | kAck}}, 130},
      {"tcp rst from outside", 6, {{true, 0, kSyn}, {false, 1, kSyn | kAck}, {false, 10, kRst}}, 130},
      {"lan syn on a closing mapping starts afresh", 6,
       {{true, 0, kSyn}, {false, 1, kSyn | kAck}, {true, 10, kFin | kAck}, {true, 20, kSyn}, {false, 21, kSyn | kAck}},
       1821},
      {"inbound syn on a closing mapping leaves it unreplied", 6,
       {{true, 0, kSyn}, {false, 1, kSyn | kAck}, {true, 10, kFin | kAck}, {false, 20, kSyn}},
       140},
      {"icmp echo", 1, {{true, 0}, {false, 1}}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double probe : {c.expires - 0.1, c.expires}) {
      // A new translator for each probe: the probe just before expiry is accepted and would itself
      // prolong the mapping, spoiling the one at the exact time.
      lanNAT nat(kExt);
      for (const auto& s : c.steps) {
        auto p = FlowPacket(c.proto, s.out, s.flags);
        ASSERT_TRUE(s.out ? Out(nat, p, s.t) : In(nat, p, s.t));
      }
      // The probe comes from outside because an outbound packet would simply create a new mapping
      // and pass whether or not the old one had expired.
      auto p = FlowPacket(c.proto, false, kAck);
      EXPECT_EQ(nat.inbound(p, At(probe)), probe < c.expires) << "at " << probe;
    }
  }
}

TEST(LanNat, FullTableDropsUntilAForcedSweepFreesRoom) {
  lanNAT nat(kExt);
  // The counter has 16 bits, so the loop ends only while kMaxMappings is below 65535. The first
  // half is stamped 0 and the second 20, so they expire at 30 and 50.
  for (std::uint16_t port = 1; port <= lanNAT::kMaxMappings; ++port) {
    auto p = Udp(kHostA, port, kRemote1, 53);
    ASSERT_TRUE(nat.outbound(p, At(port <= lanNAT::kMaxMappings / 2 ? 0 : 20))) << port;
  }
  EXPECT_EQ(nat.size(), lanNAT::kMaxMappings);
  // Outbound rewrites its argument, so every attempt starts from a newly built packet.
  auto fresh = [] { return Udp(kHostB, 9999, kRemote1, 53); };
  auto p = fresh();
  EXPECT_FALSE(nat.outbound(p, At(29.9)));  // full, nothing expired (this pass finds none)
  p = fresh();
  EXPECT_FALSE(nat.outbound(p, At(30.5)));  // half expired, but within a second of the last pass
  p = fresh();
  EXPECT_TRUE(nat.outbound(p, At(31)));  // over a second on: the expired half goes
  EXPECT_EQ(nat.size(), lanNAT::kMaxMappings / 2 + 1);
  EXPECT_TRUE(nat.consistent());
  // At 50 the second half reaches its 30 seconds, leaving the mapping made at 31, which in turn
  // ends at 61.
  nat.sweep(At(50));
  EXPECT_EQ(nat.size(), 1u);
  nat.sweep(At(61));
  EXPECT_EQ(nat.size(), 0u);
  EXPECT_TRUE(nat.consistent());
}

TEST(LanNat, IcmpErrors) {
  // A translated UDP packet with an odd-length message, quoted whole by the
  // remote's port unreachable.
  {
    lanNAT nat(kExt);
    auto sent = Udp(kHostA, 5353, kRemote1, 53, {9, 8, 7});
    ASSERT_TRUE(Out(nat, sent, 0));
    // The remote saw the translated packet, so that is what it quotes: sent already carries the
    // external source address here.
    auto err = BuildIcmpError(3, 3, kRemote1, kExt, sent);
    // Guards the case itself: 8 bytes of ICMP header and a 31-byte quote make 39, so the checksum
    // must cope with a last unpaired byte.
    ASSERT_EQ((err.size() - 20) % 2, 1u);
    ASSERT_TRUE(In(nat, err, 1));
    EXPECT_EQ(Dst(err), kHostA);
    // The quote starts after the outer IP header of 20 bytes and the ICMP header of 8.
    const Packet quoted(err.begin() + 28, err.end());
    EXPECT_EQ(quoted, Udp(kHostA, 5353, kRemote1, 53, {9, 8, 7}));  // the LAN host's own packet again
    // The mapping was made at 0 and never replied to, so it ends at 30. Had the error at 1 counted
    // as a reply, it would have lasted until 181.
    auto late = BuildIcmpError(3, 3, kRemote1, kExt, sent);
    EXPECT_FALSE(nat.inbound(late, At(31)));  // expired; and errors refresh nothing
  }
  // Time exceeded that a LAN host sends about a packet it received.
  {
    lanNAT nat(kExt);
    auto sent = Udp(kHostA, 5353, kRemote1, 53);
    ASSERT_TRUE(Out(nat, sent, 0));
    auto reply = Udp(kRemote1, 53, kExt, 5353);
    ASSERT_TRUE(In(nat, reply, 1));
    // The reply quoted here has already been rewritten to host A's address. On the way out the
    // quote must be turned back into what the remote sent, or the LAN address would leak and the
    // remote could not recognise its packet.
    auto err = BuildIcmpError(11, 0, kHostA, kRemote1, reply);
    ASSERT_TRUE(Out(nat, err, 2));
    EXPECT_EQ(Src(err), kExt);
    const Packet quoted(err.begin() + 28, err.end());
    EXPECT_EQ(quoted, Udp(kRemote1, 53, kExt, 5353));
    // This quotes an echo request from the remote, which has no mapping, so there is nothing to
    // translate the quote by.
    auto quoted_echo = BuildIcmpError(3, 1, kHostA, kRemote1, Icmp(kRemote1, kHostA, 8, 1));
    EXPECT_FALSE(nat.outbound(quoted_echo, At(2)));
  }
  // Errors about a ping, and quotes of TCP cut before or after the checksum.
  {
    lanNAT nat(kExt);
    auto ping = Icmp(kHostA, kRemote1, 8, 77);
    ASSERT_TRUE(Out(nat, ping, 0));
    // The error comes from another address than the one pinged, as from a router on the path. It
    // must still get through, since the quote decides the mapping and not the outer source.
    auto err = BuildIcmpError(11, 0, kRemote2, kExt, ping);
    ASSERT_TRUE(In(nat, err, 1));
    EXPECT_EQ(Packet(err.begin() + 28, err.end()), Icmp(kHostA, kRemote1, 8, 77));

    const auto syn = Tcp(kHostA, 40000, kRemote1, 443, kSyn);
    auto sent = syn;
    ASSERT_TRUE(Out(nat, sent, 0));
    // The TCP checksum occupies bytes 16 and 17, so 17 quoted bytes hold just half of it, and that
    // half must stay as it was. With 18 the whole field is there and must return to the LAN host's
    // original value.
    auto cut17 = BuildIcmpError(3, 1, kRemote1, kExt, sent, 20 + 17);
    ASSERT_TRUE(In(nat, cut17, 1));
    EXPECT_EQ(cut17[28 + 20 + 16], sent[20 + 16]);  // not reached: left alone
    auto cut18 = BuildIcmpError(3, 1, kRemote1, kExt, sent, 20 + 18);
    ASSERT_TRUE(In(nat, cut18, 1));
    EXPECT_EQ(Get16(cut18, 28 + 20 + 16), Get16(syn, 20 + 16));
  }
  // Quotes that are dropped.
  {
    lanNAT nat(kExt);
    auto sent = Udp(kHostA, 5353, kRemote1, 53);
    ASSERT_TRUE(Out(nat, sent, 0));
    auto fragment = sent;
    testing::Put16(fragment, 6, 0x2000);
    auto pong = Icmp(kExt, kRemote1, 0, 77);
    auto foreign = Udp(kRemote2, 5353, kRemote1, 53);
    struct Quote {
      const char* name;
      Packet quoted;
      std::size_t len;
    };
    // The fragment and the foreign source carry the ports of the live mapping, so a match on ports
    // alone would let them through. Length 27 leaves 7 transport bytes after the 20-byte header,
    // and 19 cuts the header itself.
    const Quote quotes[] = {
        {"fragment", fragment, SIZE_MAX},
        {"echo reply", pong, SIZE_MAX},
        {"source not ext", foreign, SIZE_MAX},
        {"fewer than 8 transport bytes", sent, 27},
        {"cut header", sent, 19},
    };
    for (const auto& q : quotes) {
      auto err = BuildIcmpError(3, 3, kRemote1, kExt, q.quoted, q.len);
      EXPECT_FALSE(nat.inbound(err, At(1))) << q.name;
    }
  }
}

TEST(LanNat, HeaderCheck) {
  struct Case {
    const char* name;
    std::function<void(Packet&)> mutate;
    bool translated;
  };
  auto fix_header_sum = [](Packet& p) {
    // The field is part of the range summed, so it has to be zero before the new checksum is
    // computed.
    testing::Put16(p, 10, 0);
    testing::Put16(p, 10, static_cast<std::uint16_t>(~testing::Fold(testing::PlainSum(std::span(p).first(20)))));
  };
  // The unmodified packet is 32 bytes long: 20 of IP header, 8 of UDP and 4 of payload. First byte
  // 0x44 claims a 16-byte header, below the minimum of 20, and 0x4F claims 60 bytes where the
  // buffer and total length say 40. The total length must match the buffer exactly, so both 33 and
  // 31 are refused.
  const Case cases[] = {
      {"don't fragment", [](Packet&) {}, true},
      {"more fragments", [&](Packet& p) { testing::Put16(p, 6, 0x2000); fix_header_sum(p); }, false},
      {"offset", [&](Packet& p) { testing::Put16(p, 6, 0x0001); fix_header_sum(p); }, false},
      {"ihl below 5", [](Packet& p) { p[0] = 0x44; }, false},
      {"ihl beyond the packet", [](Packet& p) { p[0] = 0x4F; p.resize(40); testing::Put16(p, 2, 40); }, false},
      {"total length one more", [](Packet& p) { testing::Put16(p, 2, static_cast<std::uint16_t>(p.size() + 1)); },
       false},
      {"total length one less", [](Packet& p) { testing::Put16(p, 2, static_cast<std::uint16_t>(p.size() - 1)); },
       false},
      {"ipv6", [](Packet& p) { p[0] = 0x60; }, false},
  };
  for (const auto& c : cases) {
    lanNAT nat(kExt);
    auto p = Udp(kHostA, 5353, kRemote1, 53);
    c.mutate(p);
    EXPECT_EQ(nat.outbound(p, At(0)), c.translated) << c.name;
  }
  // The first byte is a valid version and header length, so it is the size, one byte short of a
  // header, that must be refused.
  EXPECT_FALSE(ipv4Header(Packet(19, 0x45)).has_value());
}

TEST(LanNat, UdpChecksumZeroRules) {
  lanNAT nat(kExt);
  // In UDP over IPv4 a checksum of 0 means that none was computed. Adjusting it for the new
  // address would turn it into a wrong checksum, so it must stay 0.
  auto none = BuildIpv4({.proto = 17, .src = kHostA, .dst = kRemote1, .sport = 7, .dport = 53, .payload = {1, 2},
                         .udp_no_checksum = true});
  ASSERT_TRUE(Out(nat, none, 0));
  EXPECT_EQ(Get16(none, 26), 0);

  // A payload whose translated packet's checksum computes to 0: it must go
  // out as 0xFFFF.
  std::optional<std::vector<std::uint8_t>> found;
  // The counter is wider than 16 bits so that it can pass 0xFFFF and end the loop. The payload is
  // one whole checksum word, so trying its values shifts the sum until it folds to 0xFFFF, whose
  // complement is 0.
  for (std::uint32_t w = 0; w <= 0xFFFF && !found; ++w) {
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    auto translated = BuildIpv4({.proto = 17, .src = kExt, .dst = kRemote1, .sport = 5353, .dport = 53,
                                 .payload = payload, .udp_no_checksum = true});
    const auto span = std::span<const std::uint8_t>(translated).subspan(20);
    if (testing::Fold(testing::PlainSum(span, testing::PseudoSum(translated, 17, span.size()))) == 0xFFFF) {
      found = payload;
    }
  }
  ASSERT_TRUE(found);
  // Source port 5353 is free towards this remote, so translation keeps it and the result has the
  // very fields the search assumed.
  auto p = Udp(kHostA, 5353, kRemote1, 53, *found);
  ASSERT_TRUE(Out(nat, p, 0));
  EXPECT_EQ(Get16(p, 26), 0xFFFF);
}

// An IPv6 TCP packet with options, its checksum right.
Packet Tcp6(std::uint8_t flags, std::vector<std::uint8_t> options, std::uint8_t next_header = 6) {
  Packet p(40);
  p[0] = 0x60;
  p[6] = next_header;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 1;
  p[24] = 0xfd;
  p[39] = 2;
  Packet tcp(20 + options.size());
  testing::Put16(tcp, 0, 40000);
  testing::Put16(tcp, 2, 443);
  // The data offset counts 4-byte words in the high nibble: 24 bytes of TCP give 6, so 0x60.
  // Options must therefore come in multiples of 4 bytes, 40 at most.
  tcp[12] = static_cast<std::uint8_t>((tcp.size() / 4) << 4);
  tcp[13] = flags;
  std::copy(options.begin(), options.end(), tcp.begin() + 20);
  testing::Put16(p, 4, static_cast<std::uint16_t>(tcp.size()));
  // The pseudo-header sum takes both addresses, bytes 8 to 39, plus protocol 6 and the TCP length.
  // The protocol stays 6 even when next_header says otherwise.
  std::uint32_t pseudo = testing::PlainSum(std::span(p).subspan(8, 32)) + 6 + static_cast<std::uint32_t>(tcp.size());
  testing::Put16(tcp, 16, static_cast<std::uint16_t>(~testing::Fold(testing::PlainSum(tcp, pseudo))));
  p.insert(p.end(), tcp.begin(), tcp.end());
  return p;
}
// Summing the segment with its checksum in place must fold to 0xFFFF, so nothing has to be zeroed
// and the packet stays untouched.
bool Tcp6Valid(const Packet& p) {
  auto tcp = std::span<const std::uint8_t>(p).subspan(40);
  std::uint32_t pseudo = testing::PlainSum(std::span(p).subspan(8, 32)) + 6 + static_cast<std::uint32_t>(tcp.size());
  return testing::Fold(testing::PlainSum(tcp, pseudo)) == 0xFFFF;
}

TEST(LanNat, MssClamp) {
  const std::vector<std::uint8_t> mss1460{2, 4, 0x05, 0xB4};
  const std::vector<std::uint8_t> mss1200{2, 4, 0x04, 0xB0};
  struct Case {
    const char* name;
    Packet pkt;
    int mss_at;        // offset of the MSS value in the packet; -1: the packet must stay as it was
    std::uint16_t want;
  };
  auto v4 = [](std::uint8_t flags, std::vector<std::uint8_t> opts) { return Tcp(kHostA, 1, kRemote1, 2, flags, opts); };
  Packet short_claims_60 = v4(kSyn, mss1460);  // 44 bytes
  // The header length now reads 60 bytes in a packet of 44, so TCP would start beyond the end; the
  // clamp must notice before reading there.
  short_claims_60[0] = 0x4F;
  // Offsets are header sizes plus the option's kind and length bytes: 20 + 20 + 2 = 42 for IPv4,
  // 40 + 20 + 2 = 62 for IPv6. One padding byte moves the value to 43, where it straddles two
  // checksum words. An option length of 1 is less than its own two header bytes, and 9 overruns
  // the 8 option bytes; both must stop the scan before the MSS behind them.
  const Case cases[] = {
      {"ipv4 syn 1460", v4(kSyn, mss1460), 42, kClampMSS4},
      {"ipv4 syn-ack", v4(kSyn | kAck, mss1460), 42, kClampMSS4},
      {"ipv4 syn 1200", v4(kSyn, mss1200), -1, 0},
      {"no syn", v4(kAck, mss1460), -1, 0},
      {"end of options first", v4(kSyn, {0, 0, 0, 0, 2, 4, 0x05, 0xB4}), -1, 0},
      {"length byte of 1", v4(kSyn, {3, 1, 2, 4, 0x05, 0xB4, 0, 0}), -1, 0},
      {"option past the data offset", v4(kSyn, {3, 9, 0, 0, 2, 4, 0x05, 0xB4}), -1, 0},
      {"mss at an odd offset", v4(kSyn, {1, 2, 4, 0x05, 0xB4, 1, 1, 1}), 43, kClampMSS4},
      {"ipv6 syn", Tcp6(kSyn, mss1460), 62, kClampMSS6},
      {"ipv6 extension header", Tcp6(kSyn, mss1460, 0), -1, 0},
      {"ipv4 header claims 60 in 44 bytes", short_claims_60, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = c.pkt;
    clampMSS(p);
    if (c.mss_at < 0) {
      // The whole packet is compared, so a changed checksum would fail as surely as a changed
      // option.
      EXPECT_EQ(p, c.pkt);
      continue;
    }
    EXPECT_EQ(Get16(p, static_cast<std::size_t>(c.mss_at)), c.want);
    if (p[0] >> 4 == 4) {
      EXPECT_EQ(ChecksumFaults(p), "");
    } else {
      EXPECT_TRUE(Tcp6Valid(p));
    }
  }
}

}  // namespace
}  // namespace kestramar::dataplane
