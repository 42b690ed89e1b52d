#pragma once
// Reading the local records out of an already parsed JSON document (the
// node's state file holds the preferences). Includes Boost.JSON: for .cpp
// files only.

#include <boost/json/value.hpp>

#include "internal/localapi/prefs.h"

namespace kestramar::localapi {

// `value` is an object or null; `name` names the member in failures.
base::Status FromJSONValue(const boost::json::value& value, Prefs& out, std::string_view name = "prefs");

}  // namespace kestramar::localapi
