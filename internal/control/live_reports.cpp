// A node's live state: POST "/report", and storeLive, which the map routes
// share: the database row first, then a patch of the worker's snapshot.

#include <optional>
#include <utility>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/load_values.h"
#include "internal/control/server.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/relay_pin.h"
#include "internal/core/core.h"
#include "internal/core/device_live.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/offload.h"

namespace kestramar::control {

namespace {
// Whether the device holds these values in the snapshot already.
bool liveHeld(const policy::Device& d, const controlproto::DiscoKey& disco,
              const std::vector<netip::AddrPort>& endpoints, std::int64_t home_relay) {
  return d.DiscoKey == disco && d.Endpoints == endpoints && d.HomeRelay == home_relay;
}
// Whether the device holds the host information that a patch would set.
bool hostHeld(const policy::Device& d, const controlproto::Hostinfo& host) {
  return d.Capabilities == host.capabilities && d.RelayCert == host.relayCert && d.OS == host.os &&
         d.OSVersion == host.osVersion && d.AgentVersion == host.agentVersion && host.posture &&
         d.Posture == *host.posture && d.Collisions == host.collisions;
}

// Whether the worker's published snapshot holds these live values of the
// device, and its host information when `host` is given.
bool snapshotHolds(orgMap* worker, const std::string& device_id, const controlproto::DiscoKey& disco,
                   const std::vector<netip::AddrPort>& endpoints, std::int64_t home_relay,
                   const controlproto::Hostinfo* host = nullptr) {
  if (!worker) return false;
  const policy::Snapshot snap = worker->snapshot();
  const policy::Device* d = snap ? snap->FindDevice(device_id) : nullptr;
  return d && liveHeld(*d, disco, endpoints, home_relay) && (!host || hostHeld(*d, *host));
}
}  // namespace

std::optional<base::TimePoint> ControlServer::storedLastSeen(const base::Context& c, const std::string& org_id,
                                                            const std::string& device_id) {
  auto row = st.Org(org_id).GetDevice(c, device_id);
  if (row) return optTime(row->LastSeenAt);
  // A device deleted meanwhile leaves nothing to patch. After another
  // failure the snapshot keeps its older time until the next load brings
  // the row's.
  if (!row.error().Is(db::kNoRows))
    log.Warn("read last-seen", {{"org", org_id}, {"device", device_id}, {"err", row.error()}});
  return std::nullopt;
}

bool ControlServer::reportHeld(const base::Context& c, const controlproto::Report& req) {
  if (!req.stack.empty() || req.hostinfo || req.containers || req.wireguard) return false;
  connDevice* conn = connDeviceOf(c);
  auto known = conn ? conn->Known(true) : std::nullopt;
  // A device gone from the snapshot fails the check: the full path looks
  // the machine up again and remembers what it finds.
  return known && snapshotHolds(orgIfLoaded(known->second).get(), known->first, req.discoKey, req.endpoints,
                                req.homeRelay);
}

base::Status ControlServer::storeLive(const base::Context& c, const std::string& org_id,
                                      const std::string& device_id, const controlproto::Hostinfo* hostinfo,
                                      std::int64_t home_relay, const controlproto::DiscoKey& disco,
                                      const std::vector<netip::AddrPort>& endpoints, bool verify,
                                      const sqlcgen::GetDeviceByMachineKeyRow* read) {
  // The relay pin goes into every node's relay map: one that is not a pin
  // is kept as none (the node then offers no region), the rest of the
  // report stands.
  std::optional<controlproto::Hostinfo> checked;
  if (hostinfo) {
    std::optional<std::string> pin = controlproto::RelayPinOf(hostinfo->relayCert);
    if (!pin) log.Warn("ignored a malformed relay pin", {{"org", org_id}, {"device", device_id}});
    if (pin != hostinfo->relayCert) {
      checked = *hostinfo;
      checked->relayCert = pin.value_or("");
      hostinfo = &*checked;
    }
  }
  std::shared_ptr<orgMap> worker = orgIfLoaded(org_id);
  // A report that repeats what the snapshot holds costs nothing. Map
  // requests (verify) always compare with the row instead: the snapshot
  // may not have been loaded from it yet.
  if (!verify && !hostinfo && snapshotHolds(worker.get(), device_id, disco, endpoints, home_relay))
    return base::Ok();
  core::DeviceLive live;
  if (hostinfo) live.Hostinfo = *hostinfo;
  live.DiscoKey = disco.String();
  live.Endpoints = endpoints;
  live.HomeRelay = home_relay;
  bool write = true;
  if (verify) {
    // A failed comparison writes: the write is the safe side.
    auto stored = svc.DeviceLiveStored(c, org_id, device_id, live, read);
    write = !stored || !*stored;
  }
  // The last-seen time written, which the row now holds, so that a later
  // load of the row finds the device as the patch leaves it.
  std::optional<base::TimePoint> seen_at;
  if (write) {
    std::int64_t written = 0;
    KM_TRY(svc.UpdateDeviceLive(c, org_id, device_id, live, &written));
    if (worker) worker->seen(device_id, now());
    seen_at = base::FromUnixMillis(written);
  }
  // The patch owns its values: it runs later, on the worker's copy. It
  // sets the last-seen time the row now holds, so that a later load of
  // the row finds the device as the patch left it.
  std::optional<controlproto::Hostinfo> host = std::move(live.Hostinfo);
  if (host && !host->posture) host->posture.emplace();
  // Neither the row nor the snapshot would change: no batch for the worker
  // (a thousand agents reconnecting would each queue one).
  if (!write &&
      snapshotHolds(worker.get(), device_id, disco, live.Endpoints, home_relay, host ? &*host : nullptr)) {
    if (hostinfo) admit.dirty();
    return base::Ok();
  }
  patchFunc patch = [device_id, disco, home_relay, seen_at, host = std::move(host),
                     eps = std::move(live.Endpoints)](policy::OrgState& s) {
    s.PatchDevice(device_id, [&](policy::Device& d) {
      d.DiscoKey = disco;
      d.Endpoints = eps;
      d.HomeRelay = static_cast<int>(home_relay);
      if (seen_at) d.LastSeen = *seen_at;
      if (!host) return;
      d.Capabilities = host->capabilities;
      d.RelayCert = host->relayCert;
      d.OS = host->os;
      d.OSVersion = host->osVersion;
      d.AgentVersion = host->agentVersion;
      d.Posture = *host->posture;
      d.Collisions = host->collisions;
    });
  };
  // Host information written to the row may change what OIDC sessions
  // allow: such a change is not live, so the worker re-checks them.
  enqueue(org_id, changeDevice, device_id, std::move(patch), !(hostinfo && write));
  if (hostinfo) admit.dirty();
  return base::Ok();
}

http::Task<void> ControlServer::handleReport(http::ResponseWriter& w, http::Request& r) {
  controlproto::Report req;
  if (auto read = co_await readJSON(r, req); !read) {
    writeErr(w, log, read.error());
    co_return;
  }
  const base::Context& c = r.Context();
  // An unchanged report of a device this connection reported for before
  // needs neither the database nor the pool.
  if (reportHeld(c, req)) {
    w.WriteHeader(204);
    co_return;
  }
  auto done = co_await base::Offload(pool(), [&]() -> base::Status {
    if (!req.stack.empty()) {
      // A stack reports its own keys and endpoints only.
      KM_ASSIGN_OR_RETURN(stackRef ref, stackOfRequest(c, req.stack, controlproto::NodeKey{}));
      return storeLive(c, ref.orgID, ref.deviceID, nullptr, req.homeRelay, req.discoKey, req.endpoints, true);
    }
    KM_ASSIGN_OR_RETURN(auto gw, gatewayOf(c));
    if (gw) {
      // Whatever its status: a disabled gateway still tells its version.
      if (!req.hostinfo) return base::Ok();
      auto key = controlproto::NodeKey::Parse(gw->PublicKey);
      KM_TRY(svc.UpdateSharedGatewayLive(c, gw->ID, key ? *key : controlproto::NodeKey{}, *req.hostinfo));
      return base::Ok();
    }
    KM_ASSIGN_OR_RETURN(auto dev, deviceFor(c, peerMachine(c)));
    if (connDevice* conn = connDeviceOf(c)) conn->Remember(dev.ID, dev.OrgID, true);
    KM_TRY(storeLive(c, dev.OrgID, dev.ID, req.hostinfo ? &*req.hostinfo : nullptr, req.homeRelay,
                     req.discoKey, req.endpoints, false));
    if (req.containers) svc.SetContainers(dev.OrgID, dev.ID, *req.containers);
    if (req.wireguard) svc.SetWireGuardLeg(dev.OrgID, dev.ID, *req.wireguard);
    return base::Ok();
  });
  if (!done) {
    writeErr(w, log, done.error());
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace kestramar::control
