// Registered devices: creation and re-authorisation of a registering
// machine's device, what the agent is told about it, the control plane's
// own key and an agent's logout.

#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/addresses.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/registration.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

// This name finds the row and is also part of the seal binding. With another name the stored key
// would not be found and ControlKey would make a new one.
constexpr std::string_view kControlKeyName = "control_noise_key";
constexpr std::string_view kReplacedReason = "replaced by a new registration";

}  // namespace

// Pure conversion of rows already read, so Register can use it on the holder it has at hand
// without another device lookup.
controlproto::DeviceInfo deviceInfoOf(const sqlcgen::Org& org, const sqlcgen::GetDeviceRow& device) {
  controlproto::DeviceInfo info;
  info.id = device.ID;
  info.name = device.Name;
  info.orgSlug = org.Slug;
  info.orgName = org.Name;
  info.kind = device.Kind;
  // IPv4 comes before IPv6, and the agent receives them in that order. An address text that does
  // not parse is left out instead of failing the reply.
  for (const std::string* text : {&device.IPv4, &device.IPv6}) {
    if (auto addr = netip::Addr::Parse(*text)) info.addresses.push_back(*addr);
  }
  if (device.KeyExpiry) info.keyExpiry = FromMs(*device.KeyExpiry);
  info.approved = device.Approved == 1;
  return info;
}

// Keeps one device per machine key. A machine that returns for the same holder keeps its device
// id, name and addresses and gets new keys; for another holder the old device is deleted and a new
// one created. All of it runs in the caller's transaction, so a failure after the deletion must be
// returned for the deletion to be undone too.
Result<std::string> Service::upsertRegisteredDevice(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                                    const registeredDeviceInput& in) {
  const std::int64_t now = tx.NowMillis();
  // A lifetime of zero or less means a key without expiry. The expiry below is computed in any
  // case but used only when this is true; 3600 seconds give now plus 3,600,000 ms.
  const bool expires = in.KeyTTL > std::chrono::seconds::zero();
  const std::int64_t expiry = ms(tx.Now + in.KeyTTL);
  auto q = tx.Org(org_id);

  // The lookup takes no organisation, because the machine may be registered in another one and
  // must be found there as well.
  auto existing = tx.Auth().GetDeviceByMachineKey(ctx, nullStr(in.MachineKey));
  // No row is the normal case of a new machine. Any other error has to stop here, or a failed read
  // would be taken for a new machine.
  if (!existing && !existing.error().Is(db::kNoRows)) return base::Fail(existing.error());
  if (existing) {
    // The network counts only when the new registration is for a network device: a server moving
    // from one network to another is not the same holder. For the other kinds organisation and
    // owner decide, with a missing owner equal to an empty one.
    const bool same = existing->OrgID == org_id && existing->OwnerUserID.value_or("") == in.OwnerUserID &&
                      (in.Kind != kStationaryNetwork ||
                       (existing->Kind == kStationaryNetwork && existing->NetworkID.value_or("") == in.NetworkID));
    if (same) {
      // A key expiry switched off stays off.
      std::optional<std::int64_t> key_expiry;
      if (existing->KeyExpiry && expires) key_expiry = expiry;
      // Only the keys, the expiry and the time are passed on. Host information, kind, flags and
      // approval in the input have no effect on this path.
      KM_TRY(q.ReauthDevice(ctx, {.NodeKey = nullStr(in.NodeKey), .DiscoKey = in.DiscoKey, .KeyExpiry = key_expiry,
                                  .UpdatedAt = now, .OrgID = "", .ID = existing->ID}));
      tx.Emit(events::kOrgDevice, org_id, existing->ID);
      KM_TRY(audit::Org(ctx, tx, org_id, in.Actor, "device.reauth", "device", existing->ID,
                        {{"name", existing->Name}}));
      return existing->ID;
    }
    // The deletion runs in the organisation that holds the old device, which may not be org_id,
    // and its audit record goes there with the system as actor. It comes before the insert because
    // a machine key belongs to one device.
    KM_TRY(deleteDeviceTx(ctx, tx, existing->OrgID, existing->ID, audit::SystemActor(), kReplacedReason));
  }

  KM_ASSIGN_OR_RETURN(const DeviceAddrs addrs, allocateAddrs(ctx, tx, org_id));
  // The name is derived from the reported host name, so "Alice's Laptop" becomes "alice-s-laptop".
  KM_ASSIGN_OR_RETURN(const std::string name, uniqueDeviceName(ctx, q, in.Hostinfo.hostname, ""));
  const std::string id = secrets::NewID();
  const std::string ipv4 = addrs.IPv4.ToString();
  const std::string ipv6 = addrs.IPv6.ToString();
  KM_TRY(q.CreateDevice(ctx, {.ID = id,
                              .OrgID = "",
                              .Name = name,
                              .Kind = in.Kind,
                              .OwnerUserID = nullStr(in.OwnerUserID),
                              .NetworkID = nullStr(in.NetworkID),
                              .MachineKey = nullStr(in.MachineKey),
                              .NodeKey = nullStr(in.NodeKey),
                              .DiscoKey = in.DiscoKey,
                              .IPv4 = ipv4,
                              .IPv6 = ipv6,
                              .Hostname = in.Hostinfo.hostname,
                              .OS = in.Hostinfo.os,
                              .OSVersion = in.Hostinfo.osVersion,
                              .AgentVersion = in.Hostinfo.agentVersion,
                              .HostCapabilities = jsonStr(in.Hostinfo.capabilities),
                              .Approved = in.Approved ? 1 : 0,
                              .ApprovedBy = in.ApprovedBy,
                              .Ephemeral = in.Ephemeral ? 1 : 0,
                              .AuthKeyID = nullStr(in.AuthKeyID),
                              .KeyExpiry = expires ? std::optional<std::int64_t>(expiry) : std::nullopt,
                              .CreatedAt = now,
                              .UpdatedAt = now}));
  // Flags are stored for stationary kinds only; on an on-the-go device even a known flag is
  // dropped. Of "exit" and "turbo" a server keeps "exit", and the unknown one does not fail the
  // registration.
  if (stationaryKind(in.Kind)) {
    for (const auto& flag : in.Flags) {
      if (!knownDeviceFlag(flag)) continue;  // others are skipped
      KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = "", .DeviceID = id, .Flag = flag, .Config = "{}", .CreatedAt = now}));
    }
  }
  // A new device also changes its network's content, so the network is announced as well, ahead of
  // the device.
  if (!in.NetworkID.empty()) tx.Emit(events::kOrgNetworks, org_id, in.NetworkID);
  tx.Emit(events::kOrgDevice, org_id, id);
  KM_TRY(audit::Org(ctx, tx, org_id, in.Actor, "device.register", "device", id,
                    {{"name", name},
                     {"kind", in.Kind},
                     {"approved", in.Approved},
                     {"ephemeral", in.Ephemeral},
                     {"ipv4", ipv4},
                     {"ipv6", ipv6}}));
  return id;
}

// Reads through the store and not through a transaction, so a caller that has just written the
// device must commit first. An id unknown in this organisation gives "device not found".
Result<controlproto::DeviceInfo> Service::deviceInfo(const base::Context& ctx, std::string_view org_id,
                                                     std::string_view device_id) {
  KM_ASSIGN_OR_RETURN(auto org, Store.Instance().GetOrg(ctx, org_id));
  KM_ASSIGN_OR_RETURN(auto device, notFound(Store.Org(org_id).GetDevice(ctx, device_id), "device"));
  return deviceInfoOf(org, device);
}

Result<controlproto::MachinePrivate> Service::ControlKey(const base::Context& ctx) {
  // Sealing and opening must use the same binding, which ties the value to its table, column and
  // row name.
  const std::string binding = secrets::SealBinding("instance_secrets", "value", kControlKeyName);
  controlproto::MachinePrivate key;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    auto stored = q.GetInstanceSecret(ctx, kControlKeyName);
    // Only a missing row may lead to a new key. If another read error passed here, a passing fault
    // would be treated as a first start.
    if (!stored && !stored.error().Is(db::kNoRows)) return base::Fail(stored.error());
    if (!stored) {
      // Read and insert share the transaction, so the key is made once.
      key = controlproto::NewMachinePrivate();
      return q.InsertInstanceSecret(ctx, {.Name = std::string(kControlKeyName),
                                          .ValueEnc = tx.Box().Seal(key.MarshalText(), binding),
                                          .CreatedAt = tx.NowMillis()});
    }
    // A value that does not open ends the call with a failure and leaves the row as it is.
    KM_ASSIGN_OR_RETURN(const std::string text, tx.Box().Open(stored->ValueEnc.value_or(""), binding));
    return key.UnmarshalText(text);
  }));
  return key;
}

// An ordinary device stays and its key expires at this moment. Register accepts a key only while
// its expiry lies after now, so the next call with the same node key goes to the device flow.
Status Service::LogoutDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(auto device, notFound(q.GetDevice(ctx, device_id), "device"));
    // The actor carries the device's own id and name, so the record shows which device logged
    // itself out.
    const audit::Actor actor{"system", device.ID, "device " + device.Name, "", ""};
    // The deletion writes its own "device.delete" record with the reason "logout", so no
    // "device.logout" record is added on this path.
    if (device.Ephemeral == 1) return deleteDeviceTx(ctx, tx, org_id, device.ID, actor, "logout");
    KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceKeyExpiry(ctx, {.KeyExpiry = tx.NowMillis(),
                                                                 .UpdatedAt = tx.NowMillis(), .OrgID = "",
                                                                 .ID = device.ID}));
    // The count adds nothing, as the device was read in this same transaction.
    static_cast<void>(changed);
    tx.Emit(events::kOrgDevice, org_id, device.ID);
    return audit::Org(ctx, tx, org_id, actor, "device.logout", "device", device.ID, {{"name", device.Name}});
  });
}

}  // namespace kestramar::core
