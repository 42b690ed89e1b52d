// What hosting gateways receive for their WireGuard devices, the map of an
// organisation's WireGuard devices for the policy compiler, the enrolment
// of the node a gateway runs for each device, and the legs those nodes
// report.

#include "internal/audit/audit.h"
#include "internal/controlproto/json.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/registration.h"
#include "internal/core/wireguard.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/db/sqlcgen/wireguard_lookup.h"
#include "internal/events/events.h"
#include "internal/policy/policy.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kEnrollTokenKind = "wge";
// These column names are part of the seal binding. A value opens only under the name it was sealed
// with, so changing one of them would make stored values unreadable.
constexpr std::string_view kListenerKeyColumn = "listener_private_key_enc";
constexpr std::string_view kEnrollTokenColumn = "enroll_token_enc";

// The hosted record of any row that carries the WireGuard record's columns.
template <class Row>
Result<controlproto::WireGuardDevice> hostedOf(const secrets::Box& box, std::string_view name, std::string_view ipv4,
                                               std::string_view ipv6, const Row& r) {
  controlproto::WireGuardDevice d;
  // A missing or empty sealed column leaves its field empty, while one that does not open fails
  // the whole record. The token is normally empty once the device has enrolled, because
  // enrollWireGuard clears it.
  if (r.ListenerPrivateKeyEnc && !r.ListenerPrivateKeyEnc->empty()) {
    KM_ASSIGN_OR_RETURN(d.listenerKey, box.Open(*r.ListenerPrivateKeyEnc, wireGuardSealBinding(kListenerKeyColumn,
                                                                                               r.DeviceID)));
  }
  if (r.EnrollTokenEnc && !r.EnrollTokenEnc->empty()) {
    KM_ASSIGN_OR_RETURN(d.enroll, box.Open(*r.EnrollTokenEnc, wireGuardSealBinding(kEnrollTokenColumn, r.DeviceID)));
  }
  d.id = r.DeviceID;
  d.orgId = r.OrgID;
  d.name = std::string(name);
  d.kind = r.Kind;
  d.clientKey = r.ClientPublicKey;
  // Text that does not parse is left out instead of failing the record; the LAN and the allowed
  // sources below are treated alike.
  for (std::string_view text : {ipv4, ipv6}) {
    if (auto a = netip::Addr::Parse(text)) d.addresses.push_back(*a);
  }
  if (r.LANCIDR) {
    if (auto lan = netip::Prefix::Parse(*r.LANCIDR)) d.lan.push_back(*lan);
  }
  for (const auto& s : JSONStrings(r.AllowedSources)) {
    if (auto a = netip::Addr::Parse(s)) d.allowedSources.push_back(*a);
  }
  // Has to come after all other fields are set. The version is computed from the record as it
  // stands, so a field filled in later could change without a new version.
  d.version = controlproto::WireGuardDeviceVersion(d);
  return d;
}

// The same failure for every reason a token is refused, so the caller cannot tell an unknown ID
// from a wrong secret, a used token or an inactive organisation.
base::Failure invalidEnrolment() { return controlproto::ToFailure(ErrEnrollTokenInvalid()); }

// Whether a record holds a pending enrolment token whose verifier matches.
template <class Row>
bool pendingTokenMatches(const Row& r, std::string_view secret) {
  // A null or empty hash means that no enrolment is pending, and nothing is verified then.
  // Clearing the hash is therefore what makes a token work only once.
  return r.EnrollTokenHash && !r.EnrollTokenHash->empty() && secrets::VerifySecret(secret, *r.EnrollTokenHash);
}

}  // namespace

// Ties a sealed value to its table, column and device, so one copied into another row or column
// does not open there. Sealing and opening must pass the same arguments.
std::string wireGuardSealBinding(std::string_view column, std::string_view device_id) {
  return secrets::SealBinding("wireguard_devices", column, device_id);
}

// Entry for callers that hold a plain record. That record has no name or addresses, so they are
// passed beside it.
Result<controlproto::WireGuardDevice> hostedWireGuard(const secrets::Box& box, std::string_view name,
                                                      std::string_view ipv4, std::string_view ipv6,
                                                      const sqlcgen::WireguardDevice& record) {
  return hostedOf(box, name, ipv4, ipv6, record);
}

// Wraps the config in a temporary flag row so that the port is read by the same parser as a stored
// flag.
std::int64_t WireGuardDeviceFlagPort(std::string_view config) {
  sqlcgen::DeviceFlag row;
  row.Flag = "wireguard";
  row.Config = std::string(config);
  return wireGuardFlag(row).Port;
}

Result<std::optional<controlproto::WireGuardService>> Service::GatewayWireGuard(
    const base::Context& ctx, const sqlcgen::SharedGateway& gateway) {
  // No value means that the gateway does not have the role. A gateway with the role but no devices
  // gets a service with an empty list instead.
  if (gateway.WireGuardEnabled != 1) return std::optional<controlproto::WireGuardService>();
  KM_ASSIGN_OR_RETURN(auto rows, Store.Auth().ListHostedWireGuardDevices(ctx, gateway.ID));
  controlproto::WireGuardService svc;
  svc.port = gateway.WireGuardPort;
  svc.devices.reserve(rows.size());
  for (const auto& row : rows) {
    // A record whose sealed values do not open is logged and skipped, so that one bad record does
    // not keep the gateway from serving its other devices.
    auto d = hostedOf(Store.Box, row.Name, row.IPv4, row.IPv6, row);
    if (!d) {
      Log.Warn("open WireGuard device", {{"device", row.DeviceID}, {"err", d.error().message()}});
      continue;
    }
    svc.devices.push_back(std::move(*d));
  }
  return std::optional<controlproto::WireGuardService>(std::move(svc));
}

// Builds a map from device ID to entry. Devices on a shared gateway carry only their ID,
// organisation and kind, with an empty Gateway; those hosted by a device of the organisation carry
// the full hosted record.
Result<std::map<std::string, policy::WireGuardDevice>> Service::OrgWireGuard(const base::Context& ctx,
                                                                             std::string_view org_id) {
  const auto q = Store.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto records, q.ListWireGuardDevices(ctx));
  std::map<std::string, policy::WireGuardDevice> out;
  for (const auto& r : records) {
    policy::WireGuardDevice entry;
    entry.Gateway = r.GatewayDeviceID.value_or("");
    entry.Hosted.id = r.DeviceID;
    entry.Hosted.orgId = r.OrgID;
    entry.Hosted.kind = r.Kind;
    if (r.GatewayDeviceID) {
      auto device = q.GetDevice(ctx, r.DeviceID);
      // A device whose row cannot be read is left out of the map entirely, and so is one whose
      // sealed values do not open. Neither fails the call.
      if (!device) continue;
      auto d = hostedOf(Store.Box, device->Name, device->IPv4, device->IPv6, r);
      if (!d) {
        Log.Warn("open WireGuard device", {{"device", r.DeviceID}, {"err", d.error().message()}});
        continue;
      }
      entry.Hosted = std::move(*d);
    }
    // The hint makes each insert cheap when the records arrive in order of device ID. In another
    // order the map is still right, only slower to build.
    out.emplace_hint(out.end(), r.DeviceID, std::move(entry));
  }
  return out;
}

// Keeps the leg together with the time on the store's clock at which it was reported.
void Service::SetWireGuardLeg(std::string_view org_id, std::string_view device_id,
                              const controlproto::WireGuardLeg& leg) {
  wgLegs_.Store(OrgKey(org_id, device_id), WireGuardLegStatus{leg, Store.Now()});
}

// Also false when the lookup itself fails, as the error is dropped.
bool Service::IsWireGuardDevice(const base::Context& ctx, std::string_view org_id, std::string_view device_id) {
  return Store.Org(org_id).GetWireGuardDevice(ctx, device_id).has_value();
}

Result<controlproto::RegisterResponse> Service::enrollWireGuard(const base::Context& ctx, const RegisterInput& in) {
  // An installed hand-off takes the enrolment over (tests of the register
  // roads install one).
  if (auto h = enrolments_.load(std::memory_order_acquire); h && h->WireGuard) return h->WireGuard(ctx, in);

  auto token = secrets::ParseToken(in.Req.enrollToken, kEnrollTokenKind);
  if (!token) return base::Fail(invalidEnrolment());
  auto found = Store.Auth().GetWireGuardDeviceForAuth(ctx, token->id);
  // A first check outside the write, so that a bad token never opens a write transaction. It also
  // requires an active organisation.
  if (!found || found->OrgStatus != "active" || !pendingTokenMatches(*found, token->secret)) {
    return base::Fail(invalidEnrolment());
  }
  const std::string org_id = found->OrgID;
  const std::string device_id = found->DeviceID;

  // Binding the keys, using up the token, the event and the audit record share one write, so a
  // failure in any step that returns one undoes them all.
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    auto record = q.GetWireGuardDevice(ctx, device_id);
    // Checked again inside the write, since the token may have been used after the first lookup.
    // Of two enrolments with the same token, the second finds the hash cleared and is refused.
    if (!record || !pendingTokenMatches(*record, token->secret)) return base::Fail(invalidEnrolment());
    auto device = q.GetDevice(ctx, device_id);
    if (!device) return base::Fail(invalidEnrolment());

    const std::string machine = in.Machine.String();
    // The machine key is looked up across organisations. A match on this very device is allowed,
    // which lets the same machine enrol again on a renewal.
    if (auto other = tx.Auth().GetDeviceByMachineKey(ctx, machine);
        other && (other->OrgID != org_id || other->ID != device_id)) {
      return base::Fail(controlproto::ToFailure(
          {std::string(controlproto::kMachineInUse), std::string(controlproto::kMsgMachineOtherDevice)}));
    }
    KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));

    // A device whose key expiry was turned off keeps it off; a first
    // enrolment, or a device whose key expires, gets a fresh expiry.
    const bool renewal = device->NodeKey.has_value();
    std::optional<std::int64_t> key_expiry;
    // The setting is in seconds and the clock in milliseconds: at now = 1,000,000 a setting of
    // 3600 gives 4,600,000. A setting of 0 gives no expiry.
    if ((!renewal || device->KeyExpiry) && settings.NodeKeyTTLS > 0) {
      key_expiry = now + settings.NodeKeyTTLS * 1000;
    }
    const auto& hi = in.Req.hostinfo;
    // A node key that breaks the unique constraint comes back as "node_key_in_use" instead of a
    // raw database error.
    KM_TRY(uniqueErr(q.BindWireGuardDevice(ctx, {.MachineKey = machine,
                                                  .NodeKey = in.Req.nodeKey.String(),
                                                  .DiscoKey = in.Req.discoKey.String(),
                                                  .Hostname = hi.hostname,
                                                  .OS = hi.os,
                                                  .OSVersion = hi.osVersion,
                                                  .AgentVersion = hi.agentVersion,
                                                  .HostCapabilities = jsonStr(hi.capabilities),
                                                  .KeyExpiry = key_expiry,
                                                  .UpdatedAt = now,
                                                  .OrgID = "",
                                                  .ID = device_id}),
                     "node_key_in_use", "the node key is in use"));
    // Clears both forms of the token. Without the hash it cannot be used again, and without the
    // sealed copy hostedOf no longer sends it to the gateway.
    KM_TRY(q.SetWireGuardEnrollment(ctx, {.EnrollTokenHash = std::nullopt,
                                          .EnrollTokenEnc = std::nullopt,
                                          .UpdatedAt = now,
                                          .OrgID = "",
                                          .DeviceID = device_id}));
    tx.Emit(events::kOrgDevice, org_id, device_id);
    // No user takes part in an enrolment, so the actor is "system" with the device's ID and the
    // address of the request.
    return audit::Org(ctx, tx, org_id, audit::Actor{"system", device_id, "WireGuard enrollment", in.IP, ""},
                      "wireguard.enroll", "device", device_id, {{"name", device->Name}, {"renewal", renewal}});
  }));

  // Read after the write has ended, so the answer shows the keys just bound.
  KM_ASSIGN_OR_RETURN(auto info, deviceInfo(ctx, org_id, device_id));
  controlproto::RegisterResponse out;
  out.state = "registered";
  out.device = std::move(info);
  return out;
}

}  // namespace kestramar::core
