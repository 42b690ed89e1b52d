#pragma once
// The stateful packet filter over packets that arrive from peers.
//
// A filter is built whole from a FilterSpec and replaced whole. It accepts
// an arriving packet, in this order:
//   - never when the destination is not one of the local destinations;
//   - when it belongs to a tracked flow (one this node opened, or one a
//     peer opened that a match admitted);
//   - an IPv4 fragment past the first, or any IPv6 packet with a fragment
//     header, only when some match admits every port of its protocol for
//     its source and destination (its ports cannot be trusted);
//   - when a match lists its protocol, holds its source, and has a
//     destination prefix holding its destination with, for TCP, UDP and
//     SCTP, its destination port in range (other protocols match by
//     address alone);
//   - an ICMP error quoting a tracked flow, or an echo reply to a tracked
//     echo request;
// and drops everything else. A drop to or from a logged address is logged
// ("[v1] filter: drop ..."), at most one line a second.
//
// Matches are indexed by destination prefix (longest match: every
// destination holding an address lies on that prefix's chain), then by
// protocol, so the cost of a packet does not grow with unrelated rules.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mesh/conntrack.h"
#include "platform/mesh/inspect.h"
#include "platform/mesh/log.h"
#include "platform/mesh/metrics.h"
#include "platform/netip/ip_set.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"

namespace kestramar::mesh {

struct PortRange {
  netip::Prefix net;
  std::uint16_t first = 0, last = 65535;
};

struct FilterMatch {
  std::vector<std::uint8_t> protos;
  std::vector<netip::Prefix> srcs;
  std::vector<PortRange> dsts;
};

struct FilterSpec {
  std::vector<FilterMatch> matches;
  netip::IPSet local;   // the destinations this node serves
  netip::IPSet logged;  // drops touching these are logged
};

class Filter {
 public:
  enum class Verdict { kAccept, kDrop };

  // The filter of `spec`. With a `running` filter the new one takes over
  // its tracked flows, and cuts at once those a peer opened that `spec` no
  // longer admits; without, it starts an empty table (whose evictions
  // `metrics` counts). `log` and `metrics` may be empty.
  static std::shared_ptr<Filter> Make(FilterSpec spec, const Filter* running, const base::Clock& clock,
                                      LogFunc log = {}, Metrics* metrics = nullptr);
  // A filter that drops every arriving packet (no matches, nothing local).
  static std::shared_ptr<Filter> DropAll(const base::Clock& clock);

  Verdict Inbound(const PacketInfo& p);
  // Tracks a packet this node sends.
  void Outbound(const PacketInfo& p);

  // Whether some match admits a packet of `proto` from `src` to `dst`:`port`
  // (`all_ports`: whatever its port; for a fragment that carries none).
  bool Admits(std::uint8_t proto, const netip::Addr& src, const netip::Addr& dst, std::uint16_t port,
              bool all_ports) const;

  ConnTrack& Tracker() const { return *track_; }
  const FilterSpec& Spec() const { return spec_; }

  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

 private:
  struct Candidate {
    std::uint32_t match;  // the group of matches, an index of sources_
    std::uint16_t first, last;
  };
  // The candidates of one destination prefix, by protocol slot.
  using Node = std::vector<std::vector<Candidate>>;

  Filter(FilterSpec spec, std::shared_ptr<ConnTrack> track, const base::Clock& clock, LogFunc log);
  void Compile();
  Verdict Drop(const PacketInfo& p);

  FilterSpec spec_;
  std::shared_ptr<ConnTrack> track_;
  const base::Clock& clock_;
  LogFunc log_;
  std::array<std::uint8_t, 256> slot_of_proto_{};
  // The sources of each group of matches with the same protocols,
  // destinations and ports.
  std::vector<netip::IPSet> sources_;
  netip::PrefixTable<std::uint32_t> by_dst_;
  std::vector<Node> nodes_;
  LogLimiter drop_log_{1'000'000'000};
};

}  // namespace kestramar::mesh
