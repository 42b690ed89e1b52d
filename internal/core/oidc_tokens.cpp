// Codes, tokens and claims of the organisation's own OpenID Connect
// provider. Single use is decided inside the one writer: a code's request
// row is deleted once and a refresh token's used_at is set once; a used
// refresh token presented again ends its whole session.

#include <algorithm>

#include "internal/audit/audit.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidc_sessions.h"
#include "internal/core/oidcflow.h"
#include "internal/core/oidcflow_codes.h"
#include "internal/core/reconcile.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

using base::Result;
using base::Status;
namespace {

using base::Fail;

// The one answer for a grant that cannot be honoured. An unknown, expired, used or revoked code,
// token or session looks the same to the caller.
std::unexpected<base::Failure> refused() { return Fail(errInvalidGrant); }

// The row of `r`, or: no row is a refusal, any other failure is returned.
template <class T>
Result<T> rowOrRefused(Result<T> r) {
  // Only a missing row becomes a refusal. A database failure keeps its own error, so an outage is
  // not reported as a bad grant.
  if (!r && r.error().Is(db::kNoRows)) return refused();
  return r;
}

// The row of `r`, or nothing when there is no row; other failures are
// returned.
template <class T>
Result<std::optional<T>> maybeRow(Result<T> r) {
  // Absence counts as success here, so KM_ASSIGN_OR_RETURN lets the caller carry on and decide
  // what a missing row means, where rowOrRefused would end the call.
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().Is(db::kNoRows)) return std::optional<T>();
  return Fail(r.error());
}

// A session that may still be used at `now` (Unix milliseconds).
bool live(const sqlcgen::OidcSession& s, std::int64_t now) { return !s.RevokedAt && s.ExpiresAt >= now; }

// Carries the type and the id only. The e-mail and client address that completeOIDCUpstream puts
// into its actor stay empty, as the token calls here are not given them.
audit::Actor userActor(std::string_view user_id) { return audit::Actor{"user", std::string(user_id), "", "", ""}; }

}  // namespace

// UserID stays unset until a sign-in completes the request, so a pending request is refused like
// an expired one. The expiry is inclusive: with ExpiresAt 1000 the request passes at 1000 and is
// refused at 1001.
Result<OIDCAuthRequest> redeemableOIDCAuthRequest(const sqlcgen::OidcAuthRequest& row, base::TimePoint now) {
  if (row.ExpiresAt < ms(now) || !row.UserID) return refused();
  return oidcAuthRequestOf(row);
}

// Finds the request by the hash of the code, which is what saveOIDCAuthCode stored. This only
// reads, so one code can pass here twice; the delete inside IssueOIDCTokens is what makes it
// single use.
Result<OIDCAuthRequest> OIDCProvider::OIDCAuthRequestByCode(const base::Context& ctx, std::string_view org_id,
                                                            std::string_view code) {
  KM_ASSIGN_OR_RETURN(
      const sqlcgen::OidcAuthRequest row,
      rowOrRefused(store_.Org(org_id).GetOIDCAuthRequestByCode(ctx, secrets::HashSecret(code))));
  return redeemableOIDCAuthRequest(row, store_.Now());
}

// The number of deleted rows is not looked at, so a request that is already gone still gives
// success, unlike the delete in IssueOIDCTokens.
Status OIDCProvider::DeleteOIDCAuthRequest(const base::Context& ctx, std::string_view org_id,
                                           std::string_view request_id) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Org(org_id).DeleteOIDCAuthRequest(ctx, request_id));
    return base::Ok();
  });
}

// A non-empty refresh_text selects the refresh grant and request_id is then ignored; otherwise the
// request named by request_id is redeemed. Spending the grant, renewing the session, storing the
// tokens and auditing share one transaction, so a failure at any step leaves the code or token
// unspent. Callers validate the code or refresh token beforehand, with OIDCAuthRequestByCode or
// OIDCRefreshToken.
Result<OIDCTokens> OIDCProvider::IssueOIDCTokens(const base::Context& ctx, std::string_view org_id,
                                                 std::string_view session_id, std::string_view request_id,
                                                 std::string_view refresh_text,
                                                 const std::vector<std::string>& scopes, bool want_refresh) {
  const bool refresh_grant = !refresh_text.empty();
  // What needs no row is made before the writer is taken: the presented
  // token's id, the new ids, the next refresh token and its verifier.
  std::optional<secrets::Token> presented;
  if (refresh_grant) {
    auto parsed = secrets::ParseToken(refresh_text, kOIDCRefreshKind);
    // Text that does not parse names no token, so it is refused without the reuse check that
    // follows a failed write.
    if (!parsed) return refused();
    presented = std::move(*parsed);
  }
  const std::string org(org_id);
  // Stored with both the access and the refresh row; OIDCRefreshToken reads the list back from the
  // latter for the next grant.
  const std::string scopes_json = jsonStr(scopes);
  const std::string access_id = secrets::NewID();
  std::optional<secrets::Token> next;
  std::string next_hash;
  if (want_refresh) {
    // The row receives the id and the hash of the secret. The full text leaves once, in
    // out.RefreshToken, and cannot be rebuilt from the row.
    next = secrets::NewToken(kOIDCRefreshKind);
    next_hash = secrets::HashSecret(next->secret);
  }
  OIDCTokens out;
  Status st = store_.Write(ctx, [&](store::Tx& tx) -> Status {
    // Clears the captured result, so that a run of this body never builds on fields left by an
    // earlier one.
    out = OIDCTokens{};
    const store::OrgQ q = tx.Org(org_id);
    // One instant serves the liveness check, used_at and the new expiries.
    const std::int64_t now = tx.NowMillis();
    // Read again under the writer, because the session may have been revoked since the caller
    // validated the grant.
    KM_ASSIGN_OR_RETURN(const sqlcgen::OidcSession session, rowOrRefused(q.GetOIDCSession(ctx, session_id)));
    if (!live(session, now)) return refused();
    KM_ASSIGN_OR_RETURN(const sqlcgen::OidcClient client, rowOrRefused(q.GetOIDCClient(ctx, session.ClientID)));
    if (refresh_grant) {
      // The row count settles a race: of two refreshes with one token the first gets 1, and the
      // second gets 0 and is refused, which leads to refreshReused after the write.
      KM_ASSIGN_OR_RETURN(const std::int64_t used,
                          q.UseOIDCRefreshToken(ctx, {.UsedAt = now, .OrgID = org, .ID = presented->id}));
      if (used != 1) return refused();
    } else {
      // Deleting the request spends its code. A count of 0 means it was redeemed before; that is
      // refused but, unlike a reused refresh token, leaves the session running.
      KM_ASSIGN_OR_RETURN(const std::int64_t deleted, q.DeleteOIDCAuthRequest(ctx, request_id));
      if (deleted != 1) return refused();
    }
    // Lifetimes are in seconds and the clock in milliseconds: 3600 gives now + 3,600,000. The next
    // refresh token takes the same expiry, so each grant moves session and token forward together.
    const std::int64_t session_expiry = now + client.RefreshTokenTtlS * 1000;
    KM_TRY(q.RenewOIDCSession(ctx, {.RenewedAt = now, .ExpiresAt = session_expiry, .OrgID = org, .ID = session.ID}));
    out.AccessTokenID = access_id;
    const std::int64_t access_expiry = now + client.AccessTokenTtlS * 1000;
    out.AccessTokenExpiry = FromMs(access_expiry);
    KM_TRY(q.CreateOIDCAccessToken(ctx, {.ID = out.AccessTokenID,
                                         .OrgID = org,
                                         .SessionID = session.ID,
                                         .ClientID = client.ID,
                                         .UserID = session.UserID,
                                         .Scopes = scopes_json,
                                         .CreatedAt = now,
                                         .ExpiresAt = access_expiry}));
    // Without want_refresh there is no successor and out.RefreshToken stays empty; on a refresh
    // grant the presented token is spent all the same.
    if (next) {
      KM_TRY(q.CreateOIDCRefreshToken(ctx, {.ID = next->id,
                                            .OrgID = org,
                                            .SessionID = session.ID,
                                            .TokenHash = next_hash,
                                            .Scopes = scopes_json,
                                            .CreatedAt = now,
                                            .ExpiresAt = session_expiry}));
      out.RefreshToken = next->Text();
    }
    // The claims of the ID token, read here on the writer's connection
    // rather than by a reader after the commit; a missing user is left to
    // the caller's own read and its answer.
    out.UserGroups = parseOIDCClaimMapping(client.ClaimMapping).Groups &&
                     std::find(scopes.begin(), scopes.end(), "groups") != scopes.end();
    // Groups are read only when both the client's claim mapping and the granted scopes ask for
    // them, which otherwise spares the membership and SCIM queries.
    auto user = readOIDCUser(ctx, q, session.UserID, out.UserGroups);
    if (user) {
      out.User = std::move(*user);
    } else if (const Error* e = AsError(user.error()); e == nullptr || e->Status != 404) {
      // A 404 is let through with out.User left empty. Another failure rolls the grant back, so
      // the same code or refresh token can be presented again.
      return Fail(user.error());
    }
    // The audit status is the body's status: if the record cannot be written, the tokens are not
    // committed either.
    return audit::Org(ctx, tx, org_id, userActor(session.UserID), "oidc.token.issue", "oidc_session", session.ID,
                      {{"client", client.Name},
                       {"grant", refresh_grant ? "refresh_token" : "authorization_code"},
                       {"refresh", want_refresh}});
  });
  if (!st) {
    // Called once the failed write is over, because the revocation needs a write of its own that
    // commits although the grant rolled back. Refusals for an ended session or a missing client
    // arrive here too; refreshReused checks for itself that the token was used.
    if (refresh_grant && st.error().Is(errInvalidGrant)) refreshReused(ctx, org_id, refresh_text);
    return Fail(st.error());
  }
  return out;
}

// Reached from OIDCRefreshToken when the row already shows a use, and from IssueOIDCTokens when
// another refresh won the race. It returns nothing, since the caller refuses the token whatever
// happens here.
void OIDCProvider::refreshReused(const base::Context& ctx, std::string_view org_id,
                                 std::string_view refresh_text) {
  auto token = secrets::ParseToken(refresh_text, kOIDCRefreshKind);
  if (!token) return;
  base::IgnoreFailure(
      store_.Write(
          ctx,
          [&](store::Tx& tx) -> Status {
            const store::OrgQ q = tx.Org(org_id);
            KM_ASSIGN_OR_RETURN(auto row, maybeRow(q.GetOIDCRefreshToken(ctx, token->id)));
            // Three things must hold before a session is ended: the id exists, the token was used,
            // and the secret matches. An id with a wrong secret, or a token refused for another
            // reason, changes nothing.
            if (!row || !row->UsedAt || !secrets::VerifySecret(token->secret, row->TokenHash.value_or(""))) {
              return base::Ok();
            }
            KM_ASSIGN_OR_RETURN(auto session, maybeRow(q.GetOIDCSession(ctx, row->SessionID)));
            if (!session) return base::Ok();
            // Recorded against the system rather than the session's user, who did not ask for it.
            return revokeOIDCSessionTx(ctx, tx, org_id, "refresh_reuse", *session, audit::SystemActor());
          }),
      "reuse detection answers nobody; the token was refused either way");
}

// Validates without spending, so two callers can both pass with one token; IssueOIDCTokens then
// lets one of them win. The session and scopes returned are the ones stored, to be handed on to
// that call.
Result<OIDCRefresh> OIDCProvider::OIDCRefreshToken(const base::Context& ctx, std::string_view org_id,
                                                   std::string_view text) {
  auto token = secrets::ParseToken(text, kOIDCRefreshKind);
  if (!token) return refused();
  const store::OrgQ q = store_.Org(org_id);
  const std::int64_t now = ms(store_.Now());
  KM_ASSIGN_OR_RETURN(const sqlcgen::OidcRefreshToken row, rowOrRefused(q.GetOIDCRefreshToken(ctx, token->id)));
  // Compared before the row's state is looked at, so a wrong secret never gets as far as the reuse
  // branch.
  if (!secrets::VerifySecret(token->secret, row.TokenHash.value_or(""))) return refused();
  // Comes before the check for use: a used token that has also expired or been revoked is just
  // refused, without ending the session again.
  if (row.RevokedAt || row.ExpiresAt < now) return refused();
  if (row.UsedAt) {
    refreshReused(ctx, org_id, text);
    return refused();
  }
  KM_ASSIGN_OR_RETURN(sqlcgen::OidcSession session, rowOrRefused(q.GetOIDCSession(ctx, row.SessionID)));
  if (!live(session, now)) return refused();
  return OIDCRefresh{row.ID, std::move(session), JSONStrings(row.Scopes)};
}

// Takes the row id, which IssueOIDCTokens returns as AccessTokenID. The expiry is inclusive:
// issued at T for 300 seconds, the token passes at T + 300,000 and is refused one millisecond
// later.
Result<sqlcgen::OidcAccessToken> OIDCProvider::OIDCAccessToken(const base::Context& ctx,
                                                               std::string_view org_id, std::string_view id) {
  const store::OrgQ q = store_.Org(org_id);
  KM_ASSIGN_OR_RETURN(sqlcgen::OidcAccessToken row, rowOrRefused(q.GetOIDCAccessToken(ctx, id)));
  if (row.RevokedAt || row.ExpiresAt < ms(store_.Now())) return refused();
  if (row.SessionID) {
    // The session's own expiry plays no part: the token's does.
    KM_ASSIGN_OR_RETURN(const sqlcgen::OidcSession session, rowOrRefused(q.GetOIDCSession(ctx, *row.SessionID)));
    // Ending a session cuts off its access tokens at once, even one whose own RevokedAt is unset.
    if (session.RevokedAt) return refused();
  }
  return row;
}

// Returns the session in whatever state it is, revoked or expired included, so callers must check
// RevokedAt themselves. A missing one is a 404, not an invalid grant.
Result<sqlcgen::OidcSession> OIDCProvider::OIDCSession(const base::Context& ctx, std::string_view org_id,
                                                       std::string_view session_id) {
  return notFound(store_.Org(org_id).GetOIDCSession(ctx, session_id), "OIDC session");
}

// Tries the text as an access token id, then as a refresh token id, then as a full refresh token.
// Text that matches nothing and tokens of another client give Ok without a change, so the answer
// does not tell them apart. An access token is revoked alone; a refresh token takes its whole
// session along.
Status OIDCProvider::RevokeOIDCClientToken(const base::Context& ctx, std::string_view org_id,
                                           std::string_view client_row_id, std::string_view token) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(org_id);
    KM_ASSIGN_OR_RETURN(const auto access, maybeRow(q.GetOIDCAccessToken(ctx, token)));
    if (access) {
      // A match ends the search even when the token belongs to another client. One already revoked
      // keeps its first RevokedAt.
      if (access->ClientID != client_row_id || access->RevokedAt) return base::Ok();
      KM_TRY(q.RevokeOIDCAccessToken(ctx, {.RevokedAt = tx.NowMillis(), .OrgID = std::string(org_id), .ID = access->ID}));
      return base::Ok();
    }
    KM_ASSIGN_OR_RETURN(auto refresh, maybeRow(q.GetOIDCRefreshToken(ctx, token)));
    if (!refresh) {
      auto parsed = secrets::ParseToken(token, kOIDCRefreshKind);
      if (!parsed) return base::Ok();
      KM_ASSIGN_OR_RETURN(refresh, maybeRow(q.GetOIDCRefreshToken(ctx, parsed->id)));
      if (!refresh || !secrets::VerifySecret(parsed->secret, refresh->TokenHash.value_or("")))
        return base::Ok();
    }
    // A refresh row carries no client id, so ownership is decided by its session.
    KM_ASSIGN_OR_RETURN(const auto session, maybeRow(q.GetOIDCSession(ctx, refresh->SessionID)));
    if (!session || session->ClientID != client_row_id) return base::Ok();
    return revokeOIDCSessionTx(ctx, tx, org_id, "client_revoked", *session, userActor(session->UserID));
  });
}

// The query selects by client and the loop by user. The revocations share one transaction, so a
// failure on one undoes the others; having no session to end is a success.
Status OIDCProvider::TerminateOIDCSessions(const base::Context& ctx, std::string_view org_id,
                                           std::string_view user_id, std::string_view client_row_id) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const auto sessions, tx.Org(org_id).ListOIDCSessionsOfClient(ctx, client_row_id));
    for (const sqlcgen::OidcSession& s : sessions) {
      if (s.UserID != user_id) continue;
      KM_TRY(revokeOIDCSessionTx(ctx, tx, org_id, "logout", s, userActor(user_id)));
    }
    return base::Ok();
  });
}

Result<OIDCUserClaims> OIDCProvider::OIDCUser(const base::Context& ctx, std::string_view org_id,
                                              std::string_view user_id) {
  return readOIDCUser(ctx, store_.Org(org_id), user_id, true);
}

// Takes the query object from its caller, so it runs on a reader for OIDCUser and on the writer's
// connection inside IssueOIDCTokens. A user who is not active is still returned, with the flag
// false; only a missing row is a 404.
Result<OIDCUserClaims> readOIDCUser(const base::Context& ctx, const store::OrgQ& q, std::string_view user_id,
                                    bool with_groups) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::User user, notFound(q.GetUser(ctx, user_id), "user"));
  OIDCUserClaims c{user.Email, user.Name, user.Status == "active", {}};
  if (!with_groups) return c;
  KM_ASSIGN_OR_RETURN(const auto memberships, q.ListMembershipsOfUser(ctx, user_id));
  for (const auto& m : memberships) {
    c.Groups.push_back(m.TeamName);
    // A role adds a second entry beside the team's own: the role lead in team ops gives "ops" and
    // "ops/lead".
    if (m.TeamRoleID && m.RoleName) c.Groups.push_back(m.TeamName + "/" + *m.RoleName);
  }
  KM_ASSIGN_OR_RETURN(const auto scim_groups, q.ListScimGroupNamesOfUser(ctx, user_id));
  for (std::string& v : effectiveValues(user.IdpValues, scim_groups)) c.Groups.push_back(std::move(v));
  // Sorting must come first, as std::unique drops only neighbouring duplicates. A team dev and an
  // upstream value dev end up as one entry.
  std::sort(c.Groups.begin(), c.Groups.end());
  c.Groups.erase(std::unique(c.Groups.begin(), c.Groups.end()), c.Groups.end());
  return c;
}

}  // namespace kestramar::core
