#pragma once
// The path choice of one peer: which addresses to probe and when, and
// which direct path, if any, its datagrams take. Pure state on the times
// it is given, so that it runs alone in virtual time; the traversal socket
// does the sending.
//
// A peer is active while WireGuard traffic moved in the last 45 s. Active
// with a trusted path (a Reply on it in the last 5 s): a Probe on that path
// every 2 s. Active without: every 5 s a Probe to every candidate, one
// through the relay, and a Reach of our endpoints. The best path has the
// lowest Reply latency; it is left only when no longer trusted or when
// another is 20 % faster.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct PathTimings {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(2);
  std::chrono::nanoseconds trust = std::chrono::seconds(5);
  std::chrono::nanoseconds reprobe = std::chrono::seconds(5);
  std::chrono::nanoseconds active = std::chrono::seconds(45);
  // A challenger must take at most this share of the current latency.
  double switch_factor = 0.8;
  std::size_t max_candidates = 16;
};

enum class CandidateSource : std::uint8_t {
  kNetmap,     // from the network map
  kReach,      // the peer asked us to probe it there
  kProbe,      // the source of one of its Probes
  kWireGuard,  // the source of datagrams WireGuard authenticated
};

struct Candidate {
  netip::AddrPort endpoint;
  CandidateSource source = CandidateSource::kNetmap;
  base::TimePoint learned{};
  base::TimePoint last_reply{};  // epoch: never
  std::chrono::nanoseconds latency{0};
};

class PeerPath {
 public:
  explicit PeerPath(const PathTimings* timings) : t_(timings) {}

  // Replaces the candidates from the network map; learned ones stay.
  void SetNetmapEndpoints(std::span<const netip::AddrPort> endpoints);
  // Adds a learned candidate (an existing one is refreshed); when full, the
  // longest-known learned one makes room, never one of the map's.
  void Learn(const netip::AddrPort& endpoint, CandidateSource source, base::TimePoint now);

  void NoteTraffic(base::TimePoint now) { last_traffic_ = now; }
  bool Active(base::TimePoint now) const {
    return last_traffic_ != base::TimePoint{} && now - last_traffic_ < t_->active;
  }

  // A Reply on `from` with the round trip it took.
  void OnReply(const netip::AddrPort& from, std::chrono::nanoseconds latency, base::TimePoint now);
  // Trust is dropped and every candidate probed again at the next Tick.
  void OnNetworkChange();

  struct Plan {
    std::array<netip::AddrPort, 16> probes{};
    std::size_t count = 0;
    bool via_relay = false;  // a Probe through the relay
    bool reach = false;      // a Reach of our endpoints through the relay
    bool Empty() const { return count == 0 && !via_relay && !reach; }
  };
  // What to send at `now`; counts it as sent.
  Plan Tick(base::TimePoint now);
  // When Tick has something to do next (for an active peer).
  base::TimePoint NextDue(base::TimePoint now) const;

  // The best path while it is trusted.
  std::optional<netip::AddrPort> Trusted(base::TimePoint now) const;
  std::optional<std::chrono::nanoseconds> LastLatency() const;
  std::span<const Candidate> Candidates() const { return candidates_; }

 private:
  Candidate* Find(const netip::AddrPort& ep);
  const Candidate* Find(const netip::AddrPort& ep) const;
  bool IsTrusted(const Candidate& c, base::TimePoint now) const {
    return c.last_reply != base::TimePoint{} && now - c.last_reply < t_->trust;
  }

  const PathTimings* t_;
  std::vector<Candidate> candidates_;
  netip::AddrPort best_;
  base::TimePoint last_traffic_{};
  base::TimePoint last_heartbeat_{};
  base::TimePoint last_full_{};
  bool full_due_ = true;
};

}  // namespace kestramar::mesh
