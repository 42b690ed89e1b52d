/*
 * Builds packets as raw bytes, parses them with Info and checks the verdicts a Filter gives them,
 * both from its compiled matches and from the flows it tracks. Filters come from the fixture's
 * Make; one made from a running filter shares that filter's flow table, so the order of packets
 * within a test is part of what it checks. Random specs are compared with a plain reading of the
 * matches, and expiry and log limits are driven by a clock that the tests advance by hand.
 */
#include "platform/mesh/filter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mesh/mesh_packets_test.h"

namespace kestramar::mesh {
namespace {

using namespace testutil;
using packet::testutil::Icmp;
using packet::testutil::Ipv4;
using packet::testutil::Ipv6;
using packet::testutil::Tcp;
using Verdict = Filter::Verdict;
using namespace std::chrono_literals;

// The flags matter to tracking: a bare outbound SYN opens a flow of this node's own, while a late
// ACK must not revive one that was cut.
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kSynAck = 0x12;

netip::IPSet Set(std::initializer_list<std::string_view> prefixes) {
  netip::IPSetBuilder b;
  for (auto p : prefixes) b.AddPrefix(P(p));
  return *b.Build();
}

// TCP, UDP, ICMP and ICMPv6, by protocol number.
const std::vector<std::uint8_t> kDefaultProtos{6, 17, 1, 58};

// The node 100.64.0.1 / fd7a::1 with a jump route 10.0.0.0/24 whose virtual
// counterpart is 10.99.0.0/24, one peer 100.64.0.7 / fd7a::7.
FilterSpec NodeSpec(std::vector<FilterMatch> matches) {
  FilterSpec s;
  s.matches = std::move(matches);
  // Inbound drops a destination outside this set before it consults flows or matches, so the
  // addresses the tests expect to reach have to be listed here.
  s.local = Set({"100.64.0.1/32", "fd7a::1/128", "10.0.0.0/24", "10.99.0.0/24"});
  return s;
}

// The rule "from anywhere to 10.0.0.5:443, default protocols" as the engine
// compiles it for that node: the source narrowed to the peer, the virtual
// counterpart added with the same ports.
FilterMatch WebRule() {
  return FilterMatch{kDefaultProtos, {P("100.64.0.7/32"), P("fd7a::7/128")},
                     {{P("10.0.0.5/32"), 443, 443}, {P("10.99.0.5/32"), 443, 443}, {P("fd7a::1/128"), 443, 443}}};
}
FilterMatch SshRule() { return FilterMatch{{6}, {P("100.64.0.7/32")}, {{P("100.64.0.1/32"), 22, 22}}}; }
FilterMatch DnsRule() { return FilterMatch{{17}, {P("100.64.0.7/32")}, {{P("100.64.0.1/32"), 53, 53}}}; }

class FilterTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::TimePoint(std::chrono::hours(1000))};
  std::vector<std::string> logs_;

  // With `running`, the new filter uses the same ConnTrack object rather than a copy, so flows cut
  // while making it are gone for the old filter as well. The log callback captures the fixture,
  // which must outlive the filters.
  std::shared_ptr<Filter> Make(FilterSpec spec, const Filter* running = nullptr) {
    return Filter::Make(std::move(spec), running, clock_, [this](std::string_view l) { logs_.emplace_back(l); });
  }
};

TEST_F(FilterTest, CompiledMatchesDecideUntrackedPackets) {
  auto spec = NodeSpec({WebRule(), SshRule(), FilterMatch{kDefaultProtos, {P("100.64.0.7/32")}, {{P("192.168.9.9/32"), 0, 65535}}}});
  auto f = Make(spec);
  // All cases go through one filter, and an accepted packet leaves a tracked flow behind. A new
  // case therefore needs addresses, ports or a protocol that no earlier accepted case used, or it
  // would pass by its flow and not by the matches.
  struct Case {
    const char* name;
    Packet packet;
    Verdict want;
  } cases[] = {
      {"tcp to the route's port", TcpPacket("100.64.0.7", 40000, "10.0.0.5", 443, kSyn), Verdict::kAccept},
      {"udp to the same port", UdpPacket("100.64.0.7", 40000, "10.0.0.5", 443), Verdict::kAccept},
      {"tcp to another port", TcpPacket("100.64.0.7", 40000, "10.0.0.5", 444, kSyn), Verdict::kDrop},
      {"tcp to another host of the route", TcpPacket("100.64.0.7", 40000, "10.0.0.6", 443, kSyn), Verdict::kDrop},
      {"source outside the narrowed sources", TcpPacket("100.64.0.8", 40000, "10.0.0.5", 443, kSyn), Verdict::kDrop},
      {"virtual counterpart, same port", TcpPacket("100.64.0.7", 40000, "10.99.0.5", 443, kSyn), Verdict::kAccept},
      {"icmp echo matches by address alone", EchoPacket("100.64.0.7", "10.0.0.5", 7, false), Verdict::kAccept},
      {"icmpv6 echo matches by address alone", EchoPacket("fd7a::7", "fd7a::1", 7, false), Verdict::kAccept},
      {"tcp over ipv6", TcpPacket("fd7a::7", 40000, "fd7a::1", 443, kSyn), Verdict::kAccept},
      {"sctp is not a default protocol",
       Ip(132, A("100.64.0.7"), A("10.0.0.5"), UdpPacket("1.1.1.1", 1, "1.1.1.1", 443)), Verdict::kDrop},
      {"gre is not a default protocol", Ip(47, A("100.64.0.7"), A("10.0.0.5"), {0, 0, 8, 0}), Verdict::kDrop},
      {"tcp-only rule: udp refused", UdpPacket("100.64.0.7", 40000, "100.64.0.1", 22), Verdict::kDrop},
      {"tcp-only rule: tcp passes", TcpPacket("100.64.0.7", 40000, "100.64.0.1", 22, kSyn), Verdict::kAccept},
      {"matched but not local", TcpPacket("100.64.0.7", 40000, "192.168.9.9", 80, kSyn), Verdict::kDrop},
  };
  for (const auto& c : cases) EXPECT_EQ(f->Inbound(Info(c.packet)), c.want) << c.name;

  // With an exit service every address is local: the matches alone decide.
  spec.local = Set({"0.0.0.0/0", "::/0"});
  // The first filter was built from a copy of `spec`, so widening `local` affects this one alone.
  auto exit = Make(spec);
  EXPECT_EQ(exit->Inbound(Info(TcpPacket("100.64.0.7", 40000, "192.168.9.9", 80, kSyn))), Verdict::kAccept);
  EXPECT_EQ(exit->Inbound(Info(TcpPacket("100.64.0.7", 40000, "8.8.8.8", 80, kSyn))), Verdict::kDrop);

  // Nothing passes a filter without matches.
  auto none = Filter::DropAll(clock_);
  EXPECT_EQ(none->Inbound(Info(TcpPacket("100.64.0.7", 40000, "10.0.0.5", 443, kSyn))), Verdict::kDrop);
}

// Admits as its FilterSpec read match by match, over random specs in which
// many matches share their protocols, destinations and ports and differ in
// their sources (the filter joins those), some holding an invalid source
// (that match admits nothing, the others of its kind still do).
TEST_F(FilterTest, AdmitsAsTheMatchesReadOneByOne) {
  // The fixed seed repeats the same sequence from run to run, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::vector<std::uint8_t>> protos{{6}, {17}, {6, 17, 1, 58}, {1}};
  const std::vector<std::vector<PortRange>> targets{
      {{P("100.64.0.1/32"), 22, 22}},
      {{P("100.64.0.1/32"), 0, 65535}},
      {{P("10.0.0.0/24"), 80, 443}, {P("10.0.0.5/32"), 53, 53}},
      {{P("10.0.0.0/16"), 0, 65535}, {P("fd7a::/64"), 443, 443}}};
  for (int round = 0; round < 20; ++round) {
    FilterSpec spec;
    spec.local = Set({"0.0.0.0/0", "::/0"});
    for (int m = 0; m < 40; ++m) {
      FilterMatch fm{protos[pick(protos.size())], {}, targets[pick(targets.size())]};
      const std::size_t n = 1 + pick(3);
      for (std::size_t i = 0; i < n; ++i)
        fm.srcs.push_back(pick(2) ? P(fmt::format("100.64.{}.0/{}", pick(4), 24 + pick(9)))
                                  : P(fmt::format("fd7a::{:x}/128", 1 + pick(8))));
      // About one match in ten gets an invalid source, which must void that whole match, its valid
      // sources included.
      if (pick(10) == 0) fm.srcs.push_back(netip::Prefix{});
      spec.matches.push_back(std::move(fm));
    }
    // The reference below reads this copy, because `spec` is moved into the filter.
    const FilterSpec plain = spec;
    auto f = Make(std::move(spec));
    // The expected answer, found by walking the matches without grouping or index. It ignores
    // `local`, as Admits does; only Inbound checks that.
    auto want = [&plain](std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst, std::uint16_t port,
                         bool all_ports) {
      for (const auto& m : plain.matches) {
        if (std::find(m.protos.begin(), m.protos.end(), proto) == m.protos.end()) continue;
        bool valid = true, from = false;
        // Scans the whole list even after a hit, since an invalid prefix further on still voids
        // the match.
        for (const auto& s : m.srcs) valid = valid && s.IsValid(), from = from || (s.IsValid() && s.Contains(src));
        if (!valid || !from) continue;
        for (const auto& d : m.dsts) {
          if (!d.net.Contains(dst)) continue;
          // With `all_ports` the range must be the full 0 to 65535: a 22 to 22 target refuses such
          // a probe, though port 22 itself would pass. Protocols without ports skip both tests.
          if (!HasPorts(proto) || (all_ports ? d.first == 0 && d.last == 65535 : port >= d.first && port <= d.last))
            return true;
        }
      }
      return false;
    };
    // No match lists protocol 50, so it takes the path of a protocol without a slot.
    const std::vector<std::uint8_t> asked{6, 17, 1, 58, 50};
    for (int probe = 0; probe < 400; ++probe) {
      const bool v6 = pick(3) == 0;
      // The ranges reach one step past the sources above, to 100.64.4.x and fd7a::9, so that some
      // probes come from an address no match holds.
      const netip::Addr src = v6 ? A(fmt::format("fd7a::{:x}", 1 + pick(9))) : A(fmt::format("100.64.{}.{}", pick(5), pick(256)));
      const netip::Addr dst = v6 ? A(pick(2) ? "fd7a::1" : "fd7a:1::1")
                                 : A(pick(2) ? "100.64.0.1" : fmt::format("10.0.{}.{}", pick(2), pick(8)));
      const std::uint8_t proto = asked[pick(asked.size())];
      // 444 lies just above the 80 to 443 range, and 8080 is inside the full ranges alone.
      const std::uint16_t port = static_cast<std::uint16_t>(std::vector<int>{22, 53, 80, 443, 444, 8080}[pick(6)]);
      const bool all_ports = pick(4) == 0;
      ASSERT_EQ(f->Admits(proto, src, dst, port, all_ports), want(proto, src, dst, port, all_ports))
          << "round " << round << ": proto " << int(proto) << " " << src.ToString() << " -> " << dst.ToString()
          << ":" << port << (all_ports ? " all ports" : "");
    }
  }
}

TEST_F(FilterTest, RepliesToOutboundFlowsPassAndSurviveOnlyATakeOver) {
  // Without matches, a tracked flow is the one thing that can let a packet in.
  auto f = Make(NodeSpec({}));
  const auto out = TcpPacket("100.64.0.1", 50000, "100.64.0.7", 80, kSyn);
  const auto reply = TcpPacket("100.64.0.7", 80, "100.64.0.1", 50000, kSynAck);
  f->Outbound(Info(out));
  EXPECT_EQ(f->Inbound(Info(reply)), Verdict::kAccept);
  EXPECT_EQ(f->Inbound(Info(TcpPacket("100.64.0.7", 80, "100.64.0.1", 50001, kSyn))), Verdict::kDrop);
  // The protocol is part of the key, so UDP on the same addresses and ports is another flow.
  EXPECT_EQ(f->Inbound(Info(UdpPacket("100.64.0.7", 80, "100.64.0.1", 50000))), Verdict::kDrop);

  auto taken = Make(NodeSpec({}), f.get());
  // The flow stays although the new spec has no match for it: a take-over cuts flows that a peer
  // opened, and this one was opened here.
  EXPECT_EQ(taken->Inbound(Info(reply)), Verdict::kAccept);
  auto fresh = Make(NodeSpec({}));
  EXPECT_EQ(fresh->Inbound(Info(reply)), Verdict::kDrop);

  // Echo replies pass only for this node's own requests.
  f->Outbound(Info(EchoPacket("fd7a::1", "fd7a::7", 99, false)));
  EXPECT_EQ(f->Inbound(Info(EchoPacket("fd7a::7", "fd7a::1", 99, true))), Verdict::kAccept);
  EXPECT_EQ(f->Inbound(Info(EchoPacket("fd7a::7", "fd7a::1", 98, true))), Verdict::kDrop);
  // This request has the key of the tracked echo flow, id 99, but Inbound accepts a request only
  // on a flow the peer opened, and this node opened that one.
  EXPECT_EQ(f->Inbound(Info(EchoPacket("fd7a::7", "fd7a::1", 99, false))), Verdict::kDrop);
}

// Four filters follow one another, `with`, `kept`, `without` and `restored`, each taking over the
// table of the one before, so a step depends on the state the earlier ones left.
TEST_F(FilterTest, RevokedRuleCutsOnlyTheFlowsItAdmitted) {
  struct Case {
    const char* name;
    FilterMatch rule;
    // The two directions of one flow, so both lead to the same key.
    Packet peer, answer;
  } cases[] = {
      {"tcp", SshRule(), TcpPacket("100.64.0.7", 41000, "100.64.0.1", 22, kAck),
       TcpPacket("100.64.0.1", 22, "100.64.0.7", 41000, kAck)},
      {"udp", DnsRule(), UdpPacket("100.64.0.7", 41000, "100.64.0.1", 53),
       UdpPacket("100.64.0.1", 53, "100.64.0.7", 41000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = Make(NodeSpec({c.rule}));
    ASSERT_EQ(with->Inbound(Info(c.peer)), Verdict::kAccept);
    with->Outbound(Info(c.answer));
    // A flow this node opened to the same peer stays through the change.
    const auto own = TcpPacket("100.64.0.1", 50000, "100.64.0.7", 8080, kSyn);
    // No rule covers port 50000, so this reply shows whether the node's own flow is still tracked.
    const auto own_reply = TcpPacket("100.64.0.7", 8080, "100.64.0.1", 50000, kSynAck);
    with->Outbound(Info(own));

    // Kept rule: both still pass.
    auto kept = Make(NodeSpec({c.rule}), with.get());
    EXPECT_EQ(kept->Inbound(Info(c.peer)), Verdict::kAccept);
    EXPECT_EQ(kept->Inbound(Info(own_reply)), Verdict::kAccept);

    // The cut happens inside Make, before any packet arrives: the peer's flow is tested against
    // the new spec, which has no matches, and removed.
    auto without = Make(NodeSpec({}), kept.get());
    EXPECT_EQ(without->Inbound(Info(c.peer)), Verdict::kDrop);
    without->Outbound(Info(c.answer));  // the node's answer reopens nothing
    EXPECT_EQ(without->Inbound(Info(c.peer)), Verdict::kDrop);
    EXPECT_EQ(without->Inbound(Info(own_reply)), Verdict::kAccept);
    // A new outbound SYN to that peer opens a flow of its own.
    without->Outbound(Info(TcpPacket("100.64.0.1", 50001, "100.64.0.7", 22, kSyn)));
    EXPECT_EQ(without->Inbound(Info(TcpPacket("100.64.0.7", 22, "100.64.0.1", 50001, kSynAck))), Verdict::kAccept);

    auto restored = Make(NodeSpec({c.rule}), without.get());
    // The rule is back, so the match admits the packet again whatever the earlier cut left in the
    // table.
    EXPECT_EQ(restored->Inbound(Info(c.peer)), Verdict::kAccept);
  }
}

// An ICMP error from the peer quoting `quoted` (a packet this node sent).
Packet ErrorQuoting(const Packet& quoted) {
  // An IPv4 header without options is 20 bytes, and the next eight hold the UDP ports or the echo
  // id. `quoted` must be IPv4 and at least 28 bytes long.
  Packet body(quoted.begin(), quoted.begin() + 28);  // the IP header and eight bytes, as routers send
  return Ipv4(1, A("100.64.0.7"), A("100.64.0.1"), Icmp(3, 3, 0, 0, body));
}

TEST_F(FilterTest, IcmpErrorsPassOnlyForTrackedFlows) {
  auto f = Make(NodeSpec({}));
  const auto sent = UdpPacket("100.64.0.1", 5000, "100.64.0.7", 53);
  f->Outbound(Info(sent));
  // The quoted packet travelled outward, so its source is used as the local side without the swap
  // an arriving packet gets: local port 5000, remote port 53, the key Outbound stored.
  EXPECT_EQ(f->Inbound(Info(ErrorQuoting(sent))), Verdict::kAccept);
  EXPECT_EQ(f->Inbound(Info(ErrorQuoting(UdpPacket("100.64.0.1", 5001, "100.64.0.7", 53)))), Verdict::kDrop);
  const auto ping = EchoPacket("100.64.0.1", "100.64.0.7", 5, false);
  f->Outbound(Info(ping));
  // Echo flows keep the id as the local port and 0 as the remote one, and the lookup for a quoted
  // request builds the same pair.
  EXPECT_EQ(f->Inbound(Info(ErrorQuoting(ping))), Verdict::kAccept);
  // Cut too short to name the ports: dropped.
  Packet cut(sent.begin(), sent.begin() + 22);
  // 22 bytes are the 20-byte header and the source port; the destination port is missing, so no
  // key can be formed.
  EXPECT_EQ(f->Inbound(Info(Ipv4(1, A("100.64.0.7"), A("100.64.0.1"), Icmp(3, 3, 0, 0, cut)))), Verdict::kDrop);
}

TEST_F(FilterTest, FragmentsWithoutTrustedPortsNeedAnAllPortsMatch) {
  const FilterMatch limited{{17}, {P("100.64.0.7/32"), P("fd7a::7/128")}, {{P("100.64.0.1/32"), 53, 53}, {P("fd7a::1/128"), 53, 53}}};
  const FilterMatch all{{17}, {P("100.64.0.7/32"), P("fd7a::7/128")}, {{P("100.64.0.1/32"), 0, 65535}, {P("fd7a::1/128"), 0, 65535}}};
  // 0x0010 is offset 16 in units of eight bytes, so this piece starts at byte 128 of the datagram
  // and its first bytes are payload, not ports.
  const Packet later4 = Ipv4(17, A("100.64.0.7"), A("100.64.0.1"), Packet(64, 0xAB), /*frag=*/0x0010);
  // An IPv6 first fragment: the fragment header, then UDP to port 53.
  Packet chain{17, 0, 0, 1, 0, 0, 0, 42};  // offset 0, more fragments
  packet::testutil::Append(chain, packet::testutil::Udp(4000, 53, Packet(16, 1)));
  // 44 announces the fragment header, whose first byte, 17, names UDP. Port 53 can be read here
  // and fits the limited match, yet a fragment header alone calls for an all-ports match.
  const Packet first6 = Ipv6(44, A("fd7a::7"), A("fd7a::1"), chain, 17, 8, false);
  // 0x2000 sets "more fragments" with offset 0, so the UDP header is present and the port-limited
  // match applies.
  const Packet first4 = Ipv4(17, A("100.64.0.7"), A("100.64.0.1"), packet::testutil::Udp(4000, 53, Packet(16, 1)), 0x2000);
  struct Case {
    const char* name;
    FilterMatch match;
    const Packet& packet;
    Verdict want;
  } cases[] = {
      {"ipv4 later fragment, port-limited", limited, later4, Verdict::kDrop},
      {"ipv4 later fragment, all ports", all, later4, Verdict::kAccept},
      {"ipv6 with fragment header, port-limited", limited, first6, Verdict::kDrop},
      {"ipv6 with fragment header, all ports", all, first6, Verdict::kAccept},
      {"ipv4 first fragment carries its ports", limited, first4, Verdict::kAccept},
  };
  // A new filter for each case, so that a flow admitted by one cannot let the next one's packet
  // through.
  for (const auto& c : cases) EXPECT_EQ(Make(NodeSpec({c.match}))->Inbound(Info(c.packet)), c.want) << c.name;
}

TEST_F(FilterTest, TrackerEvictsTheLeastRecentlyUsedAndExpiresIdleFlows) {
  ConnTrack t(clock_);
  // Splits `i` so that keys never repeat: the low 16 bits are the local port and the rest goes
  // into the remote address, which makes 65537 port 1 towards 10.0.0.1.
  auto key = [](std::uint32_t i) {
    return FlowKey{17, A("100.64.0.1"), netip::Addr::V4(0x0A000000 | (i >> 16)), static_cast<std::uint16_t>(i), 53};
  };
  for (std::uint32_t i = 0; i < ConnTrack::kDefaultCapacity; ++i) t.Outbound(key(i), 0, true);
  EXPECT_TRUE(t.Inbound(key(0), 0));  // now the most recently used
  // One flow more than the table holds. Key 0 was just used, so key 1 is the oldest and has to go.
  t.Outbound(key(ConnTrack::kDefaultCapacity), 0, true);
  EXPECT_EQ(t.Size(), ConnTrack::kDefaultCapacity);
  EXPECT_TRUE(t.Live(key(0)));
  EXPECT_FALSE(t.Live(key(1)));
  EXPECT_TRUE(t.Live(key(ConnTrack::kDefaultCapacity)));

  auto f = Make(NodeSpec({}));
  f->Outbound(Info(UdpPacket("100.64.0.1", 5000, "100.64.0.7", 53)));
  const auto reply = UdpPacket("100.64.0.7", 53, "100.64.0.1", 5000);
  clock_.Advance(119s);
  EXPECT_EQ(f->Inbound(Info(reply)), Verdict::kAccept);  // refreshed
  clock_.Advance(119s);
  // 238 seconds after it was opened the flow is still there, because idle time counts from the
  // reply at 119 seconds.
  EXPECT_EQ(f->Tracker().Size(), 1u);
  clock_.Advance(1s);
  clock_.Advance(30s);  // a sweep comes by
  EXPECT_EQ(f->Tracker().Size(), 0u);
  EXPECT_EQ(f->Inbound(Info(reply)), Verdict::kDrop);

  // A TCP flow reset by the peer lingers 10 seconds, not 15 minutes.
  f->Outbound(Info(TcpPacket("100.64.0.1", 5000, "100.64.0.7", 80, kSyn)));
  // 0x04 is RST. The reset itself still passes, as it belongs to the flow it ends.
  EXPECT_EQ(f->Inbound(Info(TcpPacket("100.64.0.7", 80, "100.64.0.1", 5000, 0x04))), Verdict::kAccept);
  clock_.Advance(10s);
  EXPECT_EQ(f->Inbound(Info(TcpPacket("100.64.0.7", 80, "100.64.0.1", 5000, kAck))), Verdict::kDrop);
}

TEST_F(FilterTest, DropsOfLoggedAddressesAreLoggedOnceASecond) {
  auto spec = NodeSpec({});
  spec.logged = Set({"100.64.0.7/32"});
  auto f = Make(spec);
  const auto p = TcpPacket("100.64.0.7", 1, "100.64.0.1", 22, kSyn);
  f->Inbound(Info(p));
  f->Inbound(Info(p));
  // Neither address is in `logged`. Drop checks that before it asks the limiter, so such a packet
  // never uses up the line allowed for that second.
  f->Inbound(Info(TcpPacket("100.64.0.8", 1, "100.64.0.1", 22, kSyn)));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "[v1] filter: drop proto 6 100.64.0.7:1 -> 100.64.0.1:22");
  // The limiter's interval is 1,000,000,000 nanoseconds, so exactly one second later a line may be
  // written again.
  clock_.Advance(1s);
  f->Inbound(Info(p));
  EXPECT_EQ(logs_.size(), 2u);
}

}  // namespace
}  // namespace kestramar::mesh
