/*
 * Issues superadmin sessions, turns a presented token into a principal, promotes sessions and ends
 * them. newAdminSession stores a hash of the secret and hands out the token; ResolveAdminSession
 * later finds the row by the token's id, checks the secret and both time limits, and builds the
 * principal the other operations work from. Between the begin and the finish of a factor ceremony,
 * savePending and loadPending keep its state on the session row, sealed to that session's id.
 * promoteAdminSession closes a ceremony inside the caller's transaction, moving the row to "full"
 * and clearing that state.
 */
#include "internal/core/admin_sessions.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/login.h"
#include "internal/core/org_admin.h"
#include "internal/core/principals.h"
#include "internal/secrets/box.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace json = boost::json;
namespace {

// Row times are integer milliseconds, so the limits are converted once: 24 h is 86,400,000 and 8 h
// is 28,800,000.
constexpr std::int64_t kMaxAgeMs = std::chrono::milliseconds(kAdminMaxAge).count();
constexpr std::int64_t kFullTTLMs = std::chrono::milliseconds(kAdminFullTTL).count();

base::Failure Malformed(std::string_view what) { return base::Failure(fmt::format("pending state: {}", what)); }

}  // namespace

base::Result<std::string> pendingJSON(const pendingState& s) {
  json::object o;
  if (!s.TOTPSecret.empty()) o.emplace("totpSecret", s.TOTPSecret);
  if (s.WebAuthn) {
    boost::system::error_code ec;
    // Parsing first embeds the session data as a nested value instead of an escaped string. The
    // error_code overload reports bad text through ec, so it becomes a returned failure, not an
    // exception.
    json::value webauthn = json::parse(*s.WebAuthn, ec);
    if (ec) return base::Fail(Malformed(fmt::format("the WebAuthn session data is not JSON: {}", ec.message())));
    o.emplace("webauthn", std::move(webauthn));
  }
  return json::serialize(o);
}

base::Result<pendingState> decodePending(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return base::Fail(Malformed(fmt::format("not JSON: {}", ec.message())));
  const json::object* o = v.if_object();
  if (!o) return base::Fail(Malformed("not a JSON object"));
  pendingState s;
  if (const json::value* secret = o->if_contains("totpSecret")) {
    if (!secret->is_string()) return base::Fail(Malformed("\"totpSecret\" is not a string"));
    s.TOTPSecret = std::string(secret->get_string());
  }
  // The text is serialized anew, so its spacing may differ from what was saved. A member holding
  // JSON null yields the text "null", not an absent WebAuthn.
  if (const json::value* webauthn = o->if_contains("webauthn")) s.WebAuthn = json::serialize(*webauthn);
  return s;
}

// Names table, column and row, so a sealed value opens only in the place it was sealed for.
// Changing any of these strings would make the states already stored unreadable.
std::string pendingSealBinding(std::string_view session_id) {
  return secrets::SealBinding("superadmin_sessions", "pending_state", session_id);
}
std::string adminTOTPSealBinding(std::string_view superadmin_id) {
  return secrets::SealBinding("superadmins", "totp_secret", superadmin_id);
}

// Works in the caller's transaction, so the session is created together with whatever else the
// caller writes there.
Result<AdminSessionResult> Service::newAdminSession(const base::Context& ctx, store::Tx& tx,
                                                    std::string_view superadmin_id, std::string_view stage,
                                                    std::string_view client_ip, std::string_view user_agent) {
  const secrets::Token token = secrets::NewToken(kAdminTokenKind);
  // Anything other than exactly "full" gets the short lifetime of 600 s.
  const std::chrono::seconds ttl = stage == kAdminStageFull ? kAdminFullTTL : kAdminPartialTTL;
  const std::int64_t now = tx.NowMillis();
  KM_TRY(tx.Instance().CreateAdminSession(ctx, {.ID = token.id,
                                                .SuperadminID = std::string(superadmin_id),
                                                .TokenHash = secrets::HashSecret(token.secret),
                                                .Stage = std::string(stage),
                                                .IP = std::string(client_ip),
                                                .UserAgent = std::string(cutUTF8(user_agent, kMaxUserAgentBytes)),
                                                .CreatedAt = now,
                                                .LastSeenAt = now,
                                                .ExpiresAt = ms(tx.Now + ttl)}));
  AdminSessionResult out;
  KM_ASSIGN_OR_RETURN(out.Info, adminInfo(ctx, tx.Instance(), superadmin_id, stage));
  // The row holds only the hash of the secret, so the token text cannot be rebuilt after this.
  out.Token = token.Text();
  return out;
}

// The caller picks the handle: within a transaction it has to be that transaction's, so that rows
// just written are seen. The stage is reported as passed in, not read from the session row.
Result<AdminSessionInfo> Service::adminInfo(const base::Context& ctx, const store::InstanceQ& q,
                                            std::string_view superadmin_id, std::string_view stage) {
  AdminSessionInfo info;
  info.Stage = std::string(stage);
  KM_ASSIGN_OR_RETURN(info.Superadmin, notFound(q.GetSuperadmin(ctx, superadmin_id), "superadmin"));
  KM_ASSIGN_OR_RETURN(info.Passkeys, q.ListPasskeys(ctx, superadmin_id));
  if (info.Superadmin.TOTPEnabledAt) info.Methods.emplace_back(kFactorTOTP);
  if (!info.Passkeys.empty()) info.Methods.emplace_back(kFactorPasskey);
  return info;
}

Result<AdminSessionInfo> Service::AdminSession(const base::Context& ctx, const authn::Principal& p) {
  return adminInfo(ctx, Store.Instance(), p.SuperadminID, p.AdminStage);
}

Result<authn::Principal> Service::ResolveAdminSession(const base::Context& ctx, std::string_view token,
                                                      std::string_view client_ip) {
  KM_ASSIGN_OR_RETURN(const secrets::Token t, secrets::ParseToken(token, kAdminTokenKind));
  const store::InstanceQ q = Store.Instance();
  KM_ASSIGN_OR_RETURN(const sqlcgen::SuperadminSession session, q.GetAdminSession(ctx, t.id));
  const std::int64_t now = ms(Store.Now());
  // A wrong secret and a lapsed session get the same answer. Both limits are inclusive: a session
  // expiring at exactly now still resolves, and one created 86,400,000 ms ago does too, but a
  // millisecond later it does not.
  if (!session.TokenHash || !secrets::VerifySecret(t.secret, *session.TokenHash) || session.ExpiresAt < now ||
      now - session.CreatedAt > kMaxAgeMs) {
    return base::Fail("session expired");
  }
  KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account, q.GetSuperadmin(ctx, session.SuperadminID));
  // Only "full" slides; "mfa" and "enroll" keep the lifetime they began with.
  if (session.Stage == kAdminStageFull && touchDue(session.LastSeenAt, now)) {
    // The new expiry may lie beyond the 24 h bound: a touch at hour 23 sets it to hour 31. The age
    // check above is what ends such a session, so the expiry alone must not be relied on.
    touchCredential(Store, *limitClock_, ctx, [&](store::Tx& tx) {
      return tx.Instance().TouchAdminSession(ctx,
                                             {.LastSeenAt = now, .ExpiresAt = now + kFullTTLMs, .ID = session.ID});
    });
  }
  authn::Principal p;
  p.Kind = authn::kKindSuperadmin;
  p.SuperadminID = account.ID;
  p.AdminStage = session.Stage;
  p.SessionID = session.ID;
  p.Name = account.Username;
  p.IP = std::string(client_ip);
  return p;
}

Status Service::AdminLogout(const base::Context& ctx, const authn::Principal& p) {
  // The deletion and its audit record share one transaction, so neither is kept without the other.
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Instance().DeleteAdminSession(ctx, p.SessionID));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.logout", "superadmin", p.SuperadminID);
  });
}

// Takes p by reference and updates its stage, so a caller that builds its answer from p afterwards
// reports "full".
Status Service::promoteAdminSession(const base::Context& ctx, store::Tx& tx, authn::Principal& p,
                                    std::string_view method) {
  const store::InstanceQ q = tx.Instance();
  // The 8 h run from the promotion, not from sign-in. The creation time is not touched, so the 24
  // h bound still counts from the start of the partial stage.
  KM_TRY(q.SetAdminSessionStage(
      ctx, {.Stage = std::string(kAdminStageFull), .ExpiresAt = ms(tx.Now + kAdminFullTTL), .ID = p.SessionID}));
  // With the state gone, the same ceremony cannot be finished a second time.
  KM_TRY(q.SetAdminSessionPending(ctx, {.PendingState = std::nullopt, .ID = p.SessionID}));
  KM_TRY(q.SetSuperadminLastLogin(ctx, {.LastLoginAt = tx.NowMillis(), .ID = p.SuperadminID}));
  p.AdminStage = std::string(kAdminStageFull);
  return audit::Instance(ctx, tx, p.Actor(), "superadmin.login", "superadmin", p.SuperadminID,
                         {{"method", method}});
}

Result<pendingState> Service::loadPending(const base::Context& ctx, std::string_view session_id) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::SuperadminSession session,
                      notFound(Store.Instance().GetAdminSession(ctx, session_id), "session"));
  // A session with no ceremony under way is an empty state, not an error. A missing session, or a
  // state that does not open or decode, is a failure.
  if (!session.PendingState || session.PendingState->empty()) return pendingState{};
  KM_ASSIGN_OR_RETURN(const std::string plain,
                      Store.Box.Open(*session.PendingState, pendingSealBinding(session.ID)));
  return decodePending(plain);
}

// Replaces the whole state. A caller that wants to keep a member already stored has to load it
// first and pass it back.
Status Service::savePending(const base::Context& ctx, store::Tx& tx, std::string_view session_id,
                            const pendingState& s) {
  // Serializing comes first, so session data that is not JSON fails before anything is written.
  KM_ASSIGN_OR_RETURN(const std::string plain, pendingJSON(s));
  return tx.Instance().SetAdminSessionPending(
      ctx, {.PendingState = tx.Box().Seal(plain, pendingSealBinding(session_id)), .ID = std::string(session_id)});
}

}  // namespace kestramar::core
