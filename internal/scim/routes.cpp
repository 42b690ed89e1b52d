// Authentication of the organisation's SCIM token and the route list.

#include <limits>
#include <memory>

#include "internal/core/core.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/scim/handlers.h"
#include "internal/scim/protocol.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/http/router.h"

namespace kestramar::scim {

namespace {

// The scope of the request, or the refusal (status and detail) to answer.
struct authOutcome {
  std::optional<scope> s;
  int status = 401;
  std::string detail = "invalid token";
};

authOutcome authenticate(const Handler& h, const http::Request& r) {
  authOutcome out;
  const base::Context& ctx = r.Context();
  const std::string_view header = r.Header().Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header.starts_with(kPrefix)) return out;
  auto token = secrets::ParseToken(header.substr(kPrefix.size()), "scim");
  if (!token) return out;
  store::Store& st = h.Svc->Store;
  auto org = st.Instance().GetOrgBySlug(ctx, r.PathValue("slug"));
  if (!org || org->Status != "active") return out;
  auto ep = st.Org(org->ID).GetScimEndpoint(ctx);
  if (!ep || ep->Status != "active") return out;
  if (token->id != ep->ID) return out;
  if (!secrets::VerifySecret(token->secret, ep->TokenHash.value_or(""))) return out;
  auto idp = st.Org(org->ID).GetIdp(ctx, ep->IdpID);
  if (!idp) {
    out.status = 500;
    out.detail = "SCIM endpoint has no identity provider";
    return out;
  }
  scope s;
  s.base = h.Svc->SCIMEndpointURL(org->Slug);
  s.actor = audit::Actor{"scim", ep->ID, "scim:" + idp->Name, clientIP(r), ""};
  s.org = std::move(*org);
  s.ep = std::move(*ep);
  s.idp = std::move(*idp);
  out.s = std::move(s);
  return out;
}

http::Task<void> authThen(const Handler& h, const http::Handler& next, http::ResponseWriter& w,
                          http::Request& r) {
  authOutcome out;
  auto ran = co_await r.RunBlocking([&] { out = authenticate(h, r); });
  if (!ran) {
    writeErr(w, 503, "", "service unavailable");
    co_return;
  }
  if (!out.s) {
    writeErr(w, out.status, "", out.detail);
    co_return;
  }
  r.SetContext(withScope(r.Context(), std::move(*out.s)));
  co_await next(w, r);
}

}  // namespace

http::Middleware auth(const Handler& h) {
  return [h](http::Handler next) -> http::Handler {
    auto n = std::make_shared<const http::Handler>(std::move(next));
    return [h, n](http::ResponseWriter& w, http::Request& r) { return authThen(h, *n, w, r); };
  };
}

std::function<void(http::RouteGroup&)> Handler::Routes() const {
  const Handler h = *this;
  return [h](http::RouteGroup& g) {
    using Fn = void (*)(const Handler&, http::ResponseWriter&, http::Request&);
    const auto blocking = [h](Fn fn) {
      return http::Blocking([h, fn](http::ResponseWriter& w, http::Request& r) { fn(h, w, r); });
    };
    // Bodies are held to kMaxBody by their reader, which turns a longer
    // one into a decoding failure (a SCIM error message) rather than a
    // bare 413 of the router.
    const http::RouteOptions body{.max_body_bytes = std::numeric_limits<std::size_t>::max()};
    const auto with_body = [&](Fn fn) { return bodyThen(blocking(fn)); };
    g.Use(auth(h));
    g.Get("/ServiceProviderConfig", http::Blocking(spConfig));
    g.Get("/ResourceTypes", http::Blocking(resourceTypes));
    g.Get("/Schemas", http::Blocking(schemas));
    g.Get("/Users", blocking(listUsers));
    g.Post("/Users", with_body(createUser), body);
    g.Get("/Users/{id}", blocking(getUser));
    g.Put("/Users/{id}", with_body(replaceUser), body);
    g.Patch("/Users/{id}", with_body(patchUser), body);
    g.Delete("/Users/{id}", blocking(deleteUser));
    g.Get("/Groups", blocking(listGroups));
    g.Post("/Groups", with_body(createGroup), body);
    g.Get("/Groups/{id}", blocking(getGroup));
    g.Put("/Groups/{id}", with_body(replaceGroup), body);
    g.Patch("/Groups/{id}", with_body(patchGroup), body);
    g.Delete("/Groups/{id}", blocking(deleteGroup));
  };
}

}  // namespace kestramar::scim
