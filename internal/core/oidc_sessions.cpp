/*
 * Every revocation here ends in revokeOIDCSessionTx, inside a store write; the callers differ only
 * in how they pick sessions: by filter, by id, or by asking the policy about each active session.
 * The free revocation functions join a transaction they are handed, while the provider methods
 * open their own write. The policy recheck reads and decides before its write begins, so the
 * update's row count, not the row read earlier, settles whether a session is still open.
 * LogoutToken and postLogout are the two halves of one back-channel call, the signed token and its
 * POST, and neither of them retries.
 */
#include "internal/core/oidc_sessions.h"

#include <algorithm>
#include <memory>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "internal/audit/audit.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/netguard/netguard.h"
#include "internal/policy/oidc.h"
#include "internal/policy/policy.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/asio_context.h"
#include "platform/base/offload.h"
#include "platform/jose/signer.h"

namespace kestramar::core {

using base::Result;
using base::Status;

namespace json = boost::json;

namespace {

constexpr std::string_view kOIDCSession = "OIDC session";

// The two fields are alternatives, and an empty one never matches. Without the emptiness test, a
// filter holding only a user would also take every session that has no device, because "" would
// equal "".
bool matches(const sqlcgen::OidcSession& s, const OIDCSessionFilter& filter) {
  if (!filter.UserID.empty() && s.UserID == filter.UserID) return true;
  return !filter.DeviceID.empty() && s.DeviceID.value_or("") == filter.DeviceID;
}

// application/x-www-form-urlencoded: everything but unreserved characters
// as %XX.
std::string formEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  // The unsigned type keeps bytes from 0x80 up non-negative, which both isalnum and the index into
  // kHex need.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '+' is 0x2B, so 2 and 11 give "%2B". A space becomes "%20", not '+'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

base::Status revokeOIDCSessionTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                 std::string_view reason, const sqlcgen::OidcSession& s, const audit::Actor& actor) {
  auto q = tx.Org(org_id);
  // One timestamp for the session and its tokens, so their revocation times agree.
  const std::int64_t now = tx.NowMillis();
  const std::string org(org_id);
  KM_ASSIGN_OR_RETURN(auto revoked, q.RevokeOIDCSession(ctx, {.RevokedAt = now,
                                                              .RevokeReason = std::string(reason),
                                                              .OrgID = org,
                                                              .ID = s.ID}));
  // Already revoked, or gone: a second revocation is a no-op everywhere.
  if (revoked == 0) return base::Ok();
  // Tokens are touched only once the session row has changed, so a session that was already
  // revoked keeps its token rows as they were.
  KM_TRY(q.RevokeOIDCSessionTokens(ctx, {.RevokedAt = now, .OrgID = org, .SessionID = s.ID}));
  KM_TRY(q.RevokeOIDCSessionAccessTokens(ctx, {.RevokedAt = now, .OrgID = org, .SessionID = s.ID}));
  tx.Emit(events::kOrgOIDCSessionRevoked, org_id, s.ID);
  return audit::Org(ctx, tx, org_id, actor, "oidc_session.revoke", "oidc_session", s.ID,
                    {{"user_id", s.UserID},
                     {"device_id", s.DeviceID.value_or("")},
                     {"client_id", s.ClientID},
                     {"reason", std::string(reason)}});
}

base::Status revokeOIDCSessionsTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                  const OIDCSessionFilter& filter, std::string_view reason,
                                  const audit::Actor& actor) {
  if (filter.UserID.empty() && filter.DeviceID.empty()) return base::Ok();
  // The list is complete before the first update, so revoking does not disturb the loop.
  KM_ASSIGN_OR_RETURN(auto sessions, tx.Org(org_id).ListActiveOIDCSessions(ctx));
  for (const auto& s : sessions) {
    if (matches(s, filter)) KM_TRY(revokeOIDCSessionTx(ctx, tx, org_id, reason, s, actor));
  }
  return base::Ok();
}

Result<std::vector<OIDCSessionView>> OIDCProvider::ListOIDCSessions(const base::Context& ctx,
                                                                    const authn::Principal& p,
                                                                    std::string_view client_id) {
  auto q = store_.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto sessions, q.ListActiveOIDCSessions(ctx));
  KM_ASSIGN_OR_RETURN(auto clients, q.ListOIDCClients(ctx));
  // Names come from one query up front instead of one per session. A session whose client is not
  // in the map is still listed, with an empty ClientName.
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& c : clients) names[c.ID] = c.Name;
  const std::int64_t now = ms(store_.Now());
  std::vector<OIDCSessionView> out;
  for (const auto& s : sessions) {
    // The query also returns expired sessions, so expiry is checked here. The bound is inclusive:
    // with ExpiresAt and now both 5000 the session is left out.
    if ((!client_id.empty() && s.ClientID != client_id) || s.ExpiresAt <= now) continue;
    OIDCSessionView v;
    v.ID = s.ID;
    v.ClientID = s.ClientID;
    if (auto it = names.find(s.ClientID); it != names.end()) v.ClientName = it->second;
    v.UserID = s.UserID;
    // A failed user or device lookup leaves the field empty; it does not fail the listing.
    if (auto u = q.GetUser(ctx, s.UserID)) v.UserEmail = u->Email;
    v.DeviceID = s.DeviceID.value_or("");
    if (!v.DeviceID.empty()) {
      if (auto d = q.GetDevice(ctx, v.DeviceID)) v.DeviceName = d->Name;
    }
    v.Kind = s.Kind;
    v.ACR = s.Acr;
    v.AMR = JSONStrings(s.Amr);
    v.AuthTime = FromMs(s.AuthTime);
    v.CreatedAt = FromMs(s.CreatedAt);
    v.RenewedAt = FromMs(s.RenewedAt);
    v.ExpiresAt = FromMs(s.ExpiresAt);
    out.push_back(std::move(v));
  }
  return out;
}

Status OIDCProvider::RevokeOIDCSession(const base::Context& ctx, const authn::Principal& p,
                                       std::string_view session_id) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(auto s, notFound(tx.Org(p.OrgID).GetOIDCSession(ctx, session_id), kOIDCSession));
    // revokeOIDCSessionTx would answer Ok for a revoked session. This check makes a repeated
    // request look the same as an unknown id.
    if (s.RevokedAt) return base::Fail(ErrNotFound(kOIDCSession));
    return revokeOIDCSessionTx(ctx, tx, p.OrgID, "admin", s, p.Actor());
  });
}

Status OIDCProvider::RevokeInvalidOIDCSessions(const base::Context& ctx, const policy::OrgState& snapshot) {
  const std::string& org = snapshot.org().ID;
  auto q = store_.Org(org);
  KM_ASSIGN_OR_RETURN(auto sessions, q.ListActiveOIDCSessions(ctx));
  if (sessions.empty()) return base::Ok();
  const base::TimePoint now = store_.Now();
  // Each client is read once per call, its subjects and resource link
  // from the organisation's rows read once; an unreadable client is absent.
  std::map<std::string, std::optional<policy::OIDCClient>, std::less<>> policies;
  std::optional<Result<std::pair<std::vector<sqlcgen::OidcClientSubject>, std::vector<sqlcgen::OidcClientResource>>>>
      links;
  // Answers nullopt when the client row or the shared links cannot be read. The first call fills
  // `links`, and a failed read is kept there too, so it is not tried again during this recheck.
  auto policyOf = [&](const std::string& client_id) -> std::optional<policy::OIDCClient> {
    auto row = q.GetOIDCClient(ctx, client_id);
    if (!row) return std::nullopt;
    if (!links) {
      auto subjects = q.ListOIDCClientSubjects(ctx);
      auto resources = q.ListOIDCClientResources(ctx);
      if (!subjects) {
        links = base::Fail(subjects.error());
      } else if (!resources) {
        links = base::Fail(resources.error());
      } else {
        links = std::pair{std::move(*subjects), std::move(*resources)};
      }
    }
    if (!*links) return std::nullopt;
    return OIDCClientPolicy(oidcClientInput(*row, (*links)->first, (*links)->second));
  };
  // The pointers refer to elements of `sessions`, which must not change until the write below has
  // finished.
  std::vector<std::pair<const sqlcgen::OidcSession*, std::string>> revoke;
  for (const auto& s : sessions) {
    auto it = policies.find(s.ClientID);
    if (it == policies.end()) it = policies.emplace(s.ClientID, policyOf(s.ClientID)).first;
    // No readable client means no verdict, so the session stays open: a read error must not sign
    // users out.
    if (!it->second) continue;
    // An empty reason means the session is still valid; any other text is stored as its revoke
    // reason.
    std::string reason = policy::OIDCSessionValid(snapshot, *it->second, s.UserID, s.DeviceID.value_or(""), now);
    if (!reason.empty()) revoke.emplace_back(&s, std::move(reason));
  }
  if (revoke.empty()) return base::Ok();
  // One write for all of them: a failure on any session leaves every one of them open.
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    for (const auto& [s, reason] : revoke) {
      KM_TRY(revokeOIDCSessionTx(ctx, tx, org, reason, *s, audit::SystemActor()));
    }
    return base::Ok();
  });
}

Result<std::string> OIDCProvider::LogoutToken(const base::Context& ctx, std::string_view org_id,
                                              std::string_view slug, const sqlcgen::OidcClient& client,
                                              const sqlcgen::OidcSession& session) {
  KM_ASSIGN_OR_RETURN(auto s, activeSigner(ctx, org_id, client.SigningAlg));
  // JWT times are whole seconds, while the session rows hold milliseconds.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(store_.Now().time_since_epoch()).count();
  json::object claims;
  claims["iss"] = Issuer(slug);
  claims["sub"] = session.UserID;
  // The audience is the client's own ClientID. session.ClientID holds the row id, which the client
  // would not recognise.
  claims["aud"] = client.ClientID;
  claims["iat"] = now;
  // One token has to outlast all attempts: waits of 0, 1, 5 and 30 s plus three calls of at most
  // 10 s put the last attempt at 66 s at the latest, within the 120.
  claims["exp"] = now + kLogoutTokenLifetime.count();
  claims["jti"] = secrets::NewID();
  claims["sid"] = session.ID;
  claims["events"] = json::object{{kBackchannelLogoutEvent, json::object{}}};
  return s->Key->Sign(s->KeyID, "logout+jwt", json::serialize(claims));
}

base::Status postLogout(const base::Context& ctx, const netguard::Client& http, std::string_view uri,
                        std::string_view token) {
  // The limit is measured on the steady clock, so a change of the system time neither stretches
  // nor cuts it.
  const base::Context limited = ctx.WithDeadline(std::chrono::steady_clock::now() + kLogoutCallLimit);
  netguard::Request req;
  req.method = "POST";
  req.url = std::string(uri);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "logout_token=" + formEncode(token);
  // The body is not read: one byte and the reading stops.
  req.max_body_bytes = 1;
  KM_ASSIGN_OR_RETURN(netguard::Response resp, http.Do(limited, req));
  // A 3xx answer that gets this far counts as a failure too.
  if (resp.status < 200 || resp.status > 299) return base::Fail(fmt::format("status {}", resp.status));
  return base::Ok();
}

}  // namespace kestramar::core
