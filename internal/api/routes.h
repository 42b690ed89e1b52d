#pragma once
// What the pipeline keeps of the API document: its route finder, its
// request validator and, per operation, the permission read once.

#include <string>
#include <vector>

#include "platform/openapi/router.h"
#include "platform/openapi/validator.h"

namespace kestramar::api {

enum class PermissionKind { kPublic, kSuperadmin, kSuperadminPartial, kSelf, kOrg, kInvalid };

struct OperationRules {
  PermissionKind kind = PermissionKind::kInvalid;
  std::string permission;  // kOrg: the permission name after "org:"
  bool app = false;
  bool json_body = false;   // declares a body that is validated (not an image)
  bool image_body = false;  // declares only image bodies
};

struct Routes {
  openapi::RouteFinder finder;
  openapi::RequestValidator validator;
  std::vector<OperationRules> ops;  // by operation index
};

// The kind of an x-kestramar-permission value.
PermissionKind KindOf(std::string_view permission);

}  // namespace kestramar::api
