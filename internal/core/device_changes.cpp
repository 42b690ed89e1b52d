// Device changes, key expiry, deletion and renumbering.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/networks.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/org_nodes.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/events/events.h"
#include "internal/ipam/ipam.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using netip::Addr;

// 180 days, used by UpdateDevice when the organisation's settings hold no positive key lifetime.
constexpr std::int64_t kDefaultNodeKeyTTLSeconds = 15'552'000;
// Floor for a configured key lifetime: a setting of 600 seconds is raised to 3,600, one hour.
constexpr std::int64_t kMinNodeKeyTTLSeconds = 3'600;
// An address replaced by renumbering stays in quarantine for 365 days, whatever the key expiry of
// its device. A deleted device gets its period from quarantineUntil instead.
constexpr std::chrono::hours kRenumberQuarantine{24 * 365};

const authz::Permission kManageDevices = "devices.manage";

// An absent value and an empty string both count as being in no network.
bool HasNetwork(const std::optional<std::string>& network_id) { return network_id && !network_id->empty(); }

// The closed list of flags that setFlags accepts; a name not listed here is refused before
// anything is written.
bool KnownFlag(std::string_view flag) { return flag == "exit" || flag == "entry" || flag == "wireguard"; }

base::Failure errMissingManage() { return ErrForbidden("forbidden", "missing permission {}", kManageDevices); }

// Shared by the two places in ChangeKind that refuse a mobile kind because of flags, so the caller
// gets the same code and field from either.
base::Failure errFlagsNeedStationaryKind() {
  return ErrBadRequest("flags_require_stationary", "kind", "remove the device flags before changing to a mobile kind");
}

// The rights gate of every change of an existing device, inside the
// write: the device (404 when missing), which the principal manages, or
// owns where the owner may act (`owner_may`), or the refusal of
// deviceDenied. An owner refused only for what it asked is told the
// missing permission.
Result<sqlcgen::GetDeviceRow> Gate(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                   std::string_view id, bool owner_may) {
  // The read comes before the rights check, so a missing device ends here as "not found" for
  // managers and owners alike.
  KM_ASSIGN_OR_RETURN(auto device, notFound(q.GetDevice(ctx, id), "device"));
  KM_ASSIGN_OR_RETURN(const bool manages, managesDevice(ctx, q, p, device));
  if (manages) return device;
  // Reached only by a principal who does not manage the device. For its owner, owner_may decides
  // between the device and the missing permission.
  if (ownDevice(p, device)) {
    if (owner_may) return device;
    return base::Fail(errMissingManage());
  }
  // Neither manager nor owner: deviceDenied picks the refusal, which may be a 404 that hides the
  // device or an error naming what is lacking.
  return base::Fail(deviceDenied(ctx, q, p, device));
}

bool FlagPresent(const base::Context& ctx, const store::OrgQ& q, const std::string& device_id,
                 std::string_view flag) {
  // Any failure of the read counts as a missing flag.
  return q.GetDeviceFlag(ctx, {.OrgID = "", .DeviceID = device_id, .Flag = std::string(flag)}).has_value();
}

audit::Value::List AuditList(const std::vector<std::string>& texts) {
  audit::Value::List out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Unset settings are left out, so a configuration of zeros and an empty endpoint is audited as an
// empty map.
audit::Value::Map AuditWireGuard(const WireGuardFlagConfig& c) {
  audit::Value::Map out;
  if (c.Port != 0) out["port"] = c.Port;
  if (!c.Endpoint.empty()) out["endpoint"] = c.Endpoint;
  if (c.MaxDevices != 0) out["max_devices"] = c.MaxDevices;
  return out;
}

// Checks the settings and returns the copy to store. Zero or empty means "not set" and skips its
// check: port 0 passes, while -1 and 70000 are refused. The caller must store the returned value
// and not its input, because the endpoint may have been rewritten.
Result<WireGuardFlagConfig> ValidWireGuard(WireGuardFlagConfig c) {
  if (c.Port != 0 && (c.Port < 1 || c.Port > 65535)) {
    return base::Fail(ErrBadRequest("invalid_port", "wireguard.port", "port must be between 1 and 65535"));
  }
  if (c.MaxDevices != 0 && (c.MaxDevices < 1 || c.MaxDevices > kMaxWireGuardDevices)) {
    return base::Fail(ErrBadRequest("invalid_wireguard_max_devices", "wireguard.maxDevices",
                                    "allow between 1 and {} WireGuard devices", kMaxWireGuardDevices));
  }
  if (!c.Endpoint.empty()) {
    // The endpoint is replaced by the form validHost returns; "VPN.Example.Test." is stored as
    // "vpn.example.test".
    KM_ASSIGN_OR_RETURN(c.Endpoint, validHost("wireguard.endpoint", c.Endpoint));
  }
  return c;
}

// The kind step of an update: the kind rule, the network the kind needs,
// then the new kind itself. Flags are judged against the kind the update
// ends with, so adding flags while leaving the stationary kinds is refused
// here rather than by the database's rule.
Status ChangeKind(const base::Context& ctx, store::Tx& tx, const authn::Principal& p, const DeviceUpdate& u,
                  sqlcgen::GetDeviceRow& device, audit::Details& details) {
  // The caller must have checked that u.Kind is set.
  const std::string& kind = *u.Kind;
  KM_TRY(validKindChange(kind, device));
  // For NetworkID, absent means "leave as it is" and present but empty means "take it out"; only
  // the second lets a device in a network turn mobile in one update.
  const bool leaves_network = u.NetworkID && u.NetworkID->empty();
  if (HasNetwork(device.NetworkID) && !stationaryKind(kind) && !leaves_network) {
    return base::Fail(
        ErrBadRequest("network_needs_stationary", "kind", "take the device out of its network first"));
  }
  // The device leaves its network before its kind changes, so that it is not stored as a mobile
  // device inside a network in between.
  if (leaves_network) KM_TRY(setDeviceNetwork(ctx, tx, p, "", device));
  // The kind is unchanged, so no kind is written or audited. The device may still have left its
  // network just above.
  if (kind == device.Kind) return base::Ok();
  // Only flags asked for in this update are judged here. Flags already stored are caught by the
  // database when the kind is written.
  if (!stationaryKind(kind) && u.Flags && !u.Flags->empty()) return base::Fail(errFlagsNeedStationaryKind());
  auto changed = tx.Org(device.OrgID).UpdateDeviceKind(
      ctx, {.Kind = kind, .UpdatedAt = tx.NowMillis(), .OrgID = "", .ID = device.ID});
  if (!changed) {
    // The refusal by the database's own rule is recognised by the word "stationary" in its
    // message. If that wording changes, callers get the raw database error instead of
    // flags_require_stationary.
    if (changed.error().message().find("stationary") != std::string::npos) {
      return base::Fail(errFlagsNeedStationaryKind());
    }
    return base::Fail(changed.error());
  }
  details["kind"] = kind;
  // The caller's copy must follow the write, because setFlags later judges the flags by
  // device.Kind. Without this, a phone becoming stationary_user with the flag "exit" would be
  // refused.
  device.Kind = kind;
  return base::Ok();
}

}  // namespace

// Keeping the kind passes for every device. Otherwise the device must have an owner, must not be
// an external exit, and can only move to one of the two user kinds: otg_user to stationary_user
// passes, stationary_network to stationary_user does not.
base::Status validKindChange(std::string_view kind, const sqlcgen::GetDeviceRow& device) {
  if (kind == device.Kind) return base::Ok();
  const bool person = device.OwnerUserID && device.Kind != kExternalExit;
  if (person && (kind == kStationaryUser || kind == kOnTheGoUser)) return base::Ok();
  return base::Fail(ErrBadRequest("invalid_kind", "kind", "a {} device cannot become {}", device.Kind, kind));
}

// Makes the stored flags equal to `flags`, which is the whole wanted set and not a list of
// additions. It drops what is no longer wanted, then adds what is new. Names and kind are checked
// before the first write.
base::Status setFlags(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                      const std::vector<std::string>& flags, const sqlcgen::GetDeviceRow& device) {
  for (const auto& f : flags) {
    if (!KnownFlag(f)) return base::Fail(ErrBadRequest("invalid_flag", "flags", "unknown flag {}", base::Quote(f)));
  }
  // An empty list passes for every kind, so a mobile device may be sent "no flags".
  if (!flags.empty() && !stationaryKind(device.Kind)) {
    return base::Fail(
        ErrBadRequest("flags_require_stationary", "flags", "flags are only available for stationary devices"));
  }
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto current, q.ListFlagsOfDevice(ctx, device.ID));
  std::set<std::string, std::less<>> have;
  for (const auto& row : current) {
    have.insert(row.Flag);
    // A kept flag is not touched, so its stored configuration survives the update.
    if (std::find(flags.begin(), flags.end(), row.Flag) != flags.end()) continue;
    if (row.Flag == "entry") {
      // An org node depends on the entry flag of its device, so the flag cannot go while a node
      // refers to it. The nodes are read only when "entry" is about to be removed.
      KM_ASSIGN_OR_RETURN(auto nodes, q.ListOrgNodes(ctx));
      for (const auto& n : nodes) {
        if (n.DeviceID == device.ID) {
          return base::Fail(ErrConflict("device_is_org_node", "remove the org node before removing the entry flag"));
        }
      }
    }
    KM_ASSIGN_OR_RETURN(auto deleted,
                        q.DeleteDeviceFlag(ctx, {.OrgID = "", .DeviceID = device.ID, .Flag = row.Flag}));
    static_cast<void>(deleted);  // just listed
  }
  for (const auto& f : flags) {
    // With "entry" stored and "entry", "wireguard", "wireguard" wanted, only the first "wireguard"
    // is inserted; the other two are found in `have`.
    if (!have.insert(f).second) continue;  // kept, or given twice
    KM_TRY(q.SetDeviceFlag(
        ctx, {.OrgID = "", .DeviceID = device.ID, .Flag = f, .Config = "{}", .CreatedAt = tx.NowMillis()}));
  }
  return base::Ok();
}

// Applies the fields that are set, all in one write, so a refusal in a late step also undoes the
// earlier ones. The order matters: the kind is settled before the flags, and the flags before the
// settings that need them, so one update can set a flag and configure it.
Result<DeviceView> Service::UpdateDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                         const DeviceUpdate& u) {
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // An owner who does not manage the device passes only when the name is the sole field given.
    KM_ASSIGN_OR_RETURN(auto device, Gate(ctx, q, p, id, u.NameOnly()));
    const std::int64_t now = tx.NowMillis();

    // A WireGuard device keeps its kind, flags and network; the record is
    // read only when the update would change one of them.
    if ((u.Kind && *u.Kind != device.Kind) || (u.Flags && !u.Flags->empty()) ||
        (u.NetworkID && !u.NetworkID->empty())) {
      auto wg = q.GetWireGuardDevice(ctx, device.ID);
      if (wg) {
        return base::Fail(ErrBadRequest("wireguard_device", "",
                                        "a WireGuard device keeps its kind, has no flags and belongs to no network"));
      }
      // "No rows" is the expected answer for an ordinary device. Another error stops the update,
      // since it leaves open whether the device is a WireGuard one.
      if (!wg.error().Is(db::kNoRows)) return base::Fail(wg.error());
    }

    audit::Details details{{"name", device.Name}};
    if (u.Name) {
      const std::string name(base::TrimSpace(*u.Name));
      // Apart from outer spaces, the name must already be in its sanitised form. "Web-01" is
      // refused, not turned into "web-01", so the caller is not surprised by a different name.
      if (name.empty() || sanitizeName(name) != name) {
        return base::Fail(ErrBadRequest("invalid_device_name", "name",
                                        "use lowercase letters, digits and dashes (max. {})", kMaxDeviceName));
      }
      KM_ASSIGN_OR_RETURN(auto renamed, uniqueErr(q.UpdateDeviceName(ctx, {.Name = name, .UpdatedAt = now,
                                                                           .OrgID = "", .ID = device.ID}),
                                                  "device_name_taken", "another device has this name"));
      static_cast<void>(renamed);  // the gate has just read the row
      details["new_name"] = name;
    }
    if (u.Kind) KM_TRY(ChangeKind(ctx, tx, p, u, device, details));
    if (u.Approved) {
      const bool approved = *u.Approved;
      // Withdrawing approval also clears who approved the device.
      KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceApproved(ctx, {.Approved = approved ? 1 : 0,
                                                                  .ApprovedBy = approved ? p.Name : "",
                                                                  .UpdatedAt = now, .OrgID = "", .ID = device.ID}));
      static_cast<void>(changed);
      details["approved"] = approved;
      if (!approved) {
        // The device's sessions end in the same transaction, so the approval is not withdrawn
        // while they go on.
        KM_TRY(revokeOIDCSessionsTx(ctx, tx, org, {.DeviceID = device.ID}, "device_unapproved", p.Actor()));
      }
    }
    if (u.Blocked) {
      const bool blocked = *u.Blocked;
      KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceBlocked(ctx, {.Blocked = blocked ? 1 : 0, .UpdatedAt = now,
                                                                 .OrgID = "", .ID = device.ID}));
      static_cast<void>(changed);
      details["blocked"] = blocked;
      if (blocked) KM_TRY(revokeOIDCSessionsTx(ctx, tx, org, {.DeviceID = device.ID}, "device_blocked", p.Actor()));
    }
    if (u.KeyExpiryDisabled) {
      // Left empty when expiry is disabled, which clears the stored time.
      std::optional<std::int64_t> expiry;
      if (!*u.KeyExpiryDisabled) {
        KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
        // The lifetime is in seconds and the expiry in milliseconds: a setting of 7,200 gives now
        // + 7,200,000. Enabling expiry counts from now, not from the previous expiry.
        std::int64_t ttl = settings.NodeKeyTTLS > 0 ? settings.NodeKeyTTLS : kDefaultNodeKeyTTLSeconds;
        ttl = std::max(ttl, kMinNodeKeyTTLSeconds);
        expiry = now + ttl * 1000;
      }
      KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceKeyExpiry(ctx, {.KeyExpiry = expiry, .UpdatedAt = now,
                                                                   .OrgID = "", .ID = device.ID}));
      static_cast<void>(changed);
      details["key_expiry_disabled"] = *u.KeyExpiryDisabled;
    }
    if (u.Flags) {
      KM_TRY(setFlags(ctx, tx, org, *u.Flags, device));
      details["flags"] = AuditList(*u.Flags);
    }
    if (u.NetworkID) {
      // The row is read again because the kind step may have changed the network, and `device` was
      // updated only in its kind.
      KM_ASSIGN_OR_RETURN(auto fresh, q.GetDevice(ctx, device.ID));
      KM_TRY(setDeviceNetwork(ctx, tx, p, *u.NetworkID, fresh));
      details["network_id"] = *u.NetworkID;
    }
    if (u.ExitAllowLAN) {
      // Checked after the flag step, so an "exit" flag added by this very update counts, and one
      // removed by it does not.
      if (!FlagPresent(ctx, q, device.ID, "exit")) {
        return base::Fail(ErrBadRequest("exit_flag_missing", "exitAllowLan", "set the exit flag first"));
      }
      // Writes the flag again with a new configuration, replacing the one stored.
      KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = "", .DeviceID = device.ID, .Flag = "exit",
                                   .Config = ExitFlagConfig{*u.ExitAllowLAN}.JSON(), .CreatedAt = now}));
      details["exit_allow_lan"] = *u.ExitAllowLAN;
    }
    if (u.WireGuard) {
      if (!FlagPresent(ctx, q, device.ID, "wireguard")) {
        return base::Fail(ErrBadRequest("wireguard_flag_missing", "wireguard", "set the wireguard flag first"));
      }
      KM_ASSIGN_OR_RETURN(const WireGuardFlagConfig config, ValidWireGuard(*u.WireGuard));
      KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = "", .DeviceID = device.ID, .Flag = "wireguard",
                                   .Config = config.JSON(), .CreatedAt = now}));
      details["wireguard"] = AuditWireGuard(config);
    }
    // Sent even for an update with no field set, which is also audited, with the device name
    // alone.
    tx.Emit(events::kOrgDevice, org, device.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "device.update", "device", device.ID, std::move(details));
  }));
  // Read after the write has succeeded, so the caller gets the stored state as this principal may
  // see it.
  return GetDevice(ctx, p, id);
}

// Moves the expiry to the present moment, which already counts as expired. The owner may do this
// without managing the device.
Status Service::ExpireDeviceKey(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto device, Gate(ctx, q, p, id, true));
    KM_ASSIGN_OR_RETURN(auto changed, q.SetDeviceKeyExpiry(ctx, {.KeyExpiry = tx.NowMillis(),
                                                                 .UpdatedAt = tx.NowMillis(), .OrgID = "",
                                                                 .ID = device.ID}));
    static_cast<void>(changed);
    tx.Emit(events::kOrgDevice, org, device.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "device.expire_key", "device", device.ID, {{"name", device.Name}});
  });
}

Status Service::DeleteDevice(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(auto device, Gate(ctx, tx.Org(org), p, id, true));
    return deleteDeviceTx(ctx, tx, org, device.ID, p.Actor(), "");
  });
}

// Removes a device on behalf of the system, with no principal to check. Success is also returned
// when there is nothing to delete, so repeating the call does no harm; a device not marked
// ephemeral stays.
Status Service::DeleteEphemeralDevice(const base::Context& ctx, std::string_view org_id, std::string_view id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto device = tx.Org(org_id).GetDevice(ctx, id);
    if (!device || device->Ephemeral != 1) return base::Ok();
    return deleteDeviceTx(ctx, tx, org_id, id, audit::SystemActor(), "ephemeral device disconnected");
  });
}

// The one path by which both public deletions remove a device. It checks no rights, so the caller
// must have done that, and it runs in the caller's transaction. The gateway and host checks come
// before the first write.
Status Service::deleteDeviceTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id, std::string_view id,
                               const audit::Actor& actor, std::string_view reason) {
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto device, notFound(q.GetDevice(ctx, id), "device"));
  KM_ASSIGN_OR_RETURN(auto exits, q.CountExternalExitsOfGateway(ctx, device.ID));
  if (exits > 0) {
    return base::Fail(ErrConflict("device_is_gateway",
                                  "the device is the gateway of an external exit; move or delete the exit first"));
  }
  KM_ASSIGN_OR_RETURN(auto hosted, q.CountWireGuardDevicesOfGateway(ctx, device.ID));
  if (hosted > 0) {
    return base::Fail(
        ErrConflict("device_hosts_wireguard", "the device hosts WireGuard devices; move or delete them first"));
  }
  // The quarantine follows the key's expiry: 90 days ahead gives 90 days, an expiry in the past or
  // within the next day gives one day, and no expiry gives 365 days.
  const std::int64_t until = quarantineUntil(tx.Now, device.KeyExpiry);
  for (const std::string* addr : {&device.IPv4, &device.IPv6}) {
    if (!addr->empty()) KM_TRY(q.QuarantineAddr(ctx, {.OrgID = "", .Addr = *addr, .Until = until}));
  }
  KM_TRY(revokeOIDCSessionsTx(ctx, tx, org_id, {.DeviceID = device.ID}, "device_deleted", actor));
  KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteDevice(ctx, device.ID));
  static_cast<void>(deleted);  // read above in this transaction
  tx.Emit(events::kOrgDevice, org_id, device.ID);
  // The empty id makes this an event for the organisation as a whole, not for one device.
  tx.Emit(events::kRelays, org_id, "");
  audit::Details details{{"name", device.Name}, {"ipv4", device.IPv4}, {"ipv6", device.IPv6}};
  // Only deletion by the system passes a reason; one asked for by a principal has no such entry.
  if (!reason.empty()) details["reason"] = reason;
  return audit::Org(ctx, tx, org_id, actor, "device.delete", "device", device.ID, std::move(details));
}

// Moves devices into new address ranges and returns how many were changed. An address that still
// fits is kept, each family on its own. An error may come after some devices were rewritten, so
// the caller must let the transaction fail with it.
Result<std::int64_t> Service::renumberDevices(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                              const pools& new_pools) {
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto devices, q.ListDeviceAddrs(ctx));
  KM_ASSIGN_OR_RETURN(AddrSet taken, takenAddrs(ctx, q, tx.Now));
  // Holds `taken` by reference, so it sees the addresses that renew adds during the loop.
  const ipam::TakenFn is_taken = [&](const Addr& a) { return taken.Contains(a) || new_pools.excluded(a); };
  const std::int64_t until = ms(tx.Now + kRenumberQuarantine);

  // A new address of one family, taken at once for the devices after it.
  auto renew = [&](const netip::Prefix& range, std::string_view family) -> Result<std::string> {
    // A range that does not parse holds no address at all.
    Result<Addr> a = base::Fail(ipam::kExhausted);
    if (range.IsValid()) a = ipam::Allocate(range, is_taken);
    if (!a) {
      if (a.error().Is(ipam::kExhausted)) {
        return base::Fail(ErrConflict("address_range_exhausted", "the new {} range is too small for all devices",
                                      family));
      }
      return base::Fail(a.error().Wrap(fmt::format("allocate an {} address", family)));
    }
    // Without this, the next device could be given the same address, since the set was read before
    // the loop.
    taken.Insert(*a);
    return a->ToString();
  };
  // An empty or unreadable text does not fit, and neither does an address of the other family, so
  // the device gets a new one.
  auto fits = [&](const std::string& text, bool v4) {
    auto a = Addr::Parse(text);
    return a && a->Is4() == v4 && new_pools.valid(*a);
  };

  std::int64_t count = 0;
  for (const auto& d : devices) {
    const bool keep4 = fits(d.IPv4, true);
    const bool keep6 = fits(d.IPv6, false);
    if (keep4 && keep6) continue;
    std::string ipv4 = d.IPv4;
    std::string ipv6 = d.IPv6;
    if (!keep4) {
      KM_ASSIGN_OR_RETURN(ipv4, renew(new_pools.IPv4, "IPv4"));
    }
    if (!keep6) {
      KM_ASSIGN_OR_RETURN(ipv6, renew(new_pools.IPv6, "IPv6"));
    }
    for (const auto* old : {&d.IPv4, &d.IPv6}) {
      // Skips a family without an old address and an address the device keeps; quarantining the
      // latter would block an address in use.
      if (old->empty() || *old == ipv4 || *old == ipv6) continue;
      KM_TRY(q.QuarantineAddr(ctx, {.OrgID = "", .Addr = *old, .Until = until}));
    }
    // Both families are written together, the kept one with its old value.
    KM_TRY(q.SetDeviceAddresses(ctx, {.IPv4 = ipv4, .IPv6 = ipv6, .UpdatedAt = tx.NowMillis(), .OrgID = "",
                                      .ID = d.ID}));
    tx.Emit(events::kOrgDevice, org_id, d.ID);
    ++count;
  }
  return count;
}

}  // namespace kestramar::core
