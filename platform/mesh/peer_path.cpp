/*
 * Decides which of a peer's addresses to probe and which one carries its datagrams. Addresses
 * enter through SetNetmapEndpoints and Learn, replies in OnReply pick the best of them, and Tick
 * turns that state into a plan of what to send. best_ holds an endpoint, not a pointer, because
 * candidates_ is rebuilt and reallocated. Trust is worked out from last_reply whenever it is asked
 * for, so it lapses without a timer. Nothing here locks, so calls on one object must not overlap.
 */
#include "platform/mesh/peer_path.h"

#include <algorithm>

namespace kestramar::mesh {

Candidate* PeerPath::Find(const netip::AddrPort& ep) {
  for (auto& c : candidates_)
    if (c.endpoint == ep) return &c;
  return nullptr;
}
const Candidate* PeerPath::Find(const netip::AddrPort& ep) const {
  for (const auto& c : candidates_)
    if (c.endpoint == ep) return &c;
  return nullptr;
}

void PeerPath::SetNetmapEndpoints(std::span<const netip::AddrPort> endpoints) {
  std::vector<Candidate> next;
  for (const auto& ep : endpoints) {
    if (next.size() >= t_->max_candidates) break;
    if (!ep.IsValid() || std::any_of(next.begin(), next.end(), [&](const Candidate& c) { return c.endpoint == ep; }))
      continue;
    Candidate c;
    // Keeps last_reply and latency, so a map update does not cost a working path its trust. A
    // learned address that the map now lists becomes a map one, which Learn will not evict.
    if (const Candidate* old = Find(ep)) c = *old;
    c.endpoint = ep;
    c.source = CandidateSource::kNetmap;
    next.push_back(c);
  }
  // Learned candidates follow, the most recently learned kept first.
  std::vector<Candidate> learned;
  for (const auto& c : candidates_)
    if (c.source != CandidateSource::kNetmap &&
        std::none_of(next.begin(), next.end(), [&](const Candidate& n) { return n.endpoint == c.endpoint; }))
      learned.push_back(c);
  // With room for 16 and 14 from the map, the two newest of five learned ones stay.
  std::sort(learned.begin(), learned.end(), [](const Candidate& a, const Candidate& b) { return a.learned > b.learned; });
  for (auto& c : learned) {
    if (next.size() >= t_->max_candidates) break;
    next.push_back(c);
  }
  candidates_ = std::move(next);
  if (best_.IsValid() && !Find(best_)) best_ = {};
}

void PeerPath::Learn(const netip::AddrPort& ep, CandidateSource source, base::TimePoint now) {
  if (!ep.IsValid()) return;
  if (Candidate* c = Find(ep)) {
    if (c->source != CandidateSource::kNetmap) c->learned = now;
    return;
  }
  if (candidates_.size() >= t_->max_candidates) {
    auto oldest = candidates_.end();
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
      // Neither a map address nor the best path is given up; if nothing else is left, the new
      // address is dropped.
      if (it->source == CandidateSource::kNetmap || it->endpoint == best_) continue;
      if (oldest == candidates_.end() || it->learned < oldest->learned) oldest = it;
    }
    if (oldest == candidates_.end()) return;
    candidates_.erase(oldest);
  }
  Candidate c;
  c.endpoint = ep;
  c.source = source;
  c.learned = now;
  candidates_.push_back(c);
}

void PeerPath::OnReply(const netip::AddrPort& from, std::chrono::nanoseconds latency, base::TimePoint now) {
  Candidate* c = Find(from);
  if (!c) {
    Learn(from, CandidateSource::kProbe, now);
    // Looked up again, as Learn may have refused the address.
    c = Find(from);
    if (!c) return;
  }
  c->last_reply = now;
  c->latency = latency;
  const Candidate* cur = best_.IsValid() ? Find(best_) : nullptr;
  if (!cur || !IsTrusted(*cur, now)) {
    // Take the fastest trusted one.
    const Candidate* pick = nullptr;
    for (const auto& k : candidates_)
      if (IsTrusted(k, now) && (!pick || k.latency < pick->latency)) pick = &k;
    best_ = pick ? pick->endpoint : netip::AddrPort{};
    return;
  }
  // With 50 ms on the current path, a reply at 39 ms switches and one at 41 ms does not, so
  // similar paths do not alternate.
  if (c != cur && static_cast<double>(c->latency.count()) <= t_->switch_factor * static_cast<double>(cur->latency.count()))
    best_ = c->endpoint;
}

void PeerPath::OnNetworkChange() {
  for (auto& c : candidates_) c.last_reply = {};
  best_ = {};
  full_due_ = true;
}

PeerPath::Plan PeerPath::Tick(base::TimePoint now) {
  Plan plan;
  if (!Active(now)) return plan;
  if (auto best = Trusted(now)) {
    if (last_heartbeat_ == base::TimePoint{} || now - last_heartbeat_ >= t_->heartbeat) {
      plan.probes[plan.count++] = *best;
      last_heartbeat_ = now;
    }
    return plan;
  }
  if (full_due_ || last_full_ == base::TimePoint{} || now - last_full_ >= t_->reprobe) {
    for (const auto& c : candidates_) {
      if (plan.count == plan.probes.size()) break;
      plan.probes[plan.count++] = c.endpoint;
    }
    // Set even with no candidates, so a peer without a known address is still tried through the
    // relay.
    plan.via_relay = true;
    plan.reach = true;
    last_full_ = now;
    full_due_ = false;
  }
  return plan;
}

base::TimePoint PeerPath::NextDue(base::TimePoint now) const {
  if (Trusted(now)) {
    // Not null, since Trusted found the same entry. A heartbeat sent at 10 s and a last reply at 6
    // s give 11 s, when trust lapses, not 12 s.
    const Candidate* c = Find(best_);
    // The next heartbeat, or the moment trust lapses, whichever is first.
    return std::min(last_heartbeat_ + t_->heartbeat, c->last_reply + t_->trust);
  }
  if (full_due_ || last_full_ == base::TimePoint{}) return now;
  return last_full_ + t_->reprobe;
}

std::optional<netip::AddrPort> PeerPath::Trusted(base::TimePoint now) const {
  if (!best_.IsValid()) return std::nullopt;
  const Candidate* c = Find(best_);
  if (!c || !IsTrusted(*c, now)) return std::nullopt;
  return best_;
}

std::optional<std::chrono::nanoseconds> PeerPath::LastLatency() const {
  std::optional<std::chrono::nanoseconds> lat;
  base::TimePoint last{};
  // Starting from the epoch skips candidates that never replied. Trust is not checked, so the
  // latency may be old.
  for (const auto& c : candidates_)
    if (c.last_reply > last) last = c.last_reply, lat = c.latency;
  return lat;
}

}  // namespace kestramar::mesh
