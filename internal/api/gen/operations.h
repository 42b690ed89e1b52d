#pragma once
// The operations of the REST API as one table, generated from the API
// document: what the request guard needs of each operation (its permission
// and whether a node may call it with its device as the principal) and what
// the routes are registered from.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestramar::apigen {

struct OperationInfo {
  std::string_view id;          // operationId
  std::string_view method;      // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string_view path;        // the path template, relative to the base URL
  std::string_view permission;  // x-kestramar-permission; empty when missing
  bool app = false;             // x-kestramar-app
};

// Every operation, ordered by path template (by bytes) and, within a path,
// DELETE, GET, PATCH, POST, PUT: the order of ServerInterface and of the
// loaded document's operations(), index for index.
std::span<const OperationInfo> Operations();

// Indices into Operations() in the order the routes are registered:
// grouped by area.
std::span<const std::uint16_t> RegistrationOrder();

}  // namespace kestramar::apigen
