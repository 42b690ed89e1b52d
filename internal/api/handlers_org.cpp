// The caller itself and its organisation: signing out, the description of
// the caller, its personal access tokens, the organisation's name,
// branding, logo and settings, its e-mail domains, its upstream identity
// providers and its SCIM endpoint.

#include <optional>
#include <string>
#include <utility>

#include "internal/api/convert.h"
#include "internal/api/convert_dns.h"
#include "internal/api/convert_people.h"
#include "internal/api/convert_signin.h"
#include "internal/api/cookies.h"
#include "internal/api/kept_me.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "internal/core/access_tokens.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/idps.h"
#include "internal/core/org_settings.h"
#include "internal/core/orgs.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"

// After the records: its writers see only what is declared before it.
#include "internal/api/serve_call.h"

namespace kestramar::api {

namespace {

// The largest logo the domain stores, and one byte more so that it can
// refuse a body of that size by its own rule.
constexpr std::size_t kLogoReadLimit = core::kMaxLogoBytes + 1;

// A provider as answered, with the instance's callback.
auto idpAnswer(std::string redirect) {
  // The string is moved into the closure because idpRedirectURI() hands over a temporary. A
  // capture by reference would dangle as soon as idpAnswer returned, before a single view had been
  // converted.
  return [redirect = std::move(redirect)](const core::IdpView& v) { return idpJSON(v, redirect); };
}

}  // namespace

// Resolves the caller of the request and a store scope bound to the caller's organisation. The
// organisation id comes from the principal, not from the path or body, so reads through the
// returned OrgQ stay inside that organisation. The second member is a borrowed pointer that is
// non-null on return, which is why the handlers dereference it unchecked.
std::pair<store::OrgQ, const authn::Principal*> API::orgQ(const http::Request& r) const {
  const authn::Principal* p = principal(r);
  // A request without a principal ends here by exception, before a scope could be built on an
  // empty organisation id. Handlers therefore call orgQ ahead of their other work.
  if (p == nullptr) throw base::Abort(std::string(store::kEmptyOrgID));
  return {Svc->Store.Org(p->OrgID), p};
}

// The path is appended to the public URL as it stands, with no slash trimmed or added, so the URL
// has to come without a trailing one. The same address goes into each provider answer.
std::string API::idpRedirectURI() const { return Svc->PublicURL() + "/auth/callback"; }

// Builds the SCIM description from the organisation row and the endpoint row. The reads run
// directly in the calling thread, so GetScim and EnableScim hand this method to serveCall or
// blocking instead of calling it from the handler body.
base::Result<apigen::ScimConfig> API::scimConfig(const http::Request& r) const {
  const auto scope = orgQ(r);
  const auto& ctx = r.Context();
  KM_ASSIGN_OR_RETURN(auto org, Svc->Store.Instance().GetOrg(ctx, scope.second->OrgID));
  apigen::ScimConfig out;
  // Filled in before the endpoint is looked up, because the address depends on the slug alone and
  // is answered even while no endpoint exists.
  out.EndpointUrl = Svc->SCIMEndpointURL(org.Slug);
  auto endpoint = scope.first.GetScimEndpoint(ctx);
  if (!endpoint) {
    // A missing row is an ordinary state, not a failure: the answer then carries the URL, and the
    // other fields keep their defaults. Any other read error is passed on, so that a broken read
    // is not shown as "SCIM is off".
    if (endpoint.error().Is(db::kNoRows)) return out;
    return base::Fail(std::move(endpoint).error());
  }
  // Only the exact status "active" counts as enabled. An endpoint row in another status still
  // reports its provider and its last sync, with Enabled false.
  out.Enabled = endpoint->Status == "active";
  out.IdpId = endpoint->IdpID;
  out.LastSyncAt = timePtr(endpoint->LastSyncAt);
  return out;
}

// The session is ended in the service first and the cookie is cleared afterwards. If the service
// fails, the error is answered and the cookie stays, so the caller can sign out again with it.
http::Task<void> API::Logout(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  const authn::Principal& p = *scope.second;
  auto done = co_await blocking(r, [&] { return Svc->Logout(r.Context(), p); });
  if (!done) co_return fail(w, r, done.error());
  ClearCookie(w, kSessionCookie);
  noContent(w);
}

// Kind, role, permissions and the VPN flag are worked out from the principal and the context on
// each request. Just the organisation and user records can come from kept_me_, so a change of
// rights on the principal shows at once even on a kept answer.
http::Task<void> API::GetMe(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  const authn::Principal& p = *scope.second;
  const base::Context& ctx = r.Context();
  apigen::Me me;
  me.Kind = apigen::PrincipalKind{p.Kind};
  me.OrgRole = apigen::OrgRole{p.Role.str()};
  me.Permissions = p.Permissions();
  // TunnelOrg may be unset, and InVpn then keeps its default. A tunnel counts only when it belongs
  // to the caller's own organisation: with a tunnel of organisation A and a caller signed in to B,
  // tunnelled is true but InVpn is false.
  if (TunnelOrg) {
    const auto [org_id, tunnelled] = TunnelOrg(ctx);
    me.InVpn = tunnelled && org_id == p.OrgID;
  }
  // A user's records as kept since the last write; the generation is taken
  // before the reads, so that a write meanwhile leaves them unkept.
  const bool keeps = kept_me_ != nullptr && p.Kind == authn::kKindUser;
  // Both ids are in the key, so organisation "o1" and user "u7" give "o1/u7". For other kinds the
  // key stays empty and is not used, since Find and Keep are both guarded by keeps.
  const std::string key = keeps ? p.OrgID + "/" + p.UserID : std::string();
  const std::uint64_t generation = Svc->Store.DB.WriteGeneration();
  if (keeps) {
    // A hit is answered without a trip to the pool. The two records are copied into me, which
    // already holds the fields computed for this request.
    if (auto kept = kept_me_->Find(key, generation, "")) {
      me.Org = kept->Org;
      me.User = kept->User;
      writeJSON(w, 200, me);
      co_return;
    }
  }
  // Every read in one trip to the pool and one read transaction (one take
  // of the database's read lock): the organisation row, then the caller's
  // own record by kind. A missing row is no domain failure here, so it
  // answers 500 like any other failed read.
  auto filled = co_await blocking(r, [&]() -> base::Status {
    return Svc->Store.Read(ctx, [&](const store::ReadTx& tx) -> base::Status {
      // The scope is taken from tx rather than from the outer orgQ result, so that the user row
      // and whatever userJSON reads through q belong to this one transaction.
      const store::OrgQ q = tx.Org(p.OrgID);
      KM_ASSIGN_OR_RETURN(auto org, tx.Instance().GetOrg(ctx, p.OrgID));
      me.Org = orgJSON(org);
      if (p.Kind == authn::kKindUser) {
        KM_ASSIGN_OR_RETURN(auto user, q.GetUser(ctx, p.UserID));
        me.User = userJSON(ctx, q, user);
      } else if (p.Kind == authn::kKindSupport) {
        KM_ASSIGN_OR_RETURN(auto support, tx.Instance().GetSupportAccess(ctx, p.SupportAccessID));
        me.Support = supportJSON(support);
      } else if (p.Kind == authn::kKindServiceAccount) {
        KM_ASSIGN_OR_RETURN(auto account, q.GetServiceAccount(ctx, p.ServiceAccountID));
        me.ServiceAccount = serviceAccountJSON(account);
      }
      return base::Ok();
    });
  });
  if (!filled) co_return fail(w, r, filled.error());
  // Reached only after the transaction returned without error, so a half-filled answer is not
  // kept. The records are copied, not moved, because me is still to be written below. Support and
  // service account callers are read afresh each time.
  if (keeps && me.User) kept_me_->Keep(key, generation, "", MeRecords{me.Org, *me.User});
  writeJSON(w, 200, me);
}

http::Task<void> API::ListMyAccessTokens(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  const authn::Principal& p = *scope.second;
  // Support sessions and service accounts get a plain 403 with the code user_only instead of an
  // empty list, which would read as "you have no tokens yet".
  if (p.Kind != authn::kKindUser) {
    writeError(w, 403, "user_only", "only users have personal access tokens");
    co_return;
  }
  // The read is narrowed twice: by the organisation through the scope and by the caller's own user
  // id. The captured scope lives in the coroutine frame, so it is still there while the read is
  // awaited.
  co_await serveList(
      *this, w, r, [&] { return scope.first.ListAccessTokensOfUser(r.Context(), p.UserID); },
      [](const auto& row) { return accessTokenJSON(row); });
}

http::Task<void> API::CreateMyAccessToken(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::AccessTokenCreate in;
  // When decodeOrFail gives false the error answer has already been written, so the handler must
  // return without writing anything more. The other handlers with a body follow the same rule.
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateAccessToken(r.Context(), p, in.Name, in.ExpiresAt); },
      [](core::IssuedAccessToken issued) {
        // The token is a field beside the record, not part of it: accessTokenJSON builds the
        // record exactly as it does for the lists. The token is moved out, which is possible
        // because issued is taken by value.
        apigen::AccessTokenCreated out;
        out.AccessToken = accessTokenJSON(issued.AccessToken);
        out.Token = std::move(issued.Token);
        return out;
      });
}

http::Task<void> API::DeleteMyAccessToken(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->DeleteMyAccessToken(r.Context(), p, id.ToString()); });
}

http::Task<void> API::GetCurrentOrg(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  // The organisation's own row is read through the instance scope, so here the id has to be given
  // explicitly. It is the principal's id, which confines the caller to its own organisation.
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->Store.Instance().GetOrg(r.Context(), p.OrgID); },
      [](const auto& v) { return orgJSON(v); });
}

http::Task<void> API::UpdateCurrentOrg(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::OrgBrandingUpdate body;
  if (!co_await decodeOrFail(*this, w, r, body)) co_return;
  core::UpdateOrgInput in;
  in.Name = std::move(body.Name);
  in.BrandingName = std::move(body.BrandingName);
  // A present pair replaces the stored one whole: a colour left out is
  // cleared.
  if (body.BrandingColors) {
    // With "#112233" as Primary and no Accent, the pair becomes "#112233" and an empty string, and
    // the old accent is gone. When the body has no BrandingColors at all, in.Colors is left
    // untouched, which keeps "no change" apart from "clear".
    in.Colors = core::BrandingColors{.Primary = deref(body.BrandingColors->Primary),
                                     .Accent = deref(body.BrandingColors->Accent)};
  }
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->UpdateOrg(r.Context(), p, p.OrgID, in); },
      [](const auto& v) { return orgJSON(v); });
}

http::Task<void> API::PutOrgLogo(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  auto body = co_await readUpTo(r, kLogoReadLimit);
  // A broken read and a body cut off at the limit share one answer. A truncated logo must not go
  // further, since the domain would judge and store the shortened bytes as if they were the whole
  // image.
  if (!body || body->truncated) {
    writeError(w, 400, "invalid_body", "cannot read body");
    co_return;
  }
  // The type exactly as sent: the domain admits only its four image types.
  const std::string type(r.Header().Get("Content-Type"));
  // The service gets a view of the bytes, not a copy. That holds because body and type are locals
  // of this coroutine and outlive the awaited call.
  co_await serveNoContent(*this, w, r, [&] {
    return Svc->SetOrgLogo(r.Context(), p, p.OrgID, std::string_view(body->bytes), type);
  });
}

http::Task<void> API::DeleteOrgLogo(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  // Removal goes through the same service method as the upload, with nullopt for the bytes. An
  // upload with an empty body passes a present view of length zero instead, so the two cases stay
  // distinguishable.
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->SetOrgLogo(r.Context(), p, p.OrgID, std::nullopt, ""); });
}

http::Task<void> API::GetOrgSettings(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->GetOrgSettings(r.Context(), p.OrgID); },
      [](const auto& v) { return orgSettingsJSON(v); });
}

http::Task<void> API::UpdateOrgSettings(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::OrgSettings body;
  if (!co_await decodeOrFail(*this, w, r, body)) co_return;
  // The request and the answer use the same settings record. What is answered is built from the
  // service's result and not echoed from the body, so the caller sees the settings as the service
  // returned them.
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->UpdateOrgSettings(r.Context(), p, orgSettingsInput(body)); },
      [](const auto& v) { return orgSettingsJSON(v); });
}

http::Task<void> API::ListEmailDomains(http::ResponseWriter& w, http::Request& r) {
  const auto scope = orgQ(r);
  // Needs no principal in the call: the scope is already bound to the organisation, so the read
  // takes nothing but the context.
  co_await serveList(
      *this, w, r, [&] { return scope.first.ListEmailDomains(r.Context()); },
      [](const auto& row) { return emailDomainJSON(row); });
}

http::Task<void> API::CreateEmailDomain(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::EmailDomainCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateEmailDomain(r.Context(), p, in.Domain); },
      [](const auto& v) { return emailDomainJSON(v); });
}

http::Task<void> API::VerifyEmailDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  // The domain is named by id alone, together with the principal; the answer is the record the
  // service returns, so the outcome is visible without a second request.
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->VerifyEmailDomain(r.Context(), p, id.ToString()); },
      [](const auto& v) { return emailDomainJSON(v); });
}

http::Task<void> API::DeleteEmailDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DeleteEmailDomain(r.Context(), p, id.ToString()); });
}

http::Task<void> API::ListIdps(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  // The callback address is computed once, before the read starts, and the resulting closure
  // converts each row of the list with it.
  co_await serveList(
      *this, w, r, [&] { return Svc->ListIdps(r.Context(), p.OrgID); }, idpAnswer(idpRedirectURI()));
}

http::Task<void> API::GetIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->GetIdp(r.Context(), p.OrgID, id.ToString()); },
      idpAnswer(idpRedirectURI()));
}

http::Task<void> API::CreateIdp(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::IdpInput body;
  if (!co_await decodeOrFail(*this, w, r, body)) co_return;
  // The creation answer includes the callback address, which an administrator has to register at
  // the provider before a sign-in through it can come back here.
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateIdp(r.Context(), p, idpInput(body)); },
      idpAnswer(idpRedirectURI()));
}

http::Task<void> API::UpdateIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::IdpInput body;
  if (!co_await decodeOrFail(*this, w, r, body)) co_return;
  // Takes the same input record and the same conversion as CreateIdp; the difference lies in the
  // id from the path and in the status 200.
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->UpdateIdp(r.Context(), p, id.ToString(), idpInput(body)); },
      idpAnswer(idpRedirectURI()));
}

http::Task<void> API::DeleteIdp(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DeleteIdp(r.Context(), p, id.ToString()); });
}

http::Task<void> API::GetScim(http::ResponseWriter& w, http::Request& r) {
  // The caller is resolved inside scimConfig, so the handler does not call orgQ itself. The second
  // function passes the finished record through unchanged.
  co_await serveCall(
      *this, w, r, 200, [&] { return scimConfig(r); }, [](apigen::ScimConfig c) { return c; });
}

http::Task<void> API::EnableScim(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  apigen::ScimEnable in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // Enabling comes first and reading the configuration second, so that the answer describes the
  // endpoint after the change. An error here returns before anything is read or answered as
  // enabled.
  auto token = co_await blocking(r, [&] { return Svc->EnableSCIM(r.Context(), p, in.IdpId); });
  if (!token) co_return fail(w, r, token.error());
  // A failed read leaves the new token unshown; enabling again replaces it.
  auto config = co_await blocking(r, [&] { return scimConfig(r); });
  if (!config) co_return fail(w, r, config.error());
  apigen::ScimEnabled out;
  out.Config = std::move(*config);
  out.Token = std::move(*token);
  writeJSON(w, 200, out);
}

http::Task<void> API::DisableScim(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal& p = *orgQ(r).second;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DisableSCIM(r.Context(), p); });
}

// ---- The organisation CA and certificates.

http::Task<void> API::GetOrgCA(http::ResponseWriter& w, http::Request& r) {
  // This callback takes the principal as its parameter, so serveCall supplies the caller and the
  // handler needs no orgQ. The same form is used for the list of certificates below.
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Certs->GetOrgCA(r.Context(), p); }, orgCAJSON);
}

http::Task<void> API::ListCertificates(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Certs->ListCertificates(r.Context(), p); },
      certificateJSON);
}

}  // namespace kestramar::api
