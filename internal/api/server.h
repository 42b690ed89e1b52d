#pragma once
// The REST API: one object implementing every operation of the API
// document, behind one request pipeline (guard) that finds the operation,
// authenticates the caller by the operation's permission, checks the CSRF
// header and validates the request against the document.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/gen/server_interface.h"
#include "internal/authn/authn.h"
#include "internal/core/errors.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/openapi/document.h"

namespace kestramar::core {
class Service;
}
namespace kestramar::backup {
class Manager;
}
namespace kestramar::http {
class FileSystem;
}
namespace kestramar::openapi {
class RouteFinder;
class RequestValidator;
struct ValidationFailure;
}  // namespace kestramar::openapi

namespace kestramar::api {

// The organisation of the device tunnel a request came through, if any.
using TunnelOrgFunc = std::function<std::pair<std::string, bool>(const base::Context&)>;

// The document's route finder and request validator, compiled once.
struct Routes;

class API final : public apigen::ServerInterface, public std::enable_shared_from_this<API> {
 public:
  core::Service* Svc = nullptr;
  base::Logger Log;
  backup::Manager* Backup = nullptr;               // set by the server process
  TunnelOrgFunc TunnelOrg;                         // set by the server process; may stay empty
  std::shared_ptr<const http::FileSystem> AppIcons;  // set by the server process
  std::shared_ptr<const openapi::Document> spec;
  std::shared_ptr<const Routes> router;

  // Loads the document (Spec) and compiles its routes and validator
  // ("validating OpenAPI failed: %w").
  static base::Result<std::shared_ptr<API>> New(core::Service& svc, base::Logger log);

  // A new router over this API: 404 "not_found" "endpoint not found" for
  // no route and for another method, guard first, then every operation
  // under "/api/v1".
  http::Handler Handler();

  // The request pipeline in front of every operation.
  http::Middleware guard();

  // The failure answer: a domain Error as it is, anything else logged and
  // answered 500 "internal" "internal error".
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Failure& failure) const;

  // ---- Operations built so far.
  http::Task<void> ListAuditEvents(http::ResponseWriter& w, http::Request& r,
                                   apigen::ListAuditEventsParams params) override;

  // ---- Operations not built yet: each answers 404 "endpoint not found".
#define KM_API_STAND_IN(Name, ...)                                                            \
  http::Task<void> Name(http::ResponseWriter& w, http::Request& r __VA_OPT__(, ) __VA_ARGS__) \
      override {                                                                              \
    return notBuilt(w, r);                                                                    \
  }
#include "internal/api/stand_ins.h"
#undef KM_API_STAND_IN

 private:
  http::Task<void> serveGuarded(const http::Handler& next, http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> notBuilt(http::ResponseWriter& w, http::Request& r);
};

// The loaded document with its server list replaced by the one server
// "/api/v1".
base::Result<openapi::Document> Spec();

// The operation's x-kestramar-permission; empty when absent or not a string.
std::string_view Permission(const openapi::Operation& op);
// x-kestramar-app is present and true.
bool ForApp(const openapi::Operation& op);
// The host of the request's remote address; the whole address when it does
// not split into host and port.
std::string ClientIP(const http::Request& r);
// The token of an "Authorization: Bearer <token>" header (the scheme
// exactly so), trimmed; empty otherwise.
std::string_view bearer(const http::Request& r);
// The Content-Type starts with "image/".
bool isBinary(const http::Request& r);
// The 400 answer of a validation failure.
core::Error validationError(const openapi::ValidationFailure& f);
// The principal the pipeline put into the request's context; null for
// public operations.
const authn::Principal* principal(const http::Request& r);

}  // namespace kestramar::api
