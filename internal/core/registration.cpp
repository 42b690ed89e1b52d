// Registration of agents: the register call's roads (enrolment hand-offs,
// pre-auth keys, known machines, the interactive device flow), the status
// the agent waits on, and the approval page's lookup, approval and denial
// of user codes.

#include "internal/core/registration.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/controlproto/json.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/registrations.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

using controlproto::RegisterResponse;

constexpr std::string_view kRegistered = "registered";
constexpr std::string_view kNeedsAuth = "needs_auth";
// Lookup and approval report an unknown, expired or already resolved code with this one kind, so
// the answer does not tell which it was.
constexpr std::string_view kRegistrationKind = "registration";

base::Failure protoErr(std::string_view code, std::string_view message) {
  return controlproto::ToFailure({std::string(code), std::string(message)});
}

// The row's stored host information; what does not decode stays empty.
controlproto::Hostinfo storedHostinfo(std::string_view json) {
  controlproto::Hostinfo hi;
  // A decode that fails halfway may have filled some fields, so the value is reset to keep the
  // result either complete or empty.
  if (!controlproto::FromJSON(json, hi)) hi = {};
  return hi;
}

// The device that holds the node key, when one does (a failed lookup
// counts as none).
std::optional<sqlcgen::GetDeviceRow> nodeKeyHolder(const base::Context& ctx, const store::Store& st,
                                                   const controlproto::NodeKey& node) {
  // The first lookup searches without an organisation and yields the device's id and organisation;
  // the second reads the full row within that organisation.
  auto holder = st.Auth().GetDeviceByNodeKey(ctx, node.String());
  if (!holder) return std::nullopt;
  auto device = st.Org(holder->OrgID).GetDevice(ctx, holder->ID);
  if (!device) return std::nullopt;
  return std::move(*device);
}

// A device without a machine key matches no machine.
bool sameMachine(const sqlcgen::GetDeviceRow& device, const controlproto::MachineKey& machine) {
  return device.MachineKey && *device.MachineKey == machine.String();
}

}  // namespace

// Each byte picks one character by its remainder, and a hyphen goes before the fifth, which makes
// nine characters. With an alphabet of 20, byte 45 picks index 5.
std::string userCodeOf(const unsigned char (&bytes)[8]) {
  std::string code;
  code.reserve(9);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kUserCodeAlphabet[bytes[i] % kUserCodeAlphabet.size()];
  }
  return code;
}

std::string newUserCode() {
  const std::string random = secrets::RandomBytes(8);
  unsigned char bytes[8];
  // Plain char may be signed; the cast keeps each byte between 0 and 255 before it is used to
  // compute an index.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(random[i]);
  return userCodeOf(bytes);
}

// Brings what a person typed into the stored form, so " bcdf ghjk" and "BCDFGHJK" both become
// "BCDF-GHJK". Hyphens and blanks are dropped wherever they stand. Characters are not checked
// against the alphabet; a code with wrong ones is simply not found.
std::string NormalizeUserCode(std::string_view typed) {
  std::string code;
  for (const char c : unicode::TrimSpace(typed)) {
    if (c == '-' || c == ' ') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // The length is counted in bytes after the separators are gone. Anything but eight gives an
  // empty result, which is how this function says that the text cannot be a code.
  if (code.size() != 8) return "";
  return code.substr(0, 4) + "-" + code.substr(4);
}

// Publishes a finished, constant copy in one step. The release order makes its contents visible to
// a reader that loads the pointer with acquire, and a reader still holding the earlier copy keeps
// it alive.
void Service::SetEnrolmentHandOffs(EnrolmentHandOffs handoffs) {
  enrolments_.store(std::make_shared<const EnrolmentHandOffs>(std::move(handoffs)), std::memory_order_release);
}

// Gives three outcomes: nothing when no device holds the node key, the device when it belongs to
// this machine, and a failure when it belongs to another. Callers may therefore treat a returned
// device as the machine's own.
Result<std::optional<sqlcgen::GetDeviceRow>> Service::checkNodeKeyFree(const base::Context& ctx,
                                                                       const controlproto::MachineKey& machine,
                                                                       const controlproto::NodeKey& node) {
  auto holder = nodeKeyHolder(ctx, Store, node);
  if (holder && !sameMachine(*holder, machine)) return base::Fail(controlproto::ToFailure(ErrNodeKeyInUse()));
  return holder;
}

// Picks the road for a register call. The tests that apply to every road come first, then the
// credentials, then the known machine, and the interactive flow takes what is left.
Result<RegisterResponse> Service::Register(const base::Context& ctx, const RegisterInput& in) {
  const auto& req = in.Req;
  if (req.nodeKey.IsZero()) {
    return base::Fail(protoErr(controlproto::kInvalidRequest, controlproto::kMsgNodeKeyMissing));
  }
  // The holder of the node key, when it is this machine's own device, is
  // also the device the known-machine test reads below.
  KM_ASSIGN_OR_RETURN(const auto holder, checkNodeKeyFree(ctx, in.Machine, req.nodeKey));

  // The first credential present decides, and the later ones are not looked at: a request with
  // both an enrol token and an auth key goes to enrollWireGuard. A known machine that sends a
  // credential also takes that road and not the short one below.
  if (!req.nodeToken.empty()) return enrollSharedNode(ctx, in);
  if (!req.enrollToken.empty()) return enrollWireGuard(ctx, in);
  if (!req.authKey.empty()) return registerWithAuthKey(ctx, in);

  // The known machine presenting its current node key: the holder found
  // above (the machine key is unique, so it is the machine's device).
  if (holder) {
    const std::int64_t now = ms(Store.Now());
    // A key without expiry stays valid. Otherwise the expiry must lie strictly after now, so a
    // device logged out in this very millisecond already has to sign in again.
    if (!holder->KeyExpiry || *holder->KeyExpiry > now) {
      KM_ASSIGN_OR_RETURN(auto org, Store.Instance().GetOrg(ctx, holder->OrgID));
      RegisterResponse out;
      out.state = kRegistered;
      // Approval is not a condition here: a device still waiting for it is reported as registered
      // too, with its approved field false.
      out.device = deviceInfoOf(org, *holder);
      return out;
    }
  }
  return startDeviceFlow(ctx, in);
}

// Both the start of the flow and the later status calls build their reply here, so the agent sees
// the same addresses each time. One URL is the page where the code is typed, the other already
// carries it.
RegisterResponse Service::needsAuth(std::string_view user_code, base::TimePoint expires_at) {
  RegisterResponse out;
  out.state = kNeedsAuth;
  out.verifyUrl = PublicURL() + "/device";
  out.userCode = user_code;
  out.authUrl = out.verifyUrl + "?code=" + queryEscape(user_code);
  out.expiresAt = expires_at;
  return out;
}

// Stores a pending row that a signed-in user later approves or denies by its code, while the agent
// asks for it by machine key. The organisation hint is trimmed and lowered before it is stored,
// because ApproveRegistration and DenyRegistration compare it with the slug by plain equality.
Result<RegisterResponse> Service::startDeviceFlow(const base::Context& ctx, const RegisterInput& in) {
  const std::string hostinfo = controlproto::ToJSON(in.Req.hostinfo);
  const std::string code = newUserCode();
  const std::string machine = in.Machine.String();
  base::TimePoint expires_at{};
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    // The purge of expired rows is housekeeping: the flow goes on without it.
    if (auto purged = q.DeleteExpiredPendingRegistrations(ctx, now); !purged) {
      Log.Warn("purge expired pending registrations", {{"error", purged.error().message()}});
    }
    // A machine has one pending row at most, since RegistrationStatus looks it up by machine key.
    // Starting again therefore replaces the earlier row, and its code stops working.
    KM_TRY(q.DeletePendingRegistrationOfMachine(ctx, machine));
    // Set from the transaction's clock and kept outside the lambda, so the reply states the same
    // expiry as the row.
    expires_at = tx.Now + kPendingRegistrationTTL;
    // A code that collides with another row's fails the insert and the
    // call; with 20^8 codes each pending for minutes, no retry is made.
    return q.CreatePendingRegistration(ctx, {.ID = secrets::NewID(),
                                             .UserCode = code,
                                             .MachineKey = machine,
                                             .NodeKey = in.Req.nodeKey.String(),
                                             .DiscoKey = in.Req.discoKey.String(),
                                             .Hostinfo = hostinfo,
                                             .OrgSlug = unicode::ToLower(unicode::TrimSpace(in.Req.orgSlug)),
                                             .Stationary = in.Req.stationary ? 1 : 0,
                                             .CreatedAt = now,
                                             .ExpiresAt = ms(expires_at)});
  }));
  return needsAuth(code, expires_at);
}

// Every refusal of the key returns the same failure: text that does not parse, an unknown key, a
// wrong secret, an inactive organisation or a key that may not be used now. The caller learns that
// the key is not valid, not why.
Result<RegisterResponse> Service::registerWithAuthKey(const base::Context& ctx, const RegisterInput& in) {
  const base::Failure invalid = controlproto::ToFailure(ErrAuthKeyInvalid());
  auto token = secrets::ParseToken(unicode::TrimSpace(in.Req.authKey), kAuthKeyTokenKind);
  if (!token) return base::Fail(invalid);
  auto key = Store.Auth().GetAuthKeyForAuth(ctx, token->id);
  // The order matters: the key is read by the later conditions only once the lookup is known to
  // have succeeded. A lookup that fails for another reason is answered as an invalid key too.
  if (!key || !secrets::VerifySecret(token->secret, key->TokenHash.value_or("")) || key->OrgStatus != "active") {
    return base::Fail(invalid);
  }
  KM_ASSIGN_OR_RETURN(const OrgSettings settings, GetOrgSettings(ctx, key->OrgID));
  std::string device_id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // The statement itself decides whether the key may be used at this moment, and no changed row
    // means no. It shares the transaction with the device, so a registration that fails afterwards
    // does not use up the key.
    KM_ASSIGN_OR_RETURN(auto used, tx.Org(key->OrgID).UseAuthKey(ctx, {.UsedAt = tx.NowMillis(), .OrgID = "",
                                                                       .ID = key->ID, .Now = tx.NowMillis()}));
    if (used == 0) return base::Fail(invalid);
    registeredDeviceInput dev;
    // A key always makes a network device without an owner. If the same machine returns with a key
    // for another network, upsertRegisteredDevice replaces its device instead of renewing it.
    dev.Kind = kStationaryNetwork;
    dev.MachineKey = in.Machine.String();
    dev.NodeKey = in.Req.nodeKey.String();
    dev.DiscoKey = in.Req.discoKey.String();
    dev.Hostinfo = in.Req.hostinfo;
    dev.Approved = true;
    dev.ApprovedBy = "auth_key";
    dev.Ephemeral = key->Ephemeral == 1;
    dev.AuthKeyID = key->ID;
    dev.KeyTTL = std::chrono::seconds(settings.NodeKeyTTLSeconds);
    // Taken over as they are stored; upsertRegisteredDevice drops the ones it does not know.
    dev.Flags = JSONStrings(key->RequestedFlags);
    dev.NetworkID = key->NetworkID;
    // The audit record names the key as the acting party, along with the address the call came
    // from.
    dev.Actor = audit::Actor{"system", key->ID, "auth key", in.IP, ""};
    KM_ASSIGN_OR_RETURN(device_id, upsertRegisteredDevice(ctx, tx, key->OrgID, dev));
    return base::Ok();
  }));
  // Must follow the commit, because deviceInfo reads through the store and not through the
  // transaction.
  KM_ASSIGN_OR_RETURN(auto info, deviceInfo(ctx, key->OrgID, device_id));
  RegisterResponse out;
  out.state = kRegistered;
  out.device = std::move(info);
  return out;
}

// Answers the waiting agent from its pending row: approved, denied, still open or expired, tested
// in that order. The id of the row comes back beside each answer, and is empty when no row could
// be read.
RegistrationStatusReply Service::RegistrationStatus(const base::Context& ctx,
                                                    const controlproto::MachineKey& machine) {
  const std::string mkey = machine.String();
  auto row = Store.Instance().GetPendingRegistrationByMachineKey(ctx, mkey);
  if (!row) {
    if (!row.error().Is(db::kNoRows)) return {base::Fail(row.error()), ""};
    return {base::Fail(protoErr(controlproto::kRegistrationExpired, controlproto::kMsgNoPendingRegistration)), ""};
  }
  // Dropping a resolved row is best effort: the purge of a later flow
  // removes what stays.
  auto drop = [&] {
    base::IgnoreFailure(Store.Write(ctx, [&](store::Tx& tx) { return tx.Instance().DeletePendingRegistrationOfMachine(ctx, mkey); }),
                  "a resolved registration left behind is purged after its expiry");
  };
  // The expiry is not looked at for an approved row, so an approval given shortly before the end
  // still reaches an agent that asks later.
  if (row->Status == "approved") {
    auto info = deviceInfo(ctx, row->OrgID.value_or(""), row->DeviceID.value_or(""));
    if (!info) return {base::Fail(info.error()), row->ID};
    // Dropped only after the device was read. Had that read failed, the row would remain and the
    // agent could ask again.
    drop();
    RegisterResponse out;
    out.state = kRegistered;
    out.device = std::move(*info);
    return {std::move(out), row->ID};
  }
  if (row->Status == "denied") {
    // The denial is told once: when the drop succeeds, a further call finds no row and is answered
    // as having no pending registration.
    drop();
    return {base::Fail(protoErr(controlproto::kRegistrationDenied, controlproto::kMsgRegistrationDenied)), row->ID};
  }
  // The last millisecond still counts as open. A row that expires at 1000 is pending at 1000 and
  // expired at 1001, which agrees with the tests in lookup and approval.
  if (row->ExpiresAt >= ms(Store.Now())) return {needsAuth(row->UserCode, FromMs(row->ExpiresAt)), row->ID};
  return {base::Fail(protoErr(controlproto::kRegistrationExpired, controlproto::kMsgRegistrationCodeExpired)),
          row->ID};
}

// Lookup and approval draw on the same allowance for an address, so attempts at one also count
// against the other.
Status Service::allowRegistrationAttempt(std::string_view ip) {
  if (limiters_.registrationLimiter.allow(registrationKey(ip), limitClock_->Now())) return base::Ok();
  return base::Fail(Error{429, "rate_limited", "too many attempts, try again later", ""}.ToFailure());
}

Result<PendingRegistration> Service::GetPendingRegistration(const base::Context& ctx, std::string_view code,
                                                            std::string_view client_ip) {
  // Comes before the lookup, so that attempts with wrong codes are counted as well.
  KM_TRY(allowRegistrationAttempt(client_ip));
  const std::string canonical = NormalizeUserCode(code);
  auto row = Store.Instance().GetPendingRegistrationByCode(ctx, canonical);
  if (!row) return base::Fail(notFound(row.error(), kRegistrationKind));
  if (row->Status != "pending" || row->ExpiresAt < ms(Store.Now())) return base::Fail(ErrNotFound(kRegistrationKind));
  const controlproto::Hostinfo hi = storedHostinfo(row->Hostinfo);
  return PendingRegistration{.UserCode = row->UserCode,
                             .Hostname = hi.hostname,
                             .OS = hi.os,
                             .OrgSlug = row->OrgSlug,
                             .Stationary = row->Stationary == 1,
                             .ExpiresAt = FromMs(row->ExpiresAt)};
}

// Turns a pending row into a device of the approving user. Creating the device and resolving the
// row happen in one transaction, so there is no approved row without a device and no device from a
// row that someone else resolved.
Result<sqlcgen::GetDeviceRow> Service::ApproveRegistration(const base::Context& ctx, const authn::Principal& p,
                                                           std::string_view code) {
  // The device gets the approving user as its owner, so a principal without a user id cannot
  // approve.
  if (p.Kind != authn::kKindUser || p.UserID.empty()) {
    return base::Fail(ErrForbidden("user_required", "only users can register devices"));
  }
  KM_TRY(allowRegistrationAttempt(p.IP));
  const std::string org_id = p.OrgID;
  KM_ASSIGN_OR_RETURN(const OrgSettings settings, GetOrgSettings(ctx, org_id));
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, Store.Instance().GetOrg(ctx, org_id));
  const std::string canonical = NormalizeUserCode(code);
  std::string device_id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    // Read inside the write transaction and tested again, because the row may have been resolved
    // or have expired since the approval page showed it.
    auto row = q.GetPendingRegistrationByCode(ctx, canonical);
    if (!row) return base::Fail(notFound(row.error(), kRegistrationKind));
    if (row->Status != "pending" || row->ExpiresAt < tx.NowMillis()) return base::Fail(ErrNotFound(kRegistrationKind));
    // A hint of another organisation answers as an unknown code does.
    if (!row->OrgSlug.empty() && row->OrgSlug != org.Slug) return base::Fail(ErrNotFound(kRegistrationKind));
    registeredDeviceInput dev;
    // Approval by a user yields one of the two user kinds, never a network device, so no network
    // is set.
    dev.Kind = row->Stationary == 1 ? kStationaryUser : kOnTheGoUser;
    dev.OwnerUserID = p.UserID;
    dev.MachineKey = row->MachineKey;
    dev.NodeKey = row->NodeKey;
    dev.DiscoKey = row->DiscoKey;
    dev.Hostinfo = storedHostinfo(row->Hostinfo);
    // Two approvals are at work: this call accepts the registration, while the setting may still
    // require the device itself to be approved. In that case the agent is told "registered" with
    // approved false.
    dev.Approved = !settings.DeviceApproval;
    dev.ApprovedBy = settings.DeviceApproval ? "" : "auto";
    dev.KeyTTL = std::chrono::seconds(settings.NodeKeyTTLSeconds);
    dev.Actor = p.Actor();
    KM_ASSIGN_OR_RETURN(device_id, upsertRegisteredDevice(ctx, tx, org_id, dev));
    // Stores the organisation and the device with the row, as RegistrationStatus needs both to
    // answer the agent.
    KM_ASSIGN_OR_RETURN(auto resolved, q.ResolvePendingRegistration(ctx, {.Status = "approved",
                                                                          .OrgID = org_id,
                                                                          .DeviceID = device_id,
                                                                          .ID = row->ID,
                                                                          .Now = tx.NowMillis()}));
    // Lost the compare-and-set: the device creation rolls back with it.
    if (resolved == 0) return base::Fail(ErrNotFound(kRegistrationKind));
    // Carries the same row id that RegistrationStatus returns beside its reply.
    tx.Emit(events::kInstanceRegistration, "", row->ID);
    return base::Ok();
  }));
  return notFound(Store.Org(org_id).GetDevice(ctx, device_id), "device");
}

// Needs no device and no owner, so the row is resolved without either. The organisation is read
// just to compare its slug with the row's hint.
Status Service::DenyRegistration(const base::Context& ctx, const authn::Principal& p, std::string_view code) {
  if (p.Kind != authn::kKindUser) return base::Fail(ErrForbidden("user_required", "only users can register devices"));
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, Store.Instance().GetOrg(ctx, p.OrgID));
  const std::string canonical = NormalizeUserCode(code);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    auto row = q.GetPendingRegistrationByCode(ctx, canonical);
    if (!row) return base::Fail(notFound(row.error(), kRegistrationKind));
    // Expiry is not tested here, unlike in ApproveRegistration; a code already approved or denied
    // is answered as not found.
    if (row->Status != "pending" || (!row->OrgSlug.empty() && row->OrgSlug != org.Slug)) {
      return base::Fail(ErrNotFound(kRegistrationKind));
    }
    // The guard refuses an expired row; denying one is still no failure.
    KM_ASSIGN_OR_RETURN(auto resolved, q.ResolvePendingRegistration(ctx, {.Status = "denied",
                                                                          .OrgID = std::nullopt,
                                                                          .DeviceID = std::nullopt,
                                                                          .ID = row->ID,
                                                                          .Now = tx.NowMillis()}));
    static_cast<void>(resolved);
    // Sent even when the row had expired and was left unchanged, so whoever waits on it looks
    // again.
    tx.Emit(events::kInstanceRegistration, "", row->ID);
    return base::Ok();
  });
}

}  // namespace kestramar::core
