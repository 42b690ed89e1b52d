// Device views, derived state and visibility.

#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace json = boost::json;

namespace {

const authz::Permission kDevicesRead = "devices.read";
const authz::Permission kDevicesManage = "devices.manage";

// The object a flag configuration holds, or null when it is not a JSON object.
const json::object* ConfigObject(const json::value& v) { return v.if_object(); }

json::value ParseConfig(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

template <class Row>
ownedDevice Split(Row&& row) {
  ownedDevice out;
  sqlcgen::Device& d = out.Device;
  d.ID = std::move(row.ID);
  d.OrgID = std::move(row.OrgID);
  d.Name = std::move(row.Name);
  d.Kind = std::move(row.Kind);
  d.OwnerUserID = std::move(row.OwnerUserID);
  d.NetworkID = std::move(row.NetworkID);
  d.SharedGatewayID = std::move(row.SharedGatewayID);
  d.MachineKey = std::move(row.MachineKey);
  d.NodeKey = std::move(row.NodeKey);
  d.DiscoKey = std::move(row.DiscoKey);
  d.IPv4 = std::move(row.IPv4);
  d.IPv6 = std::move(row.IPv6);
  d.Hostname = std::move(row.Hostname);
  d.OS = std::move(row.OS);
  d.OSVersion = std::move(row.OSVersion);
  d.AgentVersion = std::move(row.AgentVersion);
  d.HostCapabilities = std::move(row.HostCapabilities);
  d.Posture = std::move(row.Posture);
  d.PostureAt = row.PostureAt;
  d.Endpoints = std::move(row.Endpoints);
  d.HomeRelay = row.HomeRelay;
  d.RelayCert = std::move(row.RelayCert);
  d.LocalCollisions = std::move(row.LocalCollisions);
  d.Approved = row.Approved;
  d.ApprovedBy = std::move(row.ApprovedBy);
  d.Blocked = row.Blocked;
  d.Ephemeral = row.Ephemeral;
  d.AuthKeyID = std::move(row.AuthKeyID);
  d.KeyExpiry = row.KeyExpiry;
  d.LastSeenAt = row.LastSeenAt;
  d.CreatedAt = row.CreatedAt;
  d.UpdatedAt = row.UpdatedAt;
  d.SharedVPNExitID = std::move(row.SharedVPNExitID);
  out.OwnerEmail = std::move(row.OwnerEmail);
  out.OwnerName = std::move(row.OwnerName);
  out.OwnerStatus = std::move(row.OwnerStatus);
  out.OwnerRole = std::move(row.OwnerRole);
  return out;
}

// A view with its row fields, owner texts, Online and State; the rest is
// the caller's.
// The view of `d`; a row given as an rvalue hands over its texts (all but
// its network, which the caller may still read).
template <class Device>
DeviceView ViewAt(base::TimePoint now, const std::function<bool(const std::string&)>& online, Device&& d,
                  std::string owner_email, std::string owner_name, std::string owner_status,
                  std::string owner_role) {
  const auto take = [](auto& field) -> decltype(auto) {
    if constexpr (std::is_const_v<std::remove_reference_t<Device>> || std::is_lvalue_reference_v<Device>) {
      return static_cast<const std::remove_reference_t<decltype(field)>&>(field);
    } else {
      return std::move(field);
    }
  };
  DeviceView v;
  v.ID = take(d.ID);
  v.Name = take(d.Name);
  v.Kind = take(d.Kind);
  v.OwnerUserID = d.OwnerUserID.value_or("");
  v.OwnerEmail = std::move(owner_email);
  v.OwnerName = std::move(owner_name);
  v.OwnerStatus = std::move(owner_status);
  v.OwnerRole = std::move(owner_role);
  v.NodeKey = d.NodeKey.value_or("");
  v.IPv4 = take(d.IPv4);
  v.IPv6 = take(d.IPv6);
  v.Hostname = take(d.Hostname);
  v.OS = take(d.OS);
  v.OSVersion = take(d.OSVersion);
  v.AgentVersion = take(d.AgentVersion);
  v.Capabilities = JSONStrings(d.HostCapabilities);
  v.Endpoints = JSONStrings(d.Endpoints);
  v.HomeRelay = d.HomeRelay;
  v.Approved = d.Approved == 1;
  v.Blocked = d.Blocked == 1;
  v.Ephemeral = d.Ephemeral == 1;
  if (d.KeyExpiry) v.KeyExpiry = FromMs(*d.KeyExpiry);
  if (d.LastSeenAt) v.LastSeenAt = FromMs(*d.LastSeenAt);
  v.CreatedAt = FromMs(d.CreatedAt);
  v.Online = online && online(v.ID);
  v.State = deviceState(now, v);
  return v;
}

// Adds one flag row to the view of its device.
void ApplyFlag(DeviceView& v, const sqlcgen::DeviceFlag& row) {
  v.Flags.push_back(row.Flag);
  if (!v.ExitAllowLAN && exitAllowLAN(row)) v.ExitAllowLAN = true;
  if (row.Flag == "wireguard") v.WireGuardFlag = wireGuardFlag(row);
}

void SetActiveFlags(DeviceView& v) {
  v.ActiveFlags.clear();
  for (const auto& f : v.Flags) {
    if (std::find(v.Capabilities.begin(), v.Capabilities.end(), f) != v.Capabilities.end()) {
      v.ActiveFlags.push_back(f);
    }
  }
}

bool InNetwork(const std::optional<std::string>& network_id) { return network_id && !network_id->empty(); }

}  // namespace

// ---- Records.

std::string ExitFlagConfig::JSON() const { return AllowLAN ? R"({"allowLan":true})" : "{}"; }

ExitFlagConfig ExitFlagConfig::Parse(std::string_view text) {
  ExitFlagConfig c;
  const json::value v = ParseConfig(text);
  if (const json::object* o = ConfigObject(v)) {
    if (auto it = o->find("allowLan"); it != o->end() && it->value().is_bool()) c.AllowLAN = it->value().as_bool();
  }
  return c;
}

std::string WireGuardFlagConfig::JSON() const {
  json::object o;
  if (Port != 0) o["port"] = Port;
  if (!Endpoint.empty()) o["endpoint"] = Endpoint;
  if (MaxDevices != 0) o["max_devices"] = MaxDevices;
  return json::serialize(o);
}

ownedDevice deviceOf(sqlcgen::GetDeviceRow row) { return Split(std::move(row)); }
ownedDevice deviceOf(sqlcgen::ListDevicesRow row) { return Split(std::move(row)); }

std::string deviceState(base::TimePoint now, const DeviceView& v) {
  if (v.Blocked) return "blocked";
  if (!v.OwnerUserID.empty() && v.OwnerStatus != "active") return "owner_suspended";
  if (v.KeyExpiry && now >= *v.KeyExpiry) return "key_expired";
  if (v.Approved && !v.NodeKey.empty()) return "active";
  return "pending_approval";
}

WireGuardFlagConfig wireGuardFlag(const sqlcgen::DeviceFlag& row) {
  WireGuardFlagConfig c;
  const json::value v = ParseConfig(row.Config);
  const json::object* o = ConfigObject(v);
  if (!o) return c;
  if (auto it = o->find("port"); it != o->end() && it->value().is_int64()) c.Port = it->value().as_int64();
  if (auto it = o->find("endpoint"); it != o->end() && it->value().is_string()) {
    c.Endpoint = std::string(it->value().as_string());
  }
  if (auto it = o->find("max_devices"); it != o->end() && it->value().is_int64()) {
    c.MaxDevices = it->value().as_int64();
  }
  return c;
}

bool exitAllowLAN(const sqlcgen::DeviceFlag& row) {
  return row.Flag == "exit" && ExitFlagConfig::Parse(row.Config).AllowLAN;
}

base::Result<NetworkIndex> networkIndex(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto rows, q.ListNetworks(ctx));
  NetworkIndex index;
  index.reserve(rows.size());
  for (auto& row : rows) {
    std::string id = row.ID;
    index.emplace(std::move(id), std::move(row));
  }
  return index;
}

void manageable(DeviceView& v, std::string_view network_id, const NetworkIndex& index, const Ownership& own,
                const authn::Principal& p) {
  if (auto it = network_id.empty() ? index.end() : index.find(network_id); it != index.end()) {
    v.Network = NetworkRef{it->second.ID, it->second.Name};
    v.CanManage = own.Network(it->second.ID);
    return;
  }
  v.Network.reset();
  v.CanManage = p.Can(kDevicesManage);
}

bool ownDevice(const authn::Principal& p, const sqlcgen::GetDeviceRow& device) {
  return !p.UserID.empty() && device.OwnerUserID && *device.OwnerUserID == p.UserID;
}

base::Result<bool> managesDevice(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                 const sqlcgen::GetDeviceRow& device) {
  if (device.Kind == kGatewayStack) return false;
  if (InNetwork(device.NetworkID)) {
    KM_TRY(q.GetNetwork(ctx, *device.NetworkID));
    KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
    return own.Network(*device.NetworkID);
  }
  return p.Can(kDevicesManage);
}

base::Result<bool> seesDevice(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                              const sqlcgen::GetDeviceRow& device) {
  if (ownDevice(p, device)) return true;
  if (p.OrgWide(kDevicesRead)) return true;
  if (!InNetwork(device.NetworkID) || !p.Can(kDevicesRead)) return false;
  KM_TRY(q.GetNetwork(ctx, *device.NetworkID));
  KM_ASSIGN_OR_RETURN(auto own, ownership(ctx, q, p));
  return own.Network(*device.NetworkID);
}

base::Failure deviceDenied(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                           const sqlcgen::GetDeviceRow& device) {
  auto sees = seesDevice(ctx, q, p, device);
  if (!sees) return sees.error();
  if (!*sees) return ErrNotFound("device");
  if (device.Kind == kGatewayStack) return ErrForbidden("instance_gateway", "the instance runs this gateway");
  if (InNetwork(device.NetworkID)) return errNotNetworkOwner();
  return ErrForbidden("forbidden", "missing permission {}", kDevicesManage);
}

std::optional<std::pair<std::string, std::string>> InstanceExits::StackNames(const sqlcgen::Device& device) const {
  if (!device.SharedGatewayID) return std::nullopt;
  auto gw = Gateways.find(*device.SharedGatewayID);
  if (gw == Gateways.end()) return std::nullopt;
  if (!device.SharedVPNExitID || device.SharedVPNExitID->empty()) return std::pair{gw->second, std::string()};
  auto vpn = VPNExits.find(*device.SharedVPNExitID);
  if (vpn == VPNExits.end()) return std::nullopt;
  return std::pair{gw->second, vpn->second};
}

// ---- Service operations.

DeviceView Service::deviceView(const sqlcgen::Device& device, std::string owner_email, std::string owner_name,
                               std::string owner_status, std::string owner_role) const {
  return ViewAt(Store.Now(), Online, device, std::move(owner_email), std::move(owner_name), std::move(owner_status),
                std::move(owner_role));
}

DeviceView Service::stackView(std::string_view gateway_name, std::string_view vpn_name,
                              const sqlcgen::Device& device) const {
  DeviceView v = deviceView(device, "", "", "", "");
  v.Flags = {"exit"};
  v.ActiveFlags = {"exit"};
  v.Capabilities = {"exit"};
  v.InstanceGateway = std::string(gateway_name);
  v.InstanceVPN = std::string(vpn_name);
  v.CanManage = false;
  v.Network.reset();
  return v;
}

Result<InstanceExits> Service::instanceExits(const base::Context& ctx, std::string_view org_id) const {
  requireOrg(org_id);
  auto q = Store.Instance();
  KM_ASSIGN_OR_RETURN(auto gateways, q.ListSharedGatewaysOfOrg(ctx, org_id));
  InstanceExits out;
  for (auto& g : gateways) {
    if (g.Status == "active" && g.ExitEnabled == 1) out.Gateways.emplace(std::move(g.ID), std::move(g.Name));
  }
  if (out.Gateways.empty()) return out;
  KM_ASSIGN_OR_RETURN(auto exits, q.ListSharedVPNExits(ctx));
  for (auto& x : exits) {
    if (out.Gateways.contains(x.GatewayID)) out.VPNExits.emplace(std::move(x.ID), std::move(x.Name));
  }
  return out;
}

Result<std::vector<DeviceView>> Service::ListDevices(const base::Context& ctx, const authn::Principal& p) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListDevices(ctx));
  KM_ASSIGN_OR_RETURN(auto flags, q.ListDeviceFlags(ctx));
  KM_ASSIGN_OR_RETURN(const NetworkIndex index, networkIndex(ctx, q));
  KM_ASSIGN_OR_RETURN(const core::Ownership own, ownership(ctx, q, p));
  KM_ASSIGN_OR_RETURN(const InstanceExits exits, instanceExits(ctx, p.OrgID));

  const base::TimePoint now = Store.Now();
  const bool reads = p.Can(kDevicesRead);
  const bool reads_all = p.OrgWide(kDevicesRead);
  std::vector<DeviceView> out;
  out.reserve(rows.size());
  // Position in `out` of each listed device other than a stack; the keys
  // point into `out`, which never reallocates.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(rows.size());

  for (auto& row : rows) {
    ownedDevice d = deviceOf(std::move(row));
    if (d.Device.Kind == kGatewayStack) {
      if (!reads) continue;
      auto names = exits.StackNames(d.Device);
      if (!names) continue;
      DeviceView v = ViewAt(now, Online, d.Device, "", "", "", "");
      v.Flags = v.ActiveFlags = v.Capabilities = {"exit"};
      v.InstanceGateway = std::move(names->first);
      v.InstanceVPN = std::move(names->second);
      out.push_back(std::move(v));
      continue;
    }
    const std::string_view network = d.Device.NetworkID ? std::string_view(*d.Device.NetworkID) : "";
    const bool owned = !p.UserID.empty() && d.Device.OwnerUserID == p.UserID;
    const bool through_network = reads && !network.empty() && index.contains(network) && own.Network(network);
    if (!owned && !reads_all && !through_network) continue;
    DeviceView v = ViewAt(now, Online, std::move(d.Device), std::move(d.OwnerEmail), std::move(d.OwnerName),
                          std::move(d.OwnerStatus), std::move(d.OwnerRole));
    manageable(v, network, index, own, p);
    out.push_back(std::move(v));
    at.emplace(out.back().ID, out.size() - 1);
  }

  for (const auto& f : flags) {
    if (auto it = at.find(f.DeviceID); it != at.end()) ApplyFlag(out[it->second], f);
  }
  KM_ASSIGN_OR_RETURN(auto wireguard, q.ListWireGuardDevices(ctx));
  for (const auto& w : wireguard) {
    if (auto it = at.find(w.DeviceID); it != at.end()) out[it->second].WireGuard = w.Platform;
  }
  for (const auto& [id, i] : at) SetActiveFlags(out[i]);
  return out;
}

Result<DeviceView> Service::GetDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetDevice(ctx, id), "device"));
  if (row.Kind == kGatewayStack) {
    KM_ASSIGN_OR_RETURN(const InstanceExits exits, instanceExits(ctx, p.OrgID));
    ownedDevice d = deviceOf(std::move(row));
    auto names = p.Can(kDevicesRead) ? exits.StackNames(d.Device) : std::nullopt;
    if (!names) return base::Fail(ErrNotFound("device"));
    return stackView(names->first, names->second, d.Device);
  }
  KM_ASSIGN_OR_RETURN(const bool sees, seesDevice(ctx, q, p, row));
  if (!sees) return base::Fail(ErrNotFound("device"));

  ownedDevice d = deviceOf(std::move(row));
  DeviceView v = deviceView(d.Device, std::move(d.OwnerEmail), std::move(d.OwnerName), std::move(d.OwnerStatus),
                            std::move(d.OwnerRole));
  KM_ASSIGN_OR_RETURN(auto flags, q.ListFlagsOfDevice(ctx, v.ID));
  for (const auto& f : flags) ApplyFlag(v, f);
  // A failed read only means that the device is no WireGuard device.
  if (auto wg = q.GetWireGuardDevice(ctx, v.ID)) v.WireGuard = wg->Platform;
  SetActiveFlags(v);
  KM_ASSIGN_OR_RETURN(const NetworkIndex index, networkIndex(ctx, q));
  KM_ASSIGN_OR_RETURN(const core::Ownership own, ownership(ctx, q, p));
  manageable(v, d.Device.NetworkID.value_or(""), index, own, p);
  return v;
}

}  // namespace kestramar::core
