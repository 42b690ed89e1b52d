#pragma once
// The JSON of a loaded document, for code that works on schemas and bodies
// (request validation, record generation). Includes Boost.JSON: keep it out
// of widely included headers.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/openapi/document.h"

namespace kestramar::openapi {

// The whole document as parsed (with the servers it was loaded with).
const boost::json::object& Root(const Document& doc);

// `v` itself or, when `v` is a reference object ({"$ref": ...}), the value
// the reference resolves to, chains followed. References inside the result
// are left as they are: resolve them again on the way down.
const boost::json::value& Resolve(const Document& doc, const boost::json::value& v);

// The operation object of `op`, as written.
const boost::json::object& OperationObject(const Document& doc, const Operation& op);

// The object of op.parameters[i], its reference followed.
const boost::json::object& ParameterObject(const Document& doc, const Operation& op, std::size_t i);

// The schema components.schemas.<name>, its reference followed, or null.
const boost::json::value* Schema(const Document& doc, std::string_view name);

}  // namespace kestramar::openapi
