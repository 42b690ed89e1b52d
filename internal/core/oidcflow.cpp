/*
 * Takes an authorization request from its start in a browser to the point where it holds a code.
 * CreateOIDCAuthRequest stores the row, BeginOIDCUpstream starts a login at an identity provider,
 * and completeOIDCUpstream finishes the request inside that login's transaction. Completion
 * creates the session and puts user and session on the row; only then can saveOIDCAuthCode add the
 * hash of a code. The steps meet in this one row, which the sign-in steps read through
 * liveRequest, so an expired request ends the flow. Whether a user may enter a client is decided
 * separately in oidcUserAllowed.
 */
#include "internal/core/oidcflow.h"

#include <algorithm>

#include "internal/audit/audit.h"
#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/login_upstream.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow_codes.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using base::Fail;

// Lets sign-in code that knows only the OIDCSignIn interface reach a provider. Each call goes on
// unchanged to the provider's method of the same name, in the caller's transaction or query scope.
class serviceSignIn final : public OIDCSignIn {
 public:
  explicit serviceSignIn(OIDCProvider& op) : op_(op) {}
  Result<bool> oidcUserAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                               std::string_view client_row_id, std::string_view user_id, base::TimePoint auth_time,
                               base::TimePoint now) override {
    return op_.oidcUserAllowed(ctx, q, org_id, client_row_id, user_id, auth_time, now);
  }
  Status completeOIDCAuthRequestTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                   std::string_view request_id, const OIDCLogin& login,
                                   const audit::Actor& actor) override {
    return op_.completeOIDCAuthRequestTx(ctx, tx, org_id, request_id, login, actor);
  }
  Status completeOIDCUpstream(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                              std::string_view request_id, LoginResult& result, const sqlcgen::User& user,
                              const std::vector<std::string>& amr, std::optional<base::TimePoint> auth_time,
                              std::string_view client_ip) override {
    return op_.completeOIDCUpstream(ctx, tx, org_id, request_id, result, user, amr, auth_time, client_ip);
  }

 private:
  // Not owned, so the provider must outlive the adapter. completeOIDCUpstream keeps one on its
  // stack for a single call, while serviceOIDCSignIn hands out one that can live longer.
  OIDCProvider& op_;
};

// The request row while it lives at `now`: missing or past its expiry is
// the 404 of "authorization request" (still valid in its last millisecond).
Result<sqlcgen::OidcAuthRequest> liveRequest(const base::Context& ctx, const store::OrgQ& q,
                                             std::string_view request_id, base::TimePoint now) {
  KM_ASSIGN_OR_RETURN(sqlcgen::OidcAuthRequest row,
                      notFound(q.GetOIDCAuthRequest(ctx, request_id), "authorization request"));
  if (row.ExpiresAt < ms(now)) return Fail(ErrNotFound("authorization request"));
  return row;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether one of the user's memberships is in `team` or carries `role`.
struct memberships {
  // Holds ids rather than names, as the subjects of rules and clients refer to teams and roles by
  // id.
  std::vector<std::string> teams, roles;
  // One match among the three is enough. A subject with none of them set covers nobody.
  bool coversSubject(const std::optional<std::string>& user, const std::optional<std::string>& team,
                     const std::optional<std::string>& role, std::string_view user_id) const {
    return (user && *user == user_id) || (team && contains(teams, *team)) || (role && contains(roles, *role));
  }
};

// Whether the access rule is in force at `now` for a sign-in authenticated
// at `auth_ms` without a device: approved when it must be, started, not
// ended, within its session age, and without a device check.
bool ruleAdmitsInteractive(const sqlcgen::ListAccessRulesRow& rule, std::int64_t auth_ms, std::int64_t now) {
  if (rule.ApprovalRequired != 0 && rule.ApprovedBy.empty()) return false;
  // The window includes its start and excludes its end: with 1000 and 2000 the rule holds from
  // 1000 to 1999. Without ValidUntil it stays open.
  if (rule.ValidFrom > now || (rule.ValidUntil && now >= *rule.ValidUntil)) return false;
  // The age counts from the authentication, not from the request, so an old upstream login can be
  // too old on arrival. With an age of 60 seconds and a login at 5,000 ms the rule stops admitting
  // at 65,000.
  if (rule.MaxSessionAgeS && now >= auth_ms + *rule.MaxSessionAgeS * 1000) return false;
  // An interactive sign-in brings no device, so a rule that demands a device check cannot be met
  // here.
  return !rule.DeviceCheckID;
}

}  // namespace

// The shared pointer owns the adapter but not op, which has to stay alive for as long as the
// result is used.
std::shared_ptr<OIDCSignIn> serviceOIDCSignIn(OIDCProvider& op) {
  return std::make_shared<serviceSignIn>(op);
}

// Serves pending and completed requests alike. After redemption the row is gone and this answers
// 404, so whatever is needed from it, such as SessionID, must be read before.
Result<OIDCAuthRequest> OIDCProvider::GetOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                                         std::string_view request_id) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcAuthRequest row,
                      liveRequest(ctx, store_.Org(org_id), request_id, store_.Now()));
  return oidcAuthRequestOf(row);
}

Result<OIDCAuthRequest> OIDCProvider::CreateOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                                            std::string_view client_row_id,
                                                            OIDCRequest request) {
  const std::string_view binding = browserBinding(ctx);
  if (binding.empty()) return Fail(ErrBadRequest("no_browser", "", "logins must start in a browser"));
  // Ties the request to the browser that started it, overwriting whatever the caller had put in
  // this field. The hash is stored, not the binding itself.
  request.Browser = browserHash(binding);
  // The row as stored, made before the writer is taken but for its times;
  // the answer is made of it as a read of the row would be.
  sqlcgen::OidcAuthRequest row{.ID = secrets::NewID(),
                               .OrgID = std::string(org_id),
                               .ClientID = std::string(client_row_id),
                               .Request = oidcRequestJSON(request),
                               .Amr = "[]"};
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    // Both times come from the transaction's clock. The row is captured by reference, so the
    // answer built after the write carries the same values as the table.
    row.CreatedAt = ms(tx.Now);
    row.ExpiresAt = row.CreatedAt + kOIDCAuthRequestTTL.count();
    // Old requests are cleared whenever a new one is made, in the same transaction, so abandoned
    // sign-ins do not pile up in an organisation that is in use.
    KM_TRY(q.DeleteExpiredOIDCAuthRequests(ctx, row.CreatedAt));
    return q.CreateOIDCAuthRequest(ctx, {.ID = row.ID,
                                         .OrgID = row.OrgID,
                                         .ClientID = row.ClientID,
                                         .Request = row.Request,
                                         .CreatedAt = row.CreatedAt,
                                         .ExpiresAt = row.ExpiresAt});
  }));
  return oidcAuthRequestOf(row);
}

// Opens a write of its own. Code that is already inside a write, as the upstream login is, uses
// the Tx form instead.
Status OIDCProvider::CompleteOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                             std::string_view request_id, const OIDCLogin& login,
                                             const audit::Actor& actor) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    return completeOIDCAuthRequestTx(ctx, tx, org_id, request_id, login, actor);
  });
}

// Creates the session and marks the request complete with it, or does neither. A missing or
// expired request is a 404, one that was completed before a login_done conflict. A new session
// lasts as long as the client's refresh lifetime, counted from now and not from the login's
// AuthTime.
Status OIDCProvider::completeOIDCAuthRequestTx(const base::Context& ctx, store::Tx& tx,
                                               std::string_view org_id, std::string_view request_id,
                                               const OIDCLogin& login, const audit::Actor& actor) {
  const store::OrgQ q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcAuthRequest row, liveRequest(ctx, q, request_id, tx.Now));
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcClient client, notFound(q.GetOIDCClient(ctx, row.ClientID), "OIDC client"));
  const std::int64_t now = ms(tx.Now);
  const std::string session_id = secrets::NewID();
  std::optional<std::string> device_id;
  // An empty DeviceID is stored as unset, both on the session and on the request.
  if (!login.DeviceID.empty()) device_id = login.DeviceID;
  const std::string amr = jsonStr(login.AMR);
  // The session goes in first: a completion that loses the race below
  // rolls it back with the rest of the transaction.
  KM_TRY(q.CreateOIDCSession(ctx, {.ID = session_id,
                                   .OrgID = std::string(org_id),
                                   .UserID = login.UserID,
                                   .DeviceID = device_id,
                                   .ClientID = client.ID,
                                   .Kind = login.Kind,
                                   .Amr = amr,
                                   .Acr = login.ACR,
                                   .AuthTime = ms(login.AuthTime),
                                   .CreatedAt = now,
                                   .ExpiresAt = now + client.RefreshTokenTtlS * 1000}));
  // The request row leaves an empty kind unset, whereas the session above takes the text as it is.
  std::optional<std::string> kind;
  if (!login.Kind.empty()) kind = login.Kind;
  KM_ASSIGN_OR_RETURN(const std::int64_t changed, q.CompleteOIDCAuthRequest(ctx, {.UserID = login.UserID,
                                                                                   .DeviceID = device_id,
                                                                                   .Kind = kind,
                                                                                   .Amr = amr,
                                                                                   .Acr = login.ACR,
                                                                                   .AuthTime = ms(login.AuthTime),
                                                                                   .SessionID = session_id,
                                                                                   .OrgID = std::string(org_id),
                                                                                   .ID = std::string(request_id)}));
  // No row changed means the request had been completed already, as liveRequest has just shown
  // that it exists. Failing here also takes back the session inserted above and skips the login
  // record.
  if (changed == 0) return Fail(ErrConflict("login_done", "the authorization request is already complete"));
  // The record names the session as its target, the id under which a later revocation is recorded
  // as well, so the two can be matched.
  return audit::Org(ctx, tx, org_id, actor, "oidc.login", "oidc_session", session_id,
                    {{"client", client.Name},
                     {"kind", login.Kind},
                     {"device_id", login.DeviceID},
                     {"amr", audit::Value::List(login.AMR.begin(), login.AMR.end())}});
}

// Runs in the transaction of the upstream login. A refusal of access is no failure: it is reported
// in result.OIDCDenied with an Ok status, so that the caller's write is not rolled back for it.
// Other failures are returned.
Status OIDCProvider::completeOIDCUpstream(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                          std::string_view request_id, LoginResult& result,
                                          const sqlcgen::User& user, const std::vector<std::string>& amr,
                                          std::optional<base::TimePoint> auth_time,
                                          std::string_view client_ip) {
  auto row = liveRequest(ctx, tx.Org(org_id), request_id, tx.Now);
  if (!row) {
    if (const Error* e = AsError(row.error()); e && e->Status == 404) {
      // Turns the 404 into a login error that carries the organisation's slug, so that the caller
      // can still tell which organisation the login belonged to.
      return Fail(LoginError{"login_expired", result.OrgSlug}.ToFailure());
    }
    return Fail(row.error());
  }
  // A time in the future is not believed, as for the web session.
  const base::TimePoint at = auth_time && *auth_time <= tx.Now ? *auth_time : tx.Now;
  // The device id is empty, so no access rule with a device check can admit this login. The
  // authentication time matters for the same rules, through their session age.
  const OIDCLogin login{user.ID, "", std::string(kOIDCKindInteractive), std::string(kACRInteractive), amr, at};
  const audit::Actor actor{"user", user.ID, user.Email, std::string(client_ip), ""};
  serviceSignIn self(*this);
  KM_ASSIGN_OR_RETURN(const bool allowed,
                      completeOIDCSignIn(ctx, tx, self, org_id, request_id, row->ClientID, login, actor));
  result.OIDCDenied = !allowed;
  return base::Ok();
}

// A client linked to a resource is governed by that resource's access rules alone; the client's
// own subject list counts only when there is no link. When nothing matches, the answer is false. A
// failed query is returned as an error and not as a denial, so callers must keep the two apart.
Result<bool> OIDCProvider::oidcUserAllowed(const base::Context& ctx, const store::OrgQ& q,
                                           std::string_view /*org_id*/, std::string_view client_row_id,
                                           std::string_view user_id, base::TimePoint auth_time,
                                           base::TimePoint now) {
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::OidcClientResource> links, q.ListOIDCClientResources(ctx));
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListMembershipsOfUserRow> rows, q.ListMembershipsOfUser(ctx, user_id));
  memberships m;
  for (const auto& r : rows) {
    m.teams.push_back(r.TeamID);
    // A membership may come without a role and then counts for its team only.
    if (r.TeamRoleID) m.roles.push_back(*r.TeamRoleID);
  }
  const auto link = std::find_if(links.begin(), links.end(),
                                 [&](const sqlcgen::OidcClientResource& l) { return l.ClientID == client_row_id; });
  // Once a link exists the function returns from this branch, even when no rule admits the user,
  // so subjects still listed for the client have no effect.
  if (link != links.end()) {
    KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListAccessRulesRow> rules, q.ListAccessRules(ctx));
    const std::int64_t at = ms(auth_time), t = ms(now);
    // A single rule suffices, but that one rule must fit the resource, be in force and cover the
    // user all at once. Conditions met by different rules do not add up.
    return std::any_of(rules.begin(), rules.end(), [&](const sqlcgen::ListAccessRulesRow& rule) {
      return rule.ResourceID == link->ResourceID && ruleAdmitsInteractive(rule, at, t) &&
             m.coversSubject(rule.UserID, rule.TeamID, rule.TeamRoleID, user_id);
    });
  }
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::OidcClientSubject> subjects, q.ListOIDCClientSubjects(ctx));
  return std::any_of(subjects.begin(), subjects.end(), [&](const sqlcgen::OidcClientSubject& s) {
    return s.ClientID == client_row_id && m.coversSubject(s.UserID, s.TeamID, s.TeamRoleID, user_id);
  });
}

// Settles on one identity provider before the browser is sent away. The organisation must be
// active and the request alive; otherwise the user would sign in upstream for a request that can
// no longer be completed.
Result<std::string> OIDCProvider::BeginOIDCUpstream(const base::Context& ctx, std::string_view org_id,
                                                    std::string_view request_id, std::string_view idp_id,
                                                    std::string_view login_hint, bool fresh) {
  auto org = store_.Instance().GetOrg(ctx, org_id);
  if (!org) {
    if (org.error().Is(db::kNoRows)) return Fail(ErrNotFound("org"));
    return Fail(org.error());
  }
  // An organisation that is not active gets the same answer as one that does not exist.
  if (org->Status != "active") return Fail(ErrNotFound("org"));
  // Only the check matters here; the request's content is not used.
  KM_TRY(GetOIDCAuthRequest(ctx, org_id, request_id));
  KM_ASSIGN_OR_RETURN(std::vector<sqlcgen::Idp> idps, store_.Org(org_id).ListIdps(ctx));
  // Drops disabled providers and, when an id was given, the ones with another id, so naming a
  // disabled provider leaves nothing.
  std::erase_if(idps, [&](const sqlcgen::Idp& i) { return i.Enabled != 1 || (!idp_id.empty() && i.ID != idp_id); });
  // With no id given, zero enabled providers means no_idp, one is taken without asking, and two
  // lead to choose_idp below. An id that is unknown or disabled also ends in choose_idp, since the
  // organisation may have others to offer.
  if (idps.empty() && idp_id.empty()) {
    return Fail(ErrBadRequest("no_idp", "", "this organization has no identity provider configured"));
  }
  if (idps.size() != 1) return Fail(ErrBadRequest("choose_idp", "idpId", "choose an identity provider"));
  return svc_.beginUpstreamRef(ctx, kPurposeOIDC, "", "", *org, idps.front(), request_id, login_hint, fresh);
}

// Stores the hash, never the code itself; OIDCAuthRequestByCode hashes what it is given in the
// same way. The update changes a row only for a completed request that has no code yet, so a
// pending request or a second code ends in the 404 below.
Result<sqlcgen::OidcAuthRequest> saveOIDCAuthCode(const base::Context& ctx, OIDCProvider& op,
                                                  std::string_view org_id, std::string_view request_id,
                                                  std::string_view code) {
  const sqlcgen::SetOIDCAuthCodeParams params{
      .CodeHash = secrets::HashSecret(code), .OrgID = std::string(org_id), .ID = std::string(request_id)};
  std::optional<sqlcgen::OidcAuthRequest> saved;
  KM_TRY(op.store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(const std::int64_t changed, q.SetOIDCAuthCode(ctx, params));
    if (changed == 0) return Fail(ErrNotFound("authorization request"));
    // Read on the writer's connection, whose pages are current.
    KM_ASSIGN_OR_RETURN(saved, q.GetOIDCAuthRequest(ctx, request_id));
    return base::Ok();
  }));
  // Holds a row whenever the write succeeded, because a failed read ends the body with an error
  // before this point.
  return std::move(*saved);
}

// For callers that need only success or failure; the free function also returns the row as it
// stands after the change.
Status OIDCProvider::SaveOIDCAuthCode(const base::Context& ctx, std::string_view org_id,
                                      std::string_view request_id, std::string_view code) {
  KM_TRY(saveOIDCAuthCode(ctx, *this, org_id, request_id, code));
  return base::Ok();
}

}  // namespace kestramar::core
