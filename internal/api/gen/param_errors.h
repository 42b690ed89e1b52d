#pragma once
// The two failures of parameter binding. A binder hands its ErrorHandlerFunc
// a base::Failure whose message is the record's text and whose payload is
// the record: failure.As<RequiredParamError>() or
// failure.As<InvalidParamFormatError>().

#include <string>
#include <string_view>

#include "platform/base/failure.h"

namespace kestramar::apigen {

// A required query parameter is absent.
struct RequiredParamError {
  std::string ParamName;

  // "Query argument <name> is required, but not found".
  std::string Error() const;
};

// A parameter's text does not bind: empty, repeated, or not of its type.
struct InvalidParamFormatError {
  std::string ParamName;
  base::Failure Err;

  // "Invalid format for parameter <name>: <the cause's text>".
  std::string Error() const;
  const base::Failure& Unwrap() const { return Err; }
};

base::Failure AsFailure(RequiredParamError e);
base::Failure AsFailure(InvalidParamFormatError e);

// The failure for parameter `name` whose binding failed with `cause`.
base::Failure InvalidParamFormat(std::string_view name, base::Failure cause);
// The same for a query parameter: RequiredParamError when `cause` is the
// binder's missing-parameter failure (kMissingRequiredParam), else
// InvalidParamFormatError.
base::Failure QueryParamFailure(std::string_view name, base::Failure cause);

}  // namespace kestramar::apigen
