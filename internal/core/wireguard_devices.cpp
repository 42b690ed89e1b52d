// WireGuard devices: client keys, enrolment tokens, issuing a configuration,
// creation and the device view.

#include "internal/core/wireguard_devices.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/core/errors.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

// Device creation runs as one store write: it checks the request against the org settings, stores
// the device row and its WireGuard record, then issues the client configuration from the stored
// rows. Input that can be judged alone (platform, endpoint family, client key) is checked before
// the write starts. issueWireGuard must run after both inserts, and it replaces the provisional
// issue data with the real hash. GetWireGuardDevice later computes that hash again from current
// data to tell whether the client's configuration still matches. wireGuardOf is the shared lookup
// that also decides whether the principal may see the device.
constexpr std::string_view kPlatforms[] = {"iphone", "ipad", "android_tv", "other", "fritzbox", "router"};

// The match is exact and case-sensitive, so "iPhone" and an empty string are both unknown.
bool knownPlatform(std::string_view p) {
  for (auto k : kPlatforms) {
    if (k == p) return true;
  }
  return false;
}

// These two stand for a whole network behind a router; creation stores them as "stationary_user"
// and "network", the other platforms as "otg_user" and "phone".
bool networkPlatform(std::string_view p) { return p == "fritzbox" || p == "router"; }

// Empty means "auto"; 400 invalid_endpoint_family for anything else unknown.
Result<std::string> endpointFamily(std::string_view family) {
  if (family.empty()) return std::string("auto");
  if (family == "auto" || family == "ipv4" || family == "ipv6") return std::string(family);
  return base::Fail(ErrBadRequest("invalid_endpoint_family", "endpointFamily", "use auto, ipv4 or ipv6"));
}

audit::Value::List auditList(const std::vector<std::string>& texts) {
  audit::Value::List out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// An empty Private is the signal for a key the user brought. issueWireGuard derives OwnKey from it
// and then skips the pickup, so a server-made pair must always carry its private half.
Result<wgClientKeys> newClientKeys(std::string_view client_public_key) {
  if (client_public_key.empty()) {
    auto [priv, pub] = wgKeyPair();
    return wgClientKeys{std::move(priv), std::move(pub)};
  }
  auto key = parseWGKey(client_public_key);
  if (!key) return base::Fail(ErrBadRequest("invalid_client_key", "clientPublicKey", "not a WireGuard public key"));
  return wgClientKeys{"", std::move(*key)};
}

// The hash covers only the secret part, while the sealed value holds the whole token text
// including the device id. The seal is bound to the field name and the device, so opening it takes
// the same two values.
wgEnrollment newEnrollment(const secrets::Box& box, std::string_view device_id) {
  const secrets::Token t = secrets::NewTokenWithID("wge", device_id);
  return {secrets::HashSecret(t.secret), box.Seal(t.Text(), wireGuardSealBinding("enroll_token_enc", device_id))};
}

// Only ownership counts here, so a principal who merely manages the device is refused, and a
// device without an owner refuses everyone. The check for an empty UserID keeps a principal
// without a user from matching an empty owner.
Status requireOwnWireGuard(const authn::Principal& p, const sqlcgen::GetDeviceRow& device) {
  if (!p.UserID.empty() && device.OwnerUserID && *device.OwnerUserID == p.UserID) return base::Ok();
  return base::Fail(ErrForbidden("not_device_owner", "only the device's owner does this"));
}

// Serves both creation and rotation. The record comes in by value, so putting the new public key
// into it changes only this copy; the stored row changes through SetWireGuardClientKey.
Result<core::WireGuardConfig> Service::issueWireGuard(const base::Context& ctx, store::Tx& tx,
                                                      sqlcgen::WireguardDevice record, const sqlcgen::Device& device,
                                                      const wgHost& host, const wgClientKeys& keys) {
  const auto q = tx.Org(record.OrgID);
  record.ClientPublicKey = keys.Public;
  KM_ASSIGN_OR_RETURN(wgConfParams params, wgParams(ctx, q, record.OrgID, record, device, host, true));
  sqlcgen::SetWireGuardClientKeyParams set;
  set.ClientPublicKey = keys.Public;
  set.OwnKey = keys.Private.empty() ? 1 : 0;
  // Taken before the private key is put into params. GetWireGuardDevice also hashes params without
  // adding that key, and the two results have to be comparable.
  set.IssuedHash = wireGuardIssuedHash(params);
  set.IssuedAt = tx.NowMillis();
  set.OrgID = record.OrgID;
  set.DeviceID = record.DeviceID;

  core::WireGuardConfig out;
  out.Platform = record.Platform;
  out.Filename = wgFilename(device.Name, ".conf");
  // A server-made key is kept sealed until the pickup ends: issued at 12:00:00, with 900 seconds
  // allowed, it expires at 12:15:00. With the user's own key these fields keep their defaults and
  // out.ExpiresAt stays zero.
  if (!keys.Private.empty()) {
    const base::TimePoint expiry = tx.Now + kWireGuardPickup;
    set.ClientPrivateKeyEnc =
        tx.Box().Seal(keys.Private, wireGuardSealBinding("client_private_key_enc", record.DeviceID));
    set.PickupExpiresAt = ms(expiry);
    out.ExpiresAt = expiry;
    if (record.Platform == "iphone" || record.Platform == "ipad") {
      // The token text leaves only inside this URL and just the hash of its secret is stored, so
      // the link cannot be rebuilt later. The token carries the device id, which is how
      // WireGuardProfile finds the record.
      const secrets::Token t = secrets::NewTokenWithID("wgp", record.DeviceID);
      set.PickupTokenHash = secrets::HashSecret(t.secret);
      out.ProfileURL = PublicURL() + "/api/v1/wireguard/profile/" + t.Text();
    }
  }
  KM_TRY(uniqueErr(q.SetWireGuardClientKey(ctx, set), "client_key_in_use", "this key is in use on the gateway"));
  // Filled in only after the update has succeeded, and only for rendering. For a user's own key it
  // stays empty.
  params.PrivateKey = keys.Private;
  out.Conf = renderWireGuardConf(params);
  return out;
}

// The id is drawn before the write because the inserts, the seals and the closing read all need
// the same one. config is filled inside the closure and returned only if the whole write succeeds.
Result<std::pair<WireGuardDevice, core::WireGuardConfig>> Service::CreateWireGuardDevice(
    const base::Context& ctx, const authn::Principal& p, const WireGuardDeviceInput& in) {
  if (p.Kind != authn::kKindUser || p.UserID.empty()) {
    return base::Fail(ErrForbidden("user_required", "only users add WireGuard devices"));
  }
  if (!knownPlatform(in.Platform)) {
    return base::Fail(ErrBadRequest("invalid_platform", "platform", "unknown platform {}", base::Quote(in.Platform)));
  }
  KM_ASSIGN_OR_RETURN(const std::string family, endpointFamily(in.EndpointFamily));
  KM_ASSIGN_OR_RETURN(const wgClientKeys keys, newClientKeys(in.ClientPublicKey));
  const std::string id = secrets::NewID();
  const std::string org = p.OrgID;
  core::WireGuardConfig config;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
    if (settings.WireguardDevices != 1) return base::Fail(ErrWireGuardDisabled().ToFailure());
    OrgSettings ranges;
    ranges.IPv4Range = settings.IPv4Range;
    ranges.VirtualPoolV4 = settings.VirtualPoolV4;
    ranges.MappingPoolV4 = settings.MappingPoolV4;
    KM_ASSIGN_OR_RETURN(const checkedLAN lan,
                        checkLAN(in.Platform, in.LANAddress, in.LAN, in.AllowedSources, ranges));
    KM_ASSIGN_OR_RETURN(const wgHost host, chooseWireGuardHost(ctx, q, org, in.GatewayID));
    // Called for its error alone; the endpoint itself is worked out again when the configuration
    // is issued.
    KM_TRY(wgEndpoint(in.Platform, family, true, host));
    KM_TRY(wireGuardRoom(ctx, tx, org, host));
    KM_ASSIGN_OR_RETURN(const DeviceAddrs addrs, allocateAddrs(ctx, tx, org));
    std::string wanted(unicode::TrimSpace(in.Name));
    // Without a name the platform serves as one, with underscores turned into dashes: "android_tv"
    // becomes "android-tv". uniqueDeviceName then settles the final name.
    if (wanted.empty()) {
      wanted = in.Platform;
      std::replace(wanted.begin(), wanted.end(), '_', '-');
    }
    KM_ASSIGN_OR_RETURN(const std::string name, uniqueDeviceName(ctx, q, wanted, ""));
    const bool network = networkPlatform(in.Platform);
    // When the org asks for no approval, the device starts approved with "auto" as the approver;
    // otherwise it starts unapproved with an empty approver.
    const bool approved = settings.DeviceApproval == 0;

    sqlcgen::CreateDeviceParams d;
    d.ID = id;
    d.OrgID = org;
    d.Name = name;
    d.Kind = network ? "stationary_user" : "otg_user";
    d.OwnerUserID = p.UserID;
    d.IPv4 = addrs.IPv4.ToString();
    d.IPv6 = addrs.IPv6.ToString();
    d.HostCapabilities = "[]";
    d.Approved = approved ? 1 : 0;
    d.ApprovedBy = approved ? "auto" : "";
    d.CreatedAt = now;
    d.UpdatedAt = now;
    KM_TRY(uniqueErr(q.CreateDevice(ctx, d), "device_name_taken", "another device has this name"));

    // This pair belongs to the listener and is separate from the client's keys. Its private half
    // is stored only sealed, under a binding of its own.
    const auto [listener_private, listener_public] = wgKeyPair();
    const wgEnrollment enroll = newEnrollment(tx.Box(), id);
    sqlcgen::CreateWireGuardDeviceParams w;
    w.OrgID = org;
    w.DeviceID = id;
    w.Kind = network ? "network" : "phone";
    w.Platform = in.Platform;
    w.SharedGatewayID = nullStr(host.SharedID);
    w.GatewayDeviceID = nullStr(host.DeviceID);
    w.ListenerPrivateKeyEnc = tx.Box().Seal(listener_private, wireGuardSealBinding("listener_private_key_enc", id));
    w.ListenerPublicKey = listener_public;
    w.ClientPublicKey = keys.Public;
    w.EnrollTokenHash = enroll.Hash;
    w.EnrollTokenEnc = enroll.Sealed;
    w.LANCIDR = nullStr(lan.LAN);
    w.LANAddress = nullStr(lan.LANAddress);
    w.AllowedSources = jsonStr(lan.AllowedSources);
    w.EndpointFamily = family;
    // A placeholder until issueWireGuard writes the real hash later in this same write.
    w.IssuedHash = "-";
    w.IssuedAt = now;
    w.CreatedAt = now;
    KM_TRY(uniqueErr(q.CreateWireGuardDevice(ctx, w), "client_key_in_use", "this key is in use on the gateway"));

    // Read back because issueWireGuard and deviceOf work on row types, not on the insert
    // parameters.
    KM_ASSIGN_OR_RETURN(const sqlcgen::WireguardDevice record, q.GetWireGuardDevice(ctx, id));
    KM_ASSIGN_OR_RETURN(auto row, q.GetDevice(ctx, id));
    KM_ASSIGN_OR_RETURN(config, issueWireGuard(ctx, tx, record, deviceOf(std::move(row)).Device, host, keys));
    tx.Emit(events::kOrgDevice, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "wireguard.create", "device", id,
                      {{"name", name},
                       {"platform", in.Platform},
                       {"kind", w.Kind},
                       {"gateway_id", host.ID()},
                       {"own_key", keys.Private.empty()},
                       {"approved", approved},
                       {"ipv4", d.IPv4},
                       {"ipv6", d.IPv6},
                       {"lan", lan.LAN},
                       {"allowed_sources", auditList(lan.AllowedSources)}});
  }));
  // Read through the store after the write has finished, so the view goes through the same
  // visibility check as any later request.
  KM_ASSIGN_OR_RETURN(WireGuardDevice view, GetWireGuardDevice(ctx, p, id));
  return std::pair{std::move(view), std::move(config)};
}

// A device the principal may not see gives the same "device" not-found error as one that does not
// exist, so its existence is not revealed. Visibility is therefore settled before the WireGuard
// record is looked up.
Result<std::pair<sqlcgen::GetDeviceRow, sqlcgen::WireguardDevice>> Service::wireGuardOf(
    const base::Context& ctx, const store::OrgQ& q, std::string_view org_id, const authn::Principal& p,
    std::string_view id) {
  static_cast<void>(org_id);
  KM_ASSIGN_OR_RETURN(auto device, notFound(q.GetDevice(ctx, id), "device"));
  KM_ASSIGN_OR_RETURN(const bool sees, seesDevice(ctx, q, p, device));
  if (!sees) return base::Fail(ErrNotFound("device"));
  KM_ASSIGN_OR_RETURN(auto record, notFound(q.GetWireGuardDevice(ctx, id), "WireGuard device"));
  return std::pair{std::move(device), std::move(record)};
}

Result<WireGuardDevice> Service::GetWireGuardDevice(const base::Context& ctx, const authn::Principal& p,
                                                    std::string_view id) {
  const std::string org = p.OrgID;
  const auto q = Store.Org(org);
  KM_ASSIGN_OR_RETURN(auto rows, wireGuardOf(ctx, q, org, p, id));
  auto& [row, record] = rows;
  WireGuardDevice v;
  KM_ASSIGN_OR_RETURN(v.Device, GetDevice(ctx, p, id));
  KM_ASSIGN_OR_RETURN(const wgHost host, wireGuardHost(ctx, q, org, record));
  v.Kind = record.Kind;
  v.Platform = record.Platform;
  v.ListenerPublicKey = record.ListenerPublicKey;
  v.ClientPublicKey = record.ClientPublicKey;
  v.LANAddress = record.LANAddress.value_or("");
  v.LAN = record.LANCIDR.value_or("");
  v.AllowedSources = JSONStrings(record.AllowedSources);
  v.EndpointFamily = record.EndpointFamily;
  v.IssuedAt = FromMs(record.IssuedAt);
  v.OwnKey = record.OwnKey == 1;
  v.Enrolling = record.EnrollTokenHash && !record.EnrollTokenHash->empty();
  v.Gateway = {.ID = host.ID(), .Name = host.Name, .Instance = !host.SharedID.empty(), .Hosting = host.Hosting};
  // The comparison is strict, in step with pickupOpen: a pickup expiring at 900000 ms still shows
  // at 899999 and is gone at 900000. A missing or empty sealed key also means there is nothing to
  // pick up.
  if (record.ClientPrivateKeyEnc && !record.ClientPrivateKeyEnc->empty() && record.PickupExpiresAt &&
      *record.PickupExpiresAt > ms(Store.Now())) {
    v.PickupUntil = FromMs(*record.PickupExpiresAt);
  }
  // Built from the record, device and host as they are now. If a change since issuing alters what
  // the hash covers, OutOfDate turns true until a new configuration is issued.
  KM_ASSIGN_OR_RETURN(const wgConfParams params,
                      wgParams(ctx, q, org, record, deviceOf(std::move(row)).Device, host, false));
  v.Endpoint = params.Endpoint;
  v.OutOfDate = wireGuardIssuedHash(params) != record.IssuedHash;
  // The leg status comes from wgLegs_ and not from the record, so Leg stays empty when nothing is
  // held there for this org and device.
  if (auto leg = wgLegs_.Load(OrgKey(org, id))) v.Leg = *leg;
  return v;
}

}  // namespace kestramar::core
