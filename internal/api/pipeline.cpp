// The request pipeline: the guard in front of every operation, and the
// router it sits on.

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/api/bearer_cache.h"
#include "internal/api/kept_me.h"
#include "internal/api/cookies.h"
#include "internal/api/gen/handler_options.h"
#include "internal/api/gen/spec.h"
#include "internal/api/public_answers.h"
#include "internal/api/responses.h"
#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/dns.h"
#include "platform/http/router.h"

namespace kestramar::api {
namespace {

constexpr std::string_view kCSRFHeader = "X-Kestramar-CSRF";

// The handlers whose storage work the guard runs in its hop.
constexpr std::pair<std::string_view, decltype(&AuditPageStage)> kPoolStages[] = {
    {"ListAuditEvents", &AuditPageStage},
};

core::Error notFoundError() { return core::Error{404, "not_found", "endpoint not found", ""}; }
core::Error unauthenticated() { return core::Error{401, "unauthenticated", "authentication required", ""}; }

// What the guard decided: an answer, or the principal to go on with.
struct Admission {
  std::optional<core::Error> refused;
  std::optional<authn::Principal> principal;
};

}  // namespace

PermissionKind KindOf(std::string_view p) {
  if (p == "public") return PermissionKind::kPublic;
  if (p == "superadmin") return PermissionKind::kSuperadmin;
  if (p == "superadmin:partial") return PermissionKind::kSuperadminPartial;
  if (p == "self") return PermissionKind::kSelf;
  if (p.starts_with("org:") && p.size() > 4) return PermissionKind::kOrg;
  return PermissionKind::kInvalid;
}

base::Result<openapi::Document> Spec() {
  KM_ASSIGN_OR_RETURN(auto doc, apigen::GetSpec());
  doc.set_servers({openapi::Server{"/api/v1", ""}});
  return doc;
}

base::Result<std::shared_ptr<API>> API::New(core::Service& svc, base::Logger log) {
  KM_ASSIGN_OR_RETURN(auto doc, Spec());
  auto spec = std::make_shared<const openapi::Document>(std::move(doc));
  auto finder = openapi::RouteFinder::Build(*spec);
  if (!finder) return base::Fail(finder.error().Wrap("validating OpenAPI failed"));
  auto validator = openapi::RequestValidator::Compile(*spec);
  if (!validator) return base::Fail(validator.error().Wrap("validating OpenAPI failed"));
  auto routes = std::make_shared<Routes>(Routes{std::move(*finder), std::move(*validator), {}});
  routes->ops.resize(spec->operations().size());
  for (const auto& op : spec->operations()) {
    OperationRules& rules = routes->ops[op.index];
    const std::string_view p = Permission(op);
    rules.kind = KindOf(p);
    if (rules.kind == PermissionKind::kOrg) rules.permission = std::string(p.substr(4));
    rules.app = ForApp(op);
    rules.image_body = routes->validator.ImageBody(op);
    rules.json_body = routes->validator.HasBody(op) && !rules.image_body;
    for (const auto& [id, stage] : kPoolStages) {
      if (op.operation_id == id) rules.stage = stage;
    }
  }
  auto api = std::make_shared<API>();
  api->Svc = &svc;
  api->DNS = &svc.DNS();
  api->Certs = &svc.Certificates();
  api->Log = std::move(log);
  api->spec = std::move(spec);
  api->router = std::move(routes);
  api->public_answers_ = std::make_shared<PublicAnswers>();
  api->bearers_ = std::make_shared<BearerCache>();
  api->kept_me_ = std::make_shared<KeptMe>();
  return api;
}

std::string_view Permission(const openapi::Operation& op) {
  return op.StringExtension("x-kestramar-permission");
}

bool ForApp(const openapi::Operation& op) { return op.BoolExtension("x-kestramar-app"); }

std::string ClientIP(const http::Request& r) { return ClientAddress(r); }

std::string_view bearer(const http::Request& r) {
  std::string_view v = r.Header().Get("Authorization");
  if (!v.starts_with("Bearer ")) return {};
  v.remove_prefix(7);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool isBinary(const http::Request& r) { return r.Header().Get("Content-Type").starts_with("image/"); }

core::Error validationError(const openapi::ValidationFailure& f) {
  core::Error e{400, "invalid_request", f.Text(), ""};
  if (f.kind == openapi::FailureKind::kParameter) e.Field = f.parameter;
  if (f.schema) {
    e.Field = f.location;
    e.Message = f.reason;
  }
  return e;
}

const authn::Principal* principal(const http::Request& r) { return authn::FromContext(r.Context()); }

http::Handler API::Handler() {
  auto router = std::make_shared<http::Router>();
  const http::Handler not_found =
      http::Plain([](http::ResponseWriter& w, http::Request&) { writeError(w, notFoundError()); });
  router->NotFound(not_found);
  router->MethodNotAllowed(not_found);
  router->Use(guard());
  apigen::ChiServerOptions o;
  o.BaseURL = "/api/v1";
  o.BaseRouter = router;
  o.ErrorHandlerFunc = [](http::ResponseWriter& w, http::Request&, const base::Failure& f) {
    writeError(w, core::Error{400, "invalid_request", f.message(), ""});
  };
  return apigen::HandlerWithOptions(shared_from_this(), std::move(o));
}

namespace {

// Steps 5 to 8 of the guard: authentication, permission, CSRF header and
// validation. Reads the database through the resolvers; runs on the pool.
Admission Admit(const API& api, BearerCache* bearers, const Routes& routes, const openapi::Operation& op,
                const http::Request& r, const authn::Principal* device, const std::string& ip,
                const openapi::RequestInput& input, const std::optional<core::Error>& body_error,
                openapi::Rewritten& rewritten) {
  const OperationRules& rules = routes.ops[op.index];
  Admission out;
  const std::string_view token = bearer(r);
  switch (rules.kind) {
    case PermissionKind::kPublic:
      break;
    case PermissionKind::kSuperadmin:
    case PermissionKind::kSuperadminPartial: {
      const std::string cookie = CookieValue(r, kAdminCookie);
      if (cookie.empty()) return {unauthenticated(), {}};
      auto p = api.Svc->ResolveAdminSession(r.Context(), cookie, ip);
      if (!p || p->Kind.empty()) return {unauthenticated(), {}};
      if (rules.kind == PermissionKind::kSuperadmin && p->AdminStage != "full")
        return {core::Error{401, "second_factor_required", "second factor required", ""}, {}};
      out.principal = std::move(*p);
      break;
    }
    case PermissionKind::kSelf:
    case PermissionKind::kOrg: {
      if (device != nullptr) {
        out.principal = *device;
      } else if (!token.empty()) {
        auto p = bearers != nullptr ? ResolveBearerKept(*api.Svc, *bearers, r.Context(), token, ip)
                                    : api.Svc->ResolveBearer(r.Context(), token, ip);
        if (p && !p->Kind.empty()) out.principal = std::move(*p);
      } else if (const std::string cookie = CookieValue(r, kSessionCookie); !cookie.empty()) {
        auto p = api.Svc->ResolveOrgSession(r.Context(), cookie, ip);
        if (p && !p->Kind.empty()) out.principal = std::move(*p);
      }
      if (!out.principal) return {unauthenticated(), {}};
      if (rules.kind == PermissionKind::kOrg && !out.principal->Can(rules.permission))
        return {core::Error{403, "forbidden", fmt::format("missing permission {}", rules.permission), ""},
                {}};
      break;
    }
    case PermissionKind::kInvalid:
      api.Log.Error("operation without valid x-kestramar-permission", {{"op", op.operation_id}});
      return {core::Error{403, "forbidden", "forbidden", ""}, {}};
  }
  const std::string& method = r.Method();
  if (method != "GET" && method != "HEAD" && token.empty() && r.Header().Get(kCSRFHeader).empty()) {
    return {core::Error{403, "csrf", fmt::format("missing {} header", kCSRFHeader), ""}, {}};
  }
  if (body_error) return {body_error, {}};
  if (auto bad = routes.validator.Validate(op, input, rewritten)) return {validationError(*bad), {}};
  return out;
}

}  // namespace

http::Middleware API::guard() {
  std::shared_ptr<const API> self = shared_from_this();
  return [self](http::Handler next) -> http::Handler {
    auto shared_next = std::make_shared<const http::Handler>(std::move(next));
    return [self, shared_next](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      return self->serveGuarded(*shared_next, w, r);
    };
  };
}

http::Task<void> API::serveGuarded(const http::Handler& next, http::ResponseWriter& w,
                                   http::Request& r) const {
  const Routes& routes = *router;
  // 1. The operation.
  openapi::RouteMatch m;
  if (!routes.finder.Find(r.Method(), r.RawPath(), m)) {
    writeError(w, notFoundError());
    co_return;
  }
  const openapi::Operation& op = *m.operation;
  const OperationRules& rules = routes.ops[op.index];
  // 3. A node's call through its control channel: app GETs only.
  const authn::Principal* device = authn::ViaDevice(r.Context());
  if (device != nullptr && (!rules.app || r.Method() != "GET")) {
    writeError(w, notFoundError());
    co_return;
  }
  // 4. The client address for the resolvers.
  const std::string ip = ClientIP(r);

  // The body the validator reads; handlers read it again from the request.
  std::optional<std::string> body;
  std::optional<core::Error> body_error;
  if (rules.json_body && r.HasBody()) {
    auto read = co_await readUpTo(r, kMaxJSONBody);
    if (!read || read->truncated) {
      body_error = *core::AsError(invalidJSON());
    } else {
      body = std::move(read->bytes);
    }
  }
  openapi::RequestInput input;
  input.path_values = std::span<const std::string_view>(m.values.data(), m.count);
  input.raw_query = r.RawQuery();
  input.content_type = r.Header().Get("Content-Type");
  input.body = body ? &*body : nullptr;
  input.has_body = r.HasBody();
  // An image sent to an operation that takes images is the domain's to
  // judge (type, size, emptiness); elsewhere an image type is refused as
  // a content type the operation does not take.
  input.skip_body = rules.image_body && isBinary(r);
  openapi::Rewritten rewritten;

  Admission admitted;
  std::optional<base::Context> staged;
  auto admit = [&] {
    admitted = Admit(*this, bearers_.get(), routes, op, r, device, ip, input, body_error, rewritten);
    // The handler's own reads, only once the caller was let through.
    if (!rules.stage || admitted.refused) return;
    const std::string_view query = rewritten.raw_query ? std::string_view(*rewritten.raw_query) : r.RawQuery();
    staged = rules.stage(*this, r.Context(), admitted.principal ? &*admitted.principal : nullptr, query);
  };
  const bool reads_database = rules.stage || (device == nullptr && rules.kind != PermissionKind::kPublic &&
                                                         rules.kind != PermissionKind::kInvalid);
  if (reads_database) {
    // One hop to the worker pool for the resolvers' reads and the stage's.
    if (auto ran = co_await r.RunBlocking(admit); !ran) {
      fail(w, r, ran.error());
      co_return;
    }
  } else {
    admit();
  }
  if (admitted.refused) {
    writeError(w, *admitted.refused);
    co_return;
  }
  // 8. What validation wrote in, and the body read for it.
  if (rewritten.raw_query) r.SetRawQuery(std::move(*rewritten.raw_query));
  // An empty body read whole stays with its source, so that the request
  // still tells that it came with one (announcesBody).
  if (rewritten.body) {
    r.ReplaceBody(std::move(*rewritten.body));
  } else if (body && !body->empty()) {
    r.ReplaceBody(std::move(*body));
  }
  // 9. The caller into the request's context, beside what the stage read.
  if (staged) r.SetContext(std::move(*staged));
  if (admitted.principal) r.SetContext(authn::With(r.Context(), std::move(*admitted.principal)));
  co_await next(w, r);
}

}  // namespace kestramar::api
