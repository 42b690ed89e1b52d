// The node's live endpoints and home region as the mesh engine and the
// traversal socket report them, pings of peers, and the peer list.

#include "internal/dataplane/status.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "internal/dataplane/engine_impl.h"
#include "platform/base/wakeup.h"
#include "platform/http/runtime.h"

namespace kestramar::dataplane {

// Turns the mesh engine's reports into what callers see. Endpoint and home region reports update
// liveEps and liveHome under liveMu, and OnLive is called only when the reported value differs
// from the stored one; Live reads the same pair. Status joins the current map's peers with the
// engine's snapshot by node key, and StatusList puts the result in a shared list. Ping finds its
// peer in the current map and waits on a reply it shares with the engine's callback. Endpoints are
// sorted first because std::unique drops only neighbouring duplicates.
std::vector<netip::AddrPort> liveEndpoints(std::vector<netip::AddrPort> endpoints) {
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  return endpoints;
}

bool peerStatusBefore(const PeerStatus& a, const PeerStatus& b) { return a.Name < b.Name; }

// A failed report returns early and leaves the stored endpoints as they were. Both sides of the
// comparison went through liveEndpoints, so the same set in another order is no change.
void engine::onStatus(const base::Result<std::vector<netip::AddrPort>>& endpoints) {
  if (!endpoints) return;
  std::vector<netip::AddrPort> eps = liveEndpoints(*endpoints);
  bool changed;
  int home;
  {
    std::lock_guard lock(liveMu);
    changed = eps != liveEps;
    liveEps = eps;
    home = liveHome;
  }
  // Outside the lock, so that OnLive may ask for Live.
  if (changed && opts.OnLive) opts.OnLive(eps, home);
}

void engine::onNetInfo(const mesh::NetInfo& ni) {
  std::vector<netip::AddrPort> eps;
  int old;
  {
    std::lock_guard lock(liveMu);
    // Storing the new region and taking the old one under one lock lets two reports of the same
    // region yield one change.
    old = std::exchange(liveHome, ni.preferred_region);
    eps = liveEps;
  }
  if (old != ni.preferred_region && opts.OnLive) opts.OnLive(eps, ni.preferred_region);
}

LiveState engine::Live() const {
  std::lock_guard lock(liveMu);
  return LiveState{liveEps, liveHome};
}

std::vector<PeerStatus> engine::Status() const {
  const auto s = current();
  if (s->peerList.empty() || !eng) return {};
  const mesh::EngineStatus es = eng->Status();
  // The values point into es.peers, so es has to outlive this map. If a key repeats, emplace keeps
  // the first entry.
  std::unordered_map<mesh::Key, const mesh::EnginePeerStatus*, mesh::KeyHash> live;
  for (const auto& ps : es.peers) live.emplace(ps.node_key, &ps);
  std::vector<PeerStatus> out;
  out.reserve(s->peerList.size());
  s->ForEachListed([&](const peer& known) {
    const auto& dev = *known.dev;
    PeerStatus p;
    p.ID = dev.id;
    p.Name = dev.name;
    p.Addresses = dev.addresses;
    p.Online = dev.online;
    if (auto l = live.find(known.node.node_key); l != live.end()) {
      const mesh::EnginePeerStatus& ps = *l->second;
      p.CurAddr = ps.path.direct;
      // Region 0 leaves Relay empty; region 7 gives "7".
      if (ps.path.relay_region) p.Relay = std::to_string(ps.path.relay_region);
      p.LastHandshake = ps.last_handshake;
      p.RxBytes = static_cast<std::int64_t>(ps.rx_bytes);
      p.TxBytes = static_cast<std::int64_t>(ps.tx_bytes);
    }
    out.push_back(std::move(p));
  });
  std::sort(out.begin(), out.end(), peerStatusBefore);
  return out;
}

PeerStatusList engine::StatusList() const {
  std::vector<PeerStatus> now = Status();
  std::lock_guard lock(statusMu);
  // An equal list keeps the old pointer, so callers can compare pointers to see a change. A
  // differing one gets a new vector, and lists already handed out stay as they are.
  if (!lastStatus || *lastStatus != now) lastStatus = std::make_shared<const std::vector<PeerStatus>>(std::move(now));
  return PeerStatusList{lastStatus, {}};
}

namespace {

// Where the disco ping's answer waits for Ping: room for one answer; a
// later one, or one that comes after Ping gave up, is dropped.
struct pingReply {
  explicit pingReply(boost::asio::any_io_executor ex) : ready(std::move(ex)) {}
  std::mutex mu;
  std::optional<base::Result<mesh::EnginePingResult>> got;
  base::Wakeup ready;
};

}  // namespace

base::Task<base::Result<PingResult>> engine::Ping(base::Context ctx, netip::Addr addr) {
  const auto s = current();
  // Matches only addresses a peer holds itself; one that merely lies inside a peer's route fails
  // here, before any ping is sent.
  const auto found = s->PeerWithAddress(addr);
  if (!found) co_return base::Fail(fmt::format("no peer has address {}", addr.ToString()));
  std::string name;
  if (const peer* p = s->Peer(*found)) name = p->dev->name;
  if (!eng) co_return base::Fail("engine closed");

  // The TSMP ping opens the path through the WireGuard session; only the
  // disco ping's answer is reported.
  eng->Ping(addr, mesh::EnginePing::kTSMP, 0, [](base::Result<mesh::EnginePingResult>) {});
  // Shared with the callback, which may still run after a cancelled Ping has returned.
  auto reply = std::make_shared<pingReply>(runtime->io().get_executor());
  eng->Ping(addr, mesh::EnginePing::kDisco, 0, [reply](base::Result<mesh::EnginePingResult> r) {
    {
      std::lock_guard lock(reply->mu);
      if (reply->got) return;
      reply->got = std::move(r);
    }
    reply->ready.Notify();
  });
  base::Status waited = co_await reply->ready.Wait(ctx);
  if (!waited) co_return base::Fail(waited.error());

  base::Result<mesh::EnginePingResult> got = base::Fail("no answer");
  {
    std::lock_guard lock(reply->mu);
    // The callback fills got before it notifies, so got holds a value once the wait has succeeded.
    got = std::move(*reply->got);
  }
  if (!got) co_return base::Fail(got.error().message());
  PingResult out;
  out.Peer = std::move(name);
  out.IP = addr;
  out.Endpoint = got->endpoint;
  out.Relay = got->relay_region;
  out.Latency = got->latency;
  co_return out;
}

}  // namespace kestramar::dataplane
