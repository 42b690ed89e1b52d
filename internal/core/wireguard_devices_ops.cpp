// WireGuard device operations after creation: changes, a new client key,
// the one-time read-back and profile link, renewal of the hosted node's
// enrolment, and the sweep of expired pickups.

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/core/errors.h"
#include "internal/core/wireguard_devices.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/db/sqlcgen/wireguard_lookup.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

// Changes to an existing device load their rows with wireGuardOf inside a store write, check the
// principal's rights there, and record an event and an audit entry along with the change. Updates
// are open to managers and the owner, while rotation, read-back and renewal are for the owner
// alone. The profile link has no principal and rests on its token instead. A server-made private
// key can be handed out again once: WireGuardConfig and WireGuardProfile both open it and clear
// the pickup, so whichever comes first closes the other. Rotation goes through issueWireGuard,
// which starts a new pickup when the server makes the key.
audit::Value::List auditTexts(const std::vector<std::string>& texts) {
  audit::Value::List out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The deadline itself is already too late: with an expiry of 900000 ms, 899999 is open and 900000
// is closed. A true result also means ClientPrivateKeyEnc holds a value, which callers rely on
// when they dereference it.
bool pickupOpen(const sqlcgen::WireguardDevice& r, std::int64_t now) {
  return r.ClientPrivateKeyEnc && !r.ClientPrivateKeyEnc->empty() && r.PickupExpiresAt && now < *r.PickupExpiresAt;
}

// RFC 2045 token characters.
bool plainToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Refuses controls and space (up to 0x20), DEL and everything above it, and the listed
    // separators. "tv.conf" passes, while "my tv.conf" or a name with UTF-8 letters has to be
    // quoted.
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                                       std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host part of a remote address: "[::1]:80" gives "::1", "1.2.3.4:80"
// gives "1.2.3.4"; an address without a port is taken whole.
std::string hostOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a colon after the bracket the text is returned whole, brackets included.
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  // Exactly one colon means host and port. A bare IPv6 address such as "::1" has more than one and
  // must not be cut at the first.
  const auto colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

}  // namespace

// A filename that is a plain token goes in bare; any other, an empty one included, is quoted with
// a backslash before each quote and backslash, so a"b becomes "a\"b".
std::vector<std::pair<std::string, std::string>> WireGuardProfileHeaders(std::string_view filename) {
  std::string disposition = "attachment; filename=";
  if (plainToken(filename)) {
    disposition += filename;
  } else {
    disposition += '"';
    for (char c : filename) {
      if (c == '"' || c == '\\') disposition += '\\';
      disposition += c;
    }
    disposition += '"';
  }
  // The body contains a private key, so "no-store" keeps caches from holding it, and "nosniff"
  // holds the client to the declared type.
  return {{"Content-Type", "application/x-apple-aspen-config"},
          {"Content-Disposition", disposition},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
}

// Fields are merged with the stored values first and then validated together, so the record is
// written as one consistent whole. The client key and the issued hash are left alone; a change
// that affects the configuration shows up as OutOfDate in the returned view.
Result<WireGuardDevice> Service::UpdateWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                                       std::string_view id, const WireGuardDeviceUpdate& u) {
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(auto rows, wireGuardOf(ctx, q, org, p, id));
    auto& [device, record] = rows;
    KM_ASSIGN_OR_RETURN(const bool manages, managesDevice(ctx, q, p, device));
    const bool owner = !p.UserID.empty() && device.OwnerUserID && *device.OwnerUserID == p.UserID;
    // Either right is enough. For anyone else deviceDenied picks the error, as the device has
    // already passed the visibility check.
    if (!manages && !owner) return base::Fail(deviceDenied(ctx, q, p, device));
    KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
    audit::Details details{{"name", device.Name}};

    if (u.Name) {
      const std::string name(unicode::TrimSpace(*u.Name));
      // Sending the current name back is no change: it skips both the name check and the update.
      if (name != device.Name) {
        // sanitizeName serves as a test here: a name it would alter is refused instead of being
        // quietly rewritten.
        if (sanitizeName(name) != name) {
          return base::Fail(ErrBadRequest("invalid_device_name", "name",
                                          "use lowercase letters, digits and dashes (max. 55)"));
        }
        KM_TRY(uniqueErr(q.UpdateDeviceName(ctx, {.Name = name, .UpdatedAt = now, .OrgID = "", .ID = device.ID}),
                         "device_name_taken", "another device has this name"));
        details["new_name"] = name;
      }
    }

    OrgSettings ranges;
    ranges.IPv4Range = settings.IPv4Range;
    ranges.VirtualPoolV4 = settings.VirtualPoolV4;
    ranges.MappingPoolV4 = settings.MappingPoolV4;
    // Values that were not sent come from the record, so checkLAN sees the full combination and
    // runs even when only the name changes. The current org ranges apply to stored values too.
    const std::string lan_address =
        u.LANAddress ? std::string(unicode::TrimSpace(*u.LANAddress)) : record.LANAddress.value_or("");
    std::string lan = u.LAN ? std::string(unicode::TrimSpace(*u.LAN)) : record.LANCIDR.value_or("");
    if (!u.LAN && record.Platform == "fritzbox") lan.clear();
    const std::vector<std::string> sources =
        u.AllowedSources ? *u.AllowedSources : JSONStrings(record.AllowedSources);
    KM_ASSIGN_OR_RETURN(const checkedLAN checked, checkLAN(record.Platform, lan_address, lan, sources, ranges));

    std::string family = record.EndpointFamily;
    // Absent keeps the stored family, while an empty string resets it to "auto".
    if (u.EndpointFamily) {
      const std::string& f = *u.EndpointFamily;
      if (!f.empty() && f != "auto" && f != "ipv4" && f != "ipv6") {
        return base::Fail(ErrBadRequest("invalid_endpoint_family", "endpointFamily", "use auto, ipv4 or ipv6"));
      }
      family = f.empty() ? "auto" : f;
    }

    KM_ASSIGN_OR_RETURN(wgHost host, wireGuardHost(ctx, q, org, record));
    bool moved = false;
    // With current host "g1", an absent field or "g1" changes nothing, while "g2" or an empty
    // string goes to chooseWireGuardHost. An empty string counts as a move even if the choice
    // falls on the same host, so the room check and a new enrolment follow.
    if (u.GatewayID && (u.GatewayID->empty() || *u.GatewayID != host.ID())) {
      KM_ASSIGN_OR_RETURN(host, chooseWireGuardHost(ctx, q, org, *u.GatewayID));
      KM_TRY(wireGuardRoom(ctx, tx, org, host));
      moved = true;
      details["gateway_id"] = host.ID();
    }
    // Checked only when the family or the gateway was sent, so a rename does not fail because the
    // present host has no suitable endpoint.
    if (u.EndpointFamily || u.GatewayID) KM_TRY(wgEndpoint(record.Platform, family, true, host));

    // No key changes here, but a move can bring the client key to a gateway where it is already
    // taken, hence the key error.
    KM_TRY(uniqueErr(q.UpdateWireGuardDevice(ctx, {.SharedGatewayID = nullStr(host.SharedID),
                                                   .GatewayDeviceID = nullStr(host.DeviceID),
                                                   .LANCIDR = nullStr(checked.LAN),
                                                   .LANAddress = nullStr(checked.LANAddress),
                                                   .AllowedSources = jsonStr(checked.AllowedSources),
                                                   .EndpointFamily = family,
                                                   .UpdatedAt = now,
                                                   .OrgID = "",
                                                   .DeviceID = device.ID}),
                     "client_key_in_use", "this key is in use on the gateway"));
    // The new host needs a token of its own. Replacing the hash also means the earlier token no
    // longer matches the record.
    if (moved) {
      const wgEnrollment e = newEnrollment(tx.Box(), device.ID);
      KM_TRY(q.SetWireGuardEnrollment(
          ctx, {.EnrollTokenHash = e.Hash, .EnrollTokenEnc = e.Sealed, .UpdatedAt = now, .OrgID = "",
                .DeviceID = device.ID}));
    }
    details["lan"] = checked.LAN;
    details["allowed_sources"] = auditTexts(checked.AllowedSources);
    details["endpoint_family"] = family;
    tx.Emit(events::kOrgDevice, org, device.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "wireguard.update", "device", device.ID, std::move(details));
  }));
  return GetWireGuardDevice(ctx, p, id);
}

// The new public key replaces the stored one, so the configuration the client imported before
// stops matching the gateway and the returned one has to be imported. A malformed key is refused
// before the write starts.
Result<core::WireGuardConfig> Service::RotateWireGuardConfig(const base::Context& ctx, const authn::Principal& p,
                                                             std::string_view id,
                                                             std::string_view client_public_key) {
  KM_ASSIGN_OR_RETURN(const wgClientKeys keys, newClientKeys(client_public_key));
  const std::string org = p.OrgID;
  core::WireGuardConfig out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto rows, wireGuardOf(ctx, q, org, p, id));
    auto& [device, record] = rows;
    KM_TRY(requireOwnWireGuard(p, device));
    KM_ASSIGN_OR_RETURN(const bool enabled, wireGuardEnabled(ctx, q));
    if (!enabled) return base::Fail(ErrWireGuardDisabled().ToFailure());
    KM_ASSIGN_OR_RETURN(const wgHost host, wireGuardHost(ctx, q, org, record));
    // Copied first because device is moved from in the next step and the audit entry still needs
    // the name. record is passed by value there and stays usable.
    const std::string name = device.Name;
    KM_ASSIGN_OR_RETURN(out, issueWireGuard(ctx, tx, record, deviceOf(std::move(device)).Device, host, keys));
    tx.Emit(events::kOrgDevice, org, record.DeviceID);
    return audit::Org(ctx, tx, org, p.Actor(), "wireguard.rotate", "device", record.DeviceID,
                      {{"name", name}, {"own_key", keys.Private.empty()}});
  }));
  return out;
}

// Reads back the current configuration without changing keys. ProfileURL stays empty, since only
// the hash of the link's secret is stored.
Result<core::WireGuardConfig> Service::WireGuardConfig(const base::Context& ctx, const authn::Principal& p,
                                                       std::string_view id) {
  const std::string org = p.OrgID;
  core::WireGuardConfig out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto rows, wireGuardOf(ctx, q, org, p, id));
    auto& [device, record] = rows;
    KM_TRY(requireOwnWireGuard(p, device));
    KM_ASSIGN_OR_RETURN(const wgHost host, wireGuardHost(ctx, q, org, record));
    const std::string name = device.Name;
    KM_ASSIGN_OR_RETURN(wgConfParams params,
                        wgParams(ctx, q, org, record, deviceOf(std::move(device)).Device, host, false));
    out.Platform = record.Platform;
    out.Filename = wgFilename(name, ".conf");
    // With the user's own key there is no secret to protect, so this path can be repeated at will,
    // needs no open pickup, and leaves no event or audit entry.
    if (record.OwnKey == 1) {
      out.Conf = renderWireGuardConf(params);
      return base::Ok();
    }
    if (!pickupOpen(record, tx.NowMillis())) return base::Fail(ErrConfigGone().ToFailure());
    KM_ASSIGN_OR_RETURN(params.PrivateKey,
                        tx.Box().Open(*record.ClientPrivateKeyEnc,
                                      wireGuardSealBinding("client_private_key_enc", record.DeviceID)));
    // Cleared in the same write that opened the key, which is what makes the read-back single-use.
    // If opening fails, the closure has already returned and the pickup is left as it was.
    KM_TRY(q.ClearWireGuardPickup(ctx, record.DeviceID));
    out.Conf = renderWireGuardConf(params);
    tx.Emit(events::kOrgDevice, org, record.DeviceID);
    return audit::Org(ctx, tx, org, p.Actor(), "wireguard.config_download", "device", record.DeviceID,
                      {{"name", name}});
  }));
  return out;
}

Status Service::LimitWireGuardProfile(std::string_view remote_addr) {
  if (limiters_.profileLimiter.allow(profileKey(hostOf(remote_addr)), limitClock_->Now())) return base::Ok();
  return base::Fail(Error{429, "rate_limited", "too many attempts, try again later", ""}.ToFailure());
}

// A malformed token, an unknown device, a wrong secret, an expired pickup and a blocked device all
// give the same "gone" error, so the caller cannot tell which applied. Other store failures are
// passed on as they are.
Result<std::pair<std::string, std::string>> Service::WireGuardProfile(const base::Context& ctx,
                                                                      std::string_view token) {
  auto t = secrets::ParseToken(token, "wgp");
  if (!t) return base::Fail(ErrConfigGone().ToFailure());
  // The link names no org, so this lookup goes through the auth scope and uses the id in the
  // token. The secret is not yet verified at this point; the result serves only to find the org
  // and its status.
  auto found = Store.Auth().GetWireGuardDeviceForAuth(ctx, t->id);
  if (!found) {
    if (found.error().Is(db::kNoRows)) return base::Fail(ErrConfigGone().ToFailure());
    return base::Fail(found.error());
  }
  if (found->OrgStatus != "active") return base::Fail(ErrConfigGone().ToFailure());
  const std::string org = found->OrgID;
  std::pair<std::string, std::string> out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Read again inside the write, so that the token check, the deadline and the clearing of the
    // pickup all work on the same record.
    auto record = q.GetWireGuardDevice(ctx, t->id);
    if (!record) {
      if (record.error().Is(db::kNoRows)) return base::Fail(ErrConfigGone().ToFailure());
      return base::Fail(record.error());
    }
    // The order matters: the stored hash must exist before it is dereferenced, and pickupOpen must
    // hold before the sealed key is opened below. A read-back through WireGuardConfig ends the
    // pickup and with it this link.
    if (!record->PickupTokenHash || !secrets::VerifySecret(t->secret, *record->PickupTokenHash) ||
        !pickupOpen(*record, tx.NowMillis()) || (record->Platform != "iphone" && record->Platform != "ipad")) {
      return base::Fail(ErrConfigGone().ToFailure());
    }
    auto row = q.GetDevice(ctx, t->id);
    if (!row) {
      if (row.error().Is(db::kNoRows)) return base::Fail(ErrConfigGone().ToFailure());
      return base::Fail(row.error());
    }
    const ownedDevice owned = deviceOf(std::move(*row));
    // A link issued earlier stops working once the device is blocked or its owner is no longer
    // active, even within the 900 seconds.
    if (owned.Device.Blocked != 0 || owned.OwnerStatus != "active") return base::Fail(ErrConfigGone().ToFailure());
    KM_ASSIGN_OR_RETURN(const wgHost host, wireGuardHost(ctx, q, org, *record));
    KM_ASSIGN_OR_RETURN(wgConfParams params, wgParams(ctx, q, org, *record, owned.Device, host, false));
    KM_ASSIGN_OR_RETURN(params.PrivateKey,
                        tx.Box().Open(*record->ClientPrivateKeyEnc,
                                      wireGuardSealBinding("client_private_key_enc", record->DeviceID)));
    KM_TRY(q.ClearWireGuardPickup(ctx, record->DeviceID));
    // The profile wraps the same rendered configuration, with the private key already in params.
    out.first = renderMobileconfig(renderWireGuardConf(params), params);
    out.second = wgFilename(owned.Device.Name, ".mobileconfig");
    tx.Emit(events::kOrgDevice, org, record->DeviceID);
    // Nobody is signed in on this path, so the entry names a system actor identified by the device
    // and labelled "profile link".
    return audit::Org(ctx, tx, org, audit::Actor{"system", record->DeviceID, "profile link", "", ""},
                      "wireguard.profile_download", "device", record->DeviceID, {{"name", owned.Device.Name}});
  }));
  return out;
}

// Replaces only the enrolment token, so an earlier token stops matching. The client key and issued
// configuration stay as they are, and the user has nothing to import again.
Result<WireGuardDevice> Service::RenewWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view id) {
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto rows, wireGuardOf(ctx, q, org, p, id));
    auto& [device, record] = rows;
    KM_TRY(requireOwnWireGuard(p, device));
    const wgEnrollment e = newEnrollment(tx.Box(), device.ID);
    KM_TRY(q.SetWireGuardEnrollment(ctx, {.EnrollTokenHash = e.Hash, .EnrollTokenEnc = e.Sealed,
                                          .UpdatedAt = tx.NowMillis(), .OrgID = "", .DeviceID = device.ID}));
    tx.Emit(events::kOrgDevice, org, device.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "wireguard.renew", "device", device.ID, {{"name", device.Name}});
  }));
  return GetWireGuardDevice(ctx, p, id);
}

// A late run does not lengthen a pickup, because pickupOpen compares the deadline itself on each
// request.
Status Service::clearExpiredWireGuardPickups(const base::Context& ctx) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    return tx.Auth().ClearExpiredWireGuardPickups(ctx, tx.NowMillis());
  });
}

}  // namespace kestramar::core
