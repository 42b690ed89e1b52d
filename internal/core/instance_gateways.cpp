// Instance gateways: validation of a superadmin's input, the views of
// superadmins and organisations, and the create, update and delete writes.

#include "internal/core/instance_gateways.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/org_nodes.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/wireguard_lookup.h"
#include "internal/events/events.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

constexpr std::string_view kGatewayKind = "gateway";
constexpr std::string_view kTargetSharedGateway = "shared_gateway";

// One label of a region code: 1 to 63 of a-z, 0-9 and "-", no "-" at
// either end.
bool regionLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// One or more dot-separated labels.
bool validRegionCode(std::string_view code) {
  for (;;) {
    const auto dot = code.find('.');
    if (!regionLabel(code.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    code.remove_prefix(dot + 1);
  }
}

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// The audit details of a gateway write, from the validated input.
audit::Details gatewayDetails(const SharedGatewayInput& in) {
  audit::Value::List orgs;
  for (const auto& id : in.OrgIDs) orgs.emplace_back(id);
  audit::Details d{{"name", in.Name},       {"hostname", in.Hostname}, {"relay", in.Relay},
                   {"entry", in.Entry},     {"exit", in.Exit},         {"all_orgs", in.AllOrgs},
                   {"orgs", std::move(orgs)}};
  if (in.WireGuard) d.emplace("wireguard", *in.WireGuard);
  if (in.WireGuardPort) d.emplace("wireguard_port", *in.WireGuardPort);
  if (in.WireGuardMaxDevices) d.emplace("wireguard_max_devices", *in.WireGuardMaxDevices);
  return d;
}

}  // namespace

base::Status SharedGatewayInput::validate() {
  Name = std::string(unicode::TrimSpace(Name));
  RegionCode = unicode::ToLower(unicode::TrimSpace(RegionCode));
  if (Name.empty()) return base::Fail(ErrBadRequest("invalid_name", "name", "name is required"));
  if (!Relay && !Entry && !Exit && !WireGuard.value_or(false)) {
    return base::Fail(ErrBadRequest("no_role", "relay", "turn on at least one role"));
  }
  KM_ASSIGN_OR_RETURN(Hostname, validHost("hostname", Hostname));
  if (Entry && netip::Addr::Parse(Hostname)) {
    return base::Fail(ErrBadRequest("invalid_hostname", "hostname",
                                    "an entry needs a host name: external domains point at it with a CNAME"));
  }
  for (const auto& a : PublicAddresses) {
    if (!netip::Addr::Parse(a)) {
      return base::Fail(ErrBadRequest("invalid_ip", "publicAddresses", "{} is not an IP address", base::Quote(a)));
    }
  }
  if (Relay && !validRegionCode(RegionCode)) {
    return base::Fail(ErrBadRequest("invalid_region_code", "regionCode", "use lowercase letters, digits and dashes"));
  }
  if (RelayPort == 0) RelayPort = kDefaultRelayPort;
  if (STUNPort == 0) STUNPort = kDefaultSTUNPort;
  const auto bad_port = [](std::string_view field) {
    return base::Fail(ErrBadRequest("invalid_port", field, "port must be between 1 and 65535"));
  };
  if (!validPort(RelayPort)) return bad_port("relayPort");
  if (!validPort(STUNPort)) return bad_port("stunPort");
  if (WireGuardPort && !validPort(*WireGuardPort)) return bad_port("wireguardPort");
  if (WireGuardMaxDevices && (*WireGuardMaxDevices < 1 || *WireGuardMaxDevices > kMaxWireGuardDevicesLimit)) {
    return base::Fail(ErrBadRequest("invalid_wireguard_max_devices", "wireguardMaxDevices",
                                    "allow between 1 and {} WireGuard devices", kMaxWireGuardDevicesLimit));
  }
  std::sort(OrgIDs.begin(), OrgIDs.end());
  OrgIDs.erase(std::unique(OrgIDs.begin(), OrgIDs.end()), OrgIDs.end());
  if (AllOrgs) OrgIDs.clear();
  return base::Ok();
}

Result<SharedGatewayView> Service::gatewayView(const base::Context& ctx, const store::InstanceQ& q,
                                               sqlcgen::SharedGateway row) const {
  SharedGatewayView v;
  KM_ASSIGN_OR_RETURN(auto orgs, q.ListOrgsOfSharedGateway(ctx, row.ID));
  for (auto& o : orgs) v.Orgs.push_back({std::move(o.ID), std::move(o.Slug), std::move(o.Name)});
  const auto lookups = Store.Auth();
  KM_ASSIGN_OR_RETURN(const auto stacks, lookups.ListGatewayStacks(ctx, row.ID));
  v.Stacks = static_cast<std::int64_t>(stacks.size());
  KM_ASSIGN_OR_RETURN(v.WireGuardDevices, lookups.CountWireGuardDevicesOfSharedGateway(ctx, row.ID));
  KM_ASSIGN_OR_RETURN(auto exits, q.ListSharedVPNExitsOfGateway(ctx, row.ID));
  for (auto& x : exits) {
    v.VPNExits.push_back({std::move(x.ID), std::move(x.GatewayID), std::move(x.Name), std::move(x.Type),
                          FromMs(x.CreatedAt), FromMs(x.UpdatedAt)});
  }
  v.Gateway = std::move(row);
  return v;
}

Result<std::vector<SharedGatewayView>> Service::ListSharedGateways(const base::Context& ctx) {
  const auto q = Store.Instance();
  KM_ASSIGN_OR_RETURN(auto rows, q.ListSharedGateways(ctx));
  std::vector<SharedGatewayView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    KM_ASSIGN_OR_RETURN(auto v, gatewayView(ctx, q, std::move(row)));
    out.push_back(std::move(v));
  }
  return out;
}

Result<SharedGatewayView> Service::GetSharedGateway(const base::Context& ctx, std::string_view id) {
  const auto q = Store.Instance();
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetSharedGateway(ctx, id), kGatewayKind));
  return gatewayView(ctx, q, std::move(row));
}

Status Service::setGatewayOrgs(const base::Context& ctx, store::Tx& tx, std::string_view gateway_id,
                               const std::vector<std::string>& org_ids) {
  const auto q = tx.Instance();
  KM_TRY(q.DeleteSharedGatewayOrgs(ctx, gateway_id));
  for (const auto& org : org_ids) {
    if (!q.GetOrg(ctx, org)) return base::Fail(ErrBadRequest("invalid_org", "orgIds", "unknown organization"));
    KM_TRY(q.AddSharedGatewayOrg(ctx, {.GatewayID = std::string(gateway_id), .OrgID = org}));
  }
  return base::Ok();
}

void Service::emitGatewayChanged(const base::Context& ctx, store::Tx& tx, std::string_view gateway_id) {
  tx.Emit(events::kRelays, "", "");
  // Without the list only the relay map is rebuilt; the organisations'
  // maps follow at their next change.
  auto stacks = tx.Auth().ListGatewayStacks(ctx, std::string(gateway_id));
  if (!stacks) {
    Log.Warn("list gateway stacks", {{"gateway", std::string(gateway_id)}, {"err", stacks.error().message()}});
    return;
  }
  for (const auto& s : *stacks) tx.Emit(events::kOrgDevice, s.OrgID, s.ID);
}

Status Service::refuseBuiltin(const base::Context& ctx, std::string_view gateway_id) {
  if (!BuiltinGateway.load()) return base::Ok();
  auto row = Store.Instance().GetSharedGateway(ctx, gateway_id);
  if (row && row->Builtin == 1) {
    return base::Fail(ErrConflict("builtin_gateway", "the built-in gateway runs inside the server; disable it instead"));
  }
  return base::Ok();
}

Result<CreatedSharedGateway> Service::CreateSharedGateway(const base::Context& ctx, const audit::Actor& actor,
                                                          SharedGatewayInput in) {
  return createSharedGateway(ctx, false, actor, std::move(in));
}

Result<CreatedSharedGateway> Service::createSharedGateway(const base::Context& ctx, bool builtin,
                                                          const audit::Actor& actor, SharedGatewayInput in) {
  KM_TRY(in.validate());
  const secrets::Token token = secrets::NewToken(kNodeTokenKind);
  const std::string& id = token.id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(const std::int64_t region, q.NextSharedRegionID(ctx));
    if (region > kMaxSharedRegionID) {
      return base::Fail(ErrConflict("too_many_gateways", "the instance can have at most {} gateways",
                                    kMaxSharedRegionID));
    }
    auto created = q.CreateSharedGateway(ctx, {.ID = id,
                                               .Name = in.Name,
                                               .Hostname = in.Hostname,
                                               .PublicAddresses = jsonStr(in.PublicAddresses),
                                               .RelayEnabled = in.Relay ? 1 : 0,
                                               .EntryEnabled = in.Entry ? 1 : 0,
                                               .ExitEnabled = in.Exit ? 1 : 0,
                                               .AllOrgs = in.AllOrgs ? 1 : 0,
                                               .RegionID = region,
                                               .RegionCode = in.RegionCode,
                                               .RelayPort = in.RelayPort,
                                               .STUNPort = in.STUNPort,
                                               .EnrollmentTokenHash = secrets::HashSecret(token.secret),
                                               .Builtin = builtin ? 1 : 0,
                                               .CreatedAt = now,
                                               .UpdatedAt = now});
    if (!created) return base::Fail(uniqueErr(created.error(), "gateway_exists", "a gateway with this name exists"));
    KM_TRY(setGatewayOrgs(ctx, tx, id, in.OrgIDs));
    if (in.WireGuard || in.WireGuardPort || in.WireGuardMaxDevices || builtin) {
      KM_TRY(q.SetSharedGatewayWireGuard(
          ctx, {.WireGuardEnabled = in.WireGuard.value_or(builtin) ? 1 : 0,
                .WireGuardPort = in.WireGuardPort.value_or(kDefaultWireGuardPort),
                .WireGuardMaxDevices = in.WireGuardMaxDevices.value_or(kDefaultWireGuardMaxDevices),
                .UpdatedAt = now,
                .ID = id}));
    }
    tx.Emit(events::kRelays, "", "");
    return audit::Instance(ctx, tx, actor, "shared_gateway.create", kTargetSharedGateway, id, gatewayDetails(in));
  }));
  CreatedSharedGateway out{.Token = token.Text(), .Gateway = {}};
  auto view = GetSharedGateway(ctx, id);
  if (!view) {
    out.ReadFailure = view.error();
    return out;
  }
  out.Gateway = std::move(*view);
  return out;
}

Result<SharedGatewayView> Service::UpdateSharedGateway(const base::Context& ctx, std::string_view id, bool disabled,
                                                       const audit::Actor& actor, SharedGatewayInput in) {
  if (auto stored = Store.Instance().GetSharedGateway(ctx, id)) {
    if (stored->Builtin == 1) {
      in.Hostname = stored->Hostname;
      in.RelayPort = stored->RelayPort;
    }
    if (!in.WireGuard && stored->WireGuardEnabled == 1 && !in.Relay && !in.Entry && !in.Exit) in.WireGuard = true;
  }
  KM_TRY(in.validate());
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(const auto row, notFound(q.GetSharedGateway(ctx, id), kGatewayKind));
    auto updated = q.UpdateSharedGateway(ctx, {.Name = in.Name,
                                               .Hostname = in.Hostname,
                                               .PublicAddresses = jsonStr(in.PublicAddresses),
                                               .RelayEnabled = in.Relay ? 1 : 0,
                                               .EntryEnabled = in.Entry ? 1 : 0,
                                               .ExitEnabled = in.Exit ? 1 : 0,
                                               .AllOrgs = in.AllOrgs ? 1 : 0,
                                               .RegionCode = in.RegionCode,
                                               .RelayPort = in.RelayPort,
                                               .STUNPort = in.STUNPort,
                                               .UpdatedAt = now,
                                               .ID = std::string(id)});
    if (!updated) return base::Fail(uniqueErr(updated.error(), "gateway_exists", "a gateway with this name exists"));
    KM_TRY(setGatewayOrgs(ctx, tx, id, in.OrgIDs));
    if (in.WireGuard || in.WireGuardPort || in.WireGuardMaxDevices) {
      KM_TRY(q.SetSharedGatewayWireGuard(
          ctx, {.WireGuardEnabled = in.WireGuard ? (*in.WireGuard ? 1 : 0) : row.WireGuardEnabled,
                .WireGuardPort = in.WireGuardPort.value_or(row.WireGuardPort),
                .WireGuardMaxDevices = in.WireGuardMaxDevices.value_or(row.WireGuardMaxDevices),
                .UpdatedAt = now,
                .ID = std::string(id)}));
    }
    std::string status = row.Status;
    if (disabled) {
      status = "disabled";
    } else if (row.Status == "disabled") {
      status = row.MachineKey ? "active" : "pending";
    }
    if (status != row.Status) {
      KM_TRY(q.SetSharedGatewayStatus(ctx, {.Status = status, .UpdatedAt = now, .ID = std::string(id)}));
    }
    emitGatewayChanged(ctx, tx, id);
    auto details = gatewayDetails(in);
    details.emplace("status", status);
    return audit::Instance(ctx, tx, actor, "shared_gateway.update", kTargetSharedGateway, id, std::move(details));
  }));
  return GetSharedGateway(ctx, id);
}

Status Service::DeleteSharedGateway(const base::Context& ctx, std::string_view id, const audit::Actor& actor) {
  KM_TRY(refuseBuiltin(ctx, id));
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto lookups = tx.Auth();
    const std::optional<std::string> gateway{std::string(id)};
    KM_ASSIGN_OR_RETURN(const std::int64_t resources, lookups.CountResourcesOnGateway(ctx, gateway));
    if (resources > 0) {
      return base::Fail(ErrConflict(
          "gateway_in_use", "{} resources of organizations go through this gateway; disable it instead", resources));
    }
    KM_ASSIGN_OR_RETURN(const std::int64_t wireguard, lookups.CountWireGuardDevicesOfSharedGateway(ctx, gateway));
    if (wireguard > 0) {
      return base::Fail(ErrConflict(
          "gateway_in_use", "{} WireGuard devices of organizations are hosted on this gateway; disable it instead",
          wireguard));
    }
    // Announced before the delete: the stacks go with the gateway.
    emitGatewayChanged(ctx, tx, id);
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted, tx.Instance().DeleteSharedGateway(ctx, id));
    if (deleted == 0) return base::Fail(ErrNotFound(kGatewayKind));
    return audit::Instance(ctx, tx, actor, "shared_gateway.delete", kTargetSharedGateway, id);
  });
}

Result<std::vector<InstanceGatewayView>> Service::ListInstanceGateways(const base::Context& ctx,
                                                                       const authn::Principal& p) {
  const auto q = Store.Instance();
  KM_ASSIGN_OR_RETURN(auto gateways, q.ListSharedGatewaysOfOrg(ctx, p.OrgID));
  KM_ASSIGN_OR_RETURN(auto exits, q.ListSharedVPNExits(ctx));
  // Org throws for an empty organisation id.
  KM_ASSIGN_OR_RETURN(auto devices, Store.Org(p.OrgID).ListDevices(ctx));
  std::map<std::string, std::string, std::less<>> stack_of;  // gateway + "/" + VPN exit -> device id
  for (const auto& d : devices) {
    if (d.Kind != "gateway_stack" || !d.SharedGatewayID) continue;
    stack_of.emplace(*d.SharedGatewayID + "/" + d.SharedVPNExitID.value_or(""), d.ID);
  }
  const auto stack = [&](const std::string& key) {
    auto it = stack_of.find(key);
    return it == stack_of.end() ? std::string() : it->second;
  };
  std::vector<InstanceGatewayView> out;
  for (const auto& g : gateways) {
    if (g.Status != "active") continue;
    InstanceGatewayView v{.ID = g.ID,
                          .Name = g.Name,
                          .Relay = g.RelayEnabled == 1,
                          .Entry = g.EntryEnabled == 1,
                          .Exit = g.ExitEnabled == 1,
                          .WireGuard = g.WireGuardEnabled == 1,
                          .ExitDeviceID = "",
                          .VPNExits = {}};
    if (v.Exit) {
      v.ExitDeviceID = stack(g.ID + "/");
      for (const auto& x : exits) {
        if (x.GatewayID != g.ID) continue;
        v.VPNExits.push_back({x.ID, x.Name, x.Type, stack(g.ID + "/" + x.ID)});
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kestramar::core
