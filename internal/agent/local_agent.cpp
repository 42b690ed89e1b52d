// The local API over the agent: the operations it calls, and the node's
// status and preferences as the API reads and changes them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "internal/agent/entry.h"
#include "internal/agent/local.h"
#include "internal/agent/sidecar.h"
#include "internal/localapi/error.h"
#include "platform/base/encoding.h"

namespace kestramar::agent {

namespace {

// Connects the local API to an Agent: a thin adapter forwards the API's operations, and ServeLocal
// serves HTTP with a handler built over that adapter. SetPrefs checks and tidies the new
// preferences before it takes mu, then stores and saves them and, with an engine running, applies
// them. Status holds mu while it gathers one snapshot from the agent's own state, the network map,
// the engine and the optional services. Its peer list is kept between calls and rebuilt when the
// engine's shared list or the map is replaced. The helpers with Locked in their names work on
// state guarded by mu, so their callers hold it.
class agentOps final : public localOps {
 public:
  agentOps(Agent& a, const base::Clock& clock) : a_(a), clock_(clock) {}

  localapi::Status Status() override { return a_.Status(); }
  localapi::Prefs Prefs() override { return a_.Prefs(); }
  base::Status SetPrefs(localapi::Prefs p) override { return a_.SetPrefs(std::move(p)); }
  base::Task<LoginResult> Login(base::Context ctx, localapi::LoginRequest req) override {
    return a_.Login(std::move(ctx), std::move(req));
  }
  base::Task<base::Status> WaitLogin(base::Context ctx) override { return a_.WaitLogin(std::move(ctx)); }
  base::Status Up() override { return a_.Up(); }
  base::Task<base::Status> Down() override { return a_.Down(); }
  base::Task<base::Status> Logout(base::Context ctx) override { return a_.Logout(std::move(ctx)); }

  base::Task<base::Result<localapi::PingResult>> Ping(base::Context ctx, std::string target) override {
    return a_.Ping(std::move(ctx), std::move(target));
  }
  base::Result<localapi::WhoIs> WhoIs(netip::Addr addr) override { return a_.WhoIs(addr); }
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, std::string host,
                                              std::uint16_t port) override {
    return a_.Dial(std::move(ctx), std::move(network), std::move(host), port);
  }
  base::Result<localapi::ExitStatus> Internet() override { return a_.Internet(); }
  base::Result<localapi::ExitStatus> SetInternet(std::string exit) override { return a_.SetInternet(exit); }
  base::Task<base::Result<apiReply>> API(base::Context ctx, std::string path) override {
    return a_.API(std::move(ctx), std::move(path));
  }
  base::Task<base::Result<localapi::DNSQueryResult>> DNSQuery(base::Context ctx, std::string name,
                                                              std::string type) override {
    return a_.DNSQuery(std::move(ctx), std::move(name), std::move(type));
  }

  std::uint32_t OwnUID() const override { return static_cast<std::uint32_t>(::geteuid()); }
  const base::Clock& Clock() const override { return clock_; }

 private:
  // Borrowed, like the clock: a handler shares ownership of this adapter but not of the agent, so
  // it must not be used after the agent is gone.
  Agent& a_;
  const base::Clock& clock_;
};

}  // namespace

// Each call builds its own adapter, so several listeners can serve one agent; they meet in the
// agent's state under mu.
http::Handler Agent::LocalHandler() { return localHandler(std::make_shared<agentOps>(*this, *clock_)); }

// The static_cast below checks nothing at run time, so cfg.Executor has to belong to an
// io_context.
base::Status Agent::ServeLocal(base::Context ctx, std::unique_ptr<http::Listener> listener) {
  // The host program runs the agent on an io_context (agent.h).
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(cfg.Executor, boost::asio::execution::context));
  return serveLocal(io, std::move(ctx), std::move(listener), LocalHandler(), *clock_);
}

// Copies under mu, so the caller can read the result without the lock and never sees a half-made
// change.
localapi::Prefs Agent::Prefs() {
  std::lock_guard lock(mu);
  return st.Prefs;
}

// All checks run on the argument before mu is taken, so a refused value leaves st.Prefs as it was.
base::Status Agent::SetPrefs(localapi::Prefs p) {
  if (p.Operator < 0) return localapi::Fail(localapi::kBadRequest, fmt::format("invalid operator {}", p.Operator));
  if (p.AdvertiseRoutes) {
    auto& routes = *p.AdvertiseRoutes;
    for (auto& r : routes) {
      if (!r.IsValid() || r.bits() < 1 || r.addr().IsLoopback())
        return localapi::Fail(localapi::kBadRequest, fmt::format("invalid route {}", r.ToString()));
      r = r.Masked();
    }
    // unique drops equal neighbours only, so the sort has to come first.
    std::sort(routes.begin(), routes.end());
    routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  } else {
    // Set from here on: the list is present, maybe empty.
    p.AdvertiseRoutes.emplace();
  }
  std::lock_guard lock(mu);
  st.Prefs = std::move(p);
  triggerReport();
  // Saved with mu still held, so two callers cannot store their preferences in one order and save
  // them in the other.
  KM_TRY(saveLocked());
  if (eng && effective) {
    applyExitsLocked();
    applyDNSLocked();
  }
  return base::Ok();
}

// The reference is to an index that is rebuilt in place for a new map, so use it only while mu is
// held.
const peerIndex& Agent::peersByIDLocked() {
  // Held weakly, so an old map is not kept alive for its index.
  if (peersByIDOf_.lock() != nm) {
    if (nm) peersByID_.Build(nm->peers);
    else peersByID_.Build(std::vector<controlproto::Node>{});
    peersByIDOf_ = nm;
  }
  return peersByID_;
}

namespace {

// The engine's peers ordered by name, each completed with its kind, owner
// and OS from the map's index (when there is a map).
std::vector<localapi::Peer> completePeers(std::vector<dataplane::PeerStatus> peers, const peerIndex* byID) {
  // The engine's list usually comes sorted already, which one pass
  // confirms; else the entries are sorted by reference, then moved.
  std::vector<dataplane::PeerStatus*> order;
  // Equal names count as sorted and keep the engine's order, as they do under the stable sort
  // below.
  const bool sorted =
      std::is_sorted(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  if (!sorted) {
    order.reserve(peers.size());
    for (auto& e : peers) order.push_back(&e);
    // The pointers refer into peers, which must not grow or shrink until the loop below has moved
    // its entries out.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  }
  std::vector<localapi::Peer> out;
  out.reserve(peers.size());
  std::optional<peerIndex::Walk> mapPeers;
  if (byID) mapPeers.emplace(*byID);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto& e = sorted ? peers[i] : *order[i];
    localapi::Peer& p = out.emplace_back();
    p.ID = std::move(e.ID);
    p.Name = std::move(e.Name);
    p.Addresses = std::move(e.Addresses);
    p.Online = e.Online;
    p.Direct = std::move(e.CurAddr);
    p.Relay = std::move(e.Relay);
    p.LastHandshake = e.LastHandshake;
    p.RxBytes = e.RxBytes;
    p.TxBytes = e.TxBytes;
    // Looks up by p's name and id because e's strings have been moved from by now. A peer the map
    // lacks keeps its default kind, owner and OS.
    if (const peerIndex::Entry* n = mapPeers ? mapPeers->Find(p.Name, p.ID) : nullptr) {
      p.Kind = n->kind;
      p.Owner = n->owner;
      p.OS = n->os;
    }
  }
  return out;
}

}  // namespace

// A list the engine gives away is completed afresh; for a shared one the completed result is
// reused while both the list and the map are the same objects.
localapi::PeerList Agent::statusPeersLocked(dataplane::PeerStatusList listed) {
  const peerIndex* byID = nm ? &peersByIDLocked() : nullptr;
  if (!listed.shared) return completePeers(std::move(listed.own), byID);
  // The map is held weakly, so that an old one is not kept for this; a
  // map that is gone is not taken for having none.
  const bool sameMap = nm ? statusPeersMap_.lock() == nm : !statusPeersMapped_;
  if (listed.shared != statusPeersOf_ || !sameMap) {
    // Passes a copy, since completePeers moves strings out of its argument and the shared list may
    // have other readers.
    statusPeers_ = completePeers(*listed.shared, byID);
    statusPeersOf_ = std::move(listed.shared);
    statusPeersMap_ = nm;
    // Tells a result made without a map from one whose map has died, as lock() gives null for
    // both. With the flag true and nm null, the list is rebuilt and loses the old owners.
    statusPeersMapped_ = nm != nullptr;
  }
  return statusPeers_;
}

localapi::Status Agent::Status() {
  std::lock_guard lock(mu);
  localapi::Status s;
  s.State = state;
  s.Error = lastErr;
  s.Server = st.Server;
  s.Device = st.Device;
  s.SharedNode = st.SharedNode;
  if (login) s.Login = *login;
  s.Prefs = st.Prefs;
  if (localapi::ExitStatus exit = exitStatusLocked(); !exit.Nodes.empty() || !exit.Selected.empty()) {
    s.Exit = std::move(exit);
  }
  if (nm) {
    s.Org = nm->org;
    s.DeviceState = nm->status.state;
    if (nm->status.keyExpiry) {
      s.KeyExpiry = *nm->status.keyExpiry;
      // Only an active device turns into key_expired; one in pending_approval keeps that state
      // even when its key's time is past.
      if (s.DeviceState == "active" && *nm->status.keyExpiry < clock_->Now()) s.DeviceState = "key_expired";
    }
    s.Addresses = nm->self.addresses;
    s.Resources = nm->resources;
  }
  if (eng) {
    s.Interface = eng->TUNName();
    const dataplane::LiveState live = eng->Live();
    s.HomeRelay = live.homeRelay;
    for (const auto& e : live.endpoints) s.Endpoints.push_back(e.ToString());
    s.Peers = statusPeersLocked(eng->StatusList());
  }
  if (st.TrustedCA) s.TrustedCA = st.TrustedCA->name;
  s.Stacks = stackStatusLocked();
  if (entry) {
    // Taken while mu is held, so code that needs both locks must take them in this order or risk a
    // deadlock.
    std::lock_guard routes(entry->mu);
    for (const auto& [name, _] : entry->routes) s.Entry.push_back(name);
  }
  if (relay) {
    localapi::RelayStatus r;
    r.RegionID = static_cast<int>(relay->svc.regionId);
    r.HostName = relay->svc.hostName;
    r.RelayAddr = relay->relay->RelayAddr();
    if (r.RelayAddr.empty()) r.RelayAddr = "embedded";  // served on the server's HTTPS port
    r.STUNAddr = relay->relay->STUNAddr();
    r.CertSHA256 = relay->relay->CertSHA256();
    r.Admitted = relayKeysLocked();
    s.Relay = std::move(r);
  }
  if (sidecar) s.Sidecar = sidecar->domains();
  s.SSH = ssh != nullptr;
  s.WireGuard = wireGuardStatusLocked();
  return s;
}

}  // namespace kestramar::agent
