#pragma once
// What the pipeline keeps of the API document: its route finder, its
// request validator and, per operation, the permission read once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/openapi/router.h"
#include "platform/openapi/validator.h"

namespace kestramar::authn {
struct Principal;
}

namespace kestramar::api {

class API;

enum class PermissionKind { kPublic, kSuperadmin, kSuperadminPartial, kSelf, kOrg, kInvalid };

// The storage work of an operation's handler that the guard runs in its own
// pool hop, right after it admitted the caller, so that a request that
// reads the database makes one hop and the guard's checks still come first.
// It gets the request's context, the admitted principal (null for a public
// operation) and the query as validated (defaults written in), and gives
// the context the handler is served under, carrying what it read under a
// key of the handler's own; the handler checks that what it finds there was
// read for its own parameters and else does the work itself.
using PoolStage = std::function<base::Context(const API& api, const base::Context& ctx,
                                               const authn::Principal* principal, std::string_view raw_query)>;

struct OperationRules {
  PermissionKind kind = PermissionKind::kInvalid;
  std::string permission;  // kOrg: the permission name after "org:"
  bool app = false;
  bool json_body = false;   // declares a body that is validated (not an image)
  bool image_body = false;  // declares only image bodies
  PoolStage stage;  // empty: none
};

struct Routes {
  openapi::RouteFinder finder;
  openapi::RequestValidator validator;
  std::vector<OperationRules> ops;  // by operation index
};

// The kind of an x-kestramar-permission value.
PermissionKind KindOf(std::string_view permission);

// The pool stages, each defined beside its handler.
base::Context AuditPageStage(const API& api, const base::Context& ctx, const authn::Principal* principal,
                             std::string_view raw_query);

}  // namespace kestramar::api
