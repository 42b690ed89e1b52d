#pragma once
// jsonStr for any value Boost.JSON can convert. Kept apart from helpers.h so
// that only the files that encode such values compile Boost.JSON.

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <string>

#include "internal/core/helpers.h"

namespace kestramar::core {

// The standard JSON encoding of `value`. A type Boost.JSON cannot convert
// does not compile.
template <class T>
std::string jsonStr(const T& value) {
  return boost::json::serialize(boost::json::value_from(value));
}

}  // namespace kestramar::core
