// Live device state reported by agents.

#include "internal/core/device_live.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/controlproto/json.h"
#include "internal/core/core.h"
#include "internal/core/helpers.h"
#include "internal/core/routes.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

liveTexts liveTexts::Of(const DeviceLive& live) {
  liveTexts t;
  std::vector<std::string> endpoints;
  endpoints.reserve(live.Endpoints.size());
  // A zero value is no endpoint: it is left out rather than stored as text.
  for (const auto& e : live.Endpoints) {
    if (e.IsValid()) endpoints.push_back(e.ToString());
  }
  t.Endpoints = jsonStr(endpoints);
  if (!live.Hostinfo) return t;
  const auto& h = *live.Hostinfo;
  t.Capabilities = jsonStr(h.capabilities);
  t.Posture = h.posture ? controlproto::ToJSON(*h.posture) : "{}";
  std::vector<std::string> collisions;
  collisions.reserve(h.collisions.size());
  for (const auto& c : h.collisions) {
    if (c.IsValid()) collisions.push_back(c.ToString());
  }
  t.Collisions = jsonStr(collisions);
  return t;
}

Result<bool> Service::DeviceLiveStored(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                                       const DeviceLive& live, const sqlcgen::GetDeviceByMachineKeyRow* read) {
  auto q = Store.Org(org_id);
  const liveTexts texts = liveTexts::Of(live);
  if (read != nullptr && read->OrgID == org_id && read->ID == device_id) {
    if (!liveStored(*read, live, texts)) return false;
    if (!live.Hostinfo) return true;
    KM_ASSIGN_OR_RETURN(const auto changes,
                        advertisedRouteChangesOf(ctx, q, read->Kind, read->ID, live.Hostinfo->routes));
    return changes.Empty();
  }
  KM_ASSIGN_OR_RETURN(auto device, q.GetDevice(ctx, device_id));
  if (!liveStored(device, live, texts)) return false;
  if (!live.Hostinfo) return true;
  KM_ASSIGN_OR_RETURN(const auto changes, advertisedRouteChanges(ctx, q, std::move(device), live.Hostinfo->routes));
  return changes.Empty();
}

Status Service::UpdateDeviceLive(const base::Context& ctx, std::string_view org_id, std::string_view device_id,
                                 const DeviceLive& live, std::int64_t* last_seen_at) {
  const liveTexts texts = liveTexts::Of(live);
  const std::string id(device_id);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    if (last_seen_at != nullptr) *last_seen_at = now;
    if (live.Hostinfo) {
      const auto& h = *live.Hostinfo;
      KM_TRY(q.UpdateDeviceHostinfo(ctx, {.Hostname = h.hostname, .OS = h.os, .OSVersion = h.osVersion,
                                          .AgentVersion = h.agentVersion, .HostCapabilities = texts.Capabilities,
                                          .DiscoKey = live.DiscoKey, .RelayCert = h.relayCert, .LastSeenAt = now,
                                          .OrgID = "", .ID = id}));
      KM_TRY(q.UpdateDevicePosture(ctx, {.Posture = texts.Posture, .PostureAt = now, .OrgID = "", .ID = id}));
      KM_ASSIGN_OR_RETURN(const bool changed, syncAdvertisedRoutes(ctx, tx, org_id, id, h.routes));
      static_cast<void>(changed);  // the sync queues its own event
      KM_TRY(q.SetDeviceCollisions(ctx, {.LocalCollisions = texts.Collisions, .OrgID = "", .ID = id}));
    }
    return q.UpdateDeviceEndpoints(
        ctx, {.Endpoints = texts.Endpoints, .HomeRelay = live.HomeRelay, .LastSeenAt = now, .OrgID = "", .ID = id});
  });
}

Status Service::TouchDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id) {
  const std::string id(device_id);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    return tx.Org(org_id).TouchDevice(ctx, {.LastSeenAt = tx.NowMillis(), .OrgID = "", .ID = id});
  });
}

}  // namespace kestramar::core
