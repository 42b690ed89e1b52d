/*
 * Issues web session tokens and lets a browser that holds one complete an OIDC sign-in without
 * logging in again. Creation stores a hash of the secret and returns the token text. Reuse parses
 * that text, finds the row by the token's id and checks it before a write transaction settles the
 * request. A session that cannot be used gives an empty result, so the caller can tell it from a
 * real failure.
 */
#include "internal/core/web_sessions.h"

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/login.h"
#include "internal/core/login_oidc.h"
#include "internal/core/org_admin.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

// Used both to make and to parse tokens, so the two sides must keep the same value.
constexpr std::string_view kSessionKind = "ses";

// Ends a reuse transaction that found the user or the request unusable.
inline const base::FailureKind kNoUsableSession{"no usable session"};

}  // namespace

// Writes through the caller's transaction, so the session is stored or dropped together with the
// caller's other changes.
Result<std::string> Service::createUserSession(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                               std::string_view user_id, std::string_view client_ip,
                                               std::string_view user_agent, base::TimePoint auth_time,
                                               const std::vector<std::string>& amr) {
  const store::OrgQ q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
  const secrets::Token token = secrets::NewToken(kSessionKind);
  const std::int64_t now = tx.NowMillis();
  // SessionTTLS is in seconds and the columns are in milliseconds: 3600 gives now + 3,600,000.
  // AuthTime comes from the caller and may be earlier than CreatedAt.
  KM_TRY(q.CreateUserSession(ctx, {.ID = token.id,
                                   .OrgID = std::string(org_id),
                                   .UserID = std::string(user_id),
                                   .SupportAccessID = std::nullopt,
                                   .TokenHash = secrets::HashSecret(token.secret),
                                   .IP = std::string(client_ip),
                                   .UserAgent = std::string(cutUTF8(user_agent, kMaxUserAgentBytes)),
                                   .CreatedAt = now,
                                   .LastSeenAt = now,
                                   .ExpiresAt = now + settings.SessionTTLS * 1000,
                                   .AuthTime = ms(auth_time),
                                   .Amr = jsonStr(amr)}));
  return token.Text();
}

Result<WebSessionReuse> Service::ReuseWebSession(const base::Context& ctx, std::string_view org_id,
                                                 std::string_view request_id, std::string_view session_token,
                                                 std::optional<std::int64_t> max_age_s) {
  if (session_token.empty()) return WebSessionReuse{};
  auto t = secrets::ParseToken(session_token, kSessionKind);
  if (!t) return WebSessionReuse{};
  auto row = Store.Auth().GetUserSessionForAuth(ctx, t->id);
  if (!row) {
    if (row.error().Is(db::kNoRows)) return WebSessionReuse{};
    return base::Fail(row.error());
  }
  const std::int64_t now = ms(Store.Now());
  // The test of UserID also guards the dereference in the transaction below. A session whose
  // ExpiresAt equals now still passes.
  if (row->OrgID != org_id || !row->UserID || row->RevokedAt || row->ExpiresAt < now) return WebSessionReuse{};
  if (!row->TokenHash || !secrets::VerifySecret(t->secret, *row->TokenHash)) return WebSessionReuse{};
  // Age counts from the sign-in, not from the creation of the session. With max_age_s = 60, an age
  // of 60,000 ms passes and 60,001 does not.
  if (max_age_s && now - row->AuthTime > *max_age_s * 1000) return WebSessionReuse{};
  KM_ASSIGN_OR_RETURN(const std::shared_ptr<OIDCSignIn> provider, oidcSignIn());

  WebSessionReuse out;
  Status written = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    auto user = q.GetUser(ctx, *row->UserID);
    // The sentinel fails the transaction and is turned into an empty result after it. Database
    // errors keep their own value and reach the caller.
    if (!user) return base::Fail(user.error().Is(db::kNoRows) ? base::Failure::Of(kNoUsableSession) : user.error());
    if (user->Status != "active") return base::Fail(base::Failure::Of(kNoUsableSession));
    auto request = q.GetOIDCAuthRequest(ctx, request_id);
    if (!request) {
      return base::Fail(request.error().Is(db::kNoRows) ? base::Failure::Of(kNoUsableSession) : request.error());
    }
    // Carries the methods and time of the original sign-in, so reuse does not pass for a fresh
    // login.
    const OIDCLogin login{user->ID, "", std::string(kOIDCKindInteractive), std::string(kACRInteractive),
                          JSONStrings(row->Amr), FromMs(row->AuthTime)};
    const audit::Actor actor{"user", user->ID, user->Email, "", ""};
    KM_ASSIGN_OR_RETURN(const bool allowed,
                        completeOIDCSignIn(ctx, tx, *provider, org_id, request->ID, request->ClientID, login, actor));
    // A denial still ends with Ok, so what was written for it is kept. After a commit exactly one
    // of the two flags is true.
    out.Reused = allowed;
    out.Denied = !allowed;
    return base::Ok();
  });
  if (!written) {
    if (written.error().Is(kNoUsableSession)) return WebSessionReuse{};
    return base::Fail(std::move(written).error());
  }
  return out;
}

}  // namespace kestramar::core
