/*
 * Builds the failures reported for parameters: a record is made, its text becomes the message and
 * the record itself the payload.
 */
#include "internal/api/gen/param_errors.h"

#include <utility>

#include "internal/api/gen/param_binder.h"

namespace kestramar::apigen {

std::string RequiredParamError::Error() const {
  return "Query argument " + ParamName + " is required, but not found";
}

std::string InvalidParamFormatError::Error() const {
  return "Invalid format for parameter " + ParamName + ": " + Err.message();
}

base::Failure AsFailure(RequiredParamError e) {
  // Taken before `e` is moved into the payload, since the move may leave its strings empty.
  std::string text = e.Error();
  return base::Failure::WithPayload(std::move(text), std::move(e));
}

base::Failure AsFailure(InvalidParamFormatError e) {
  std::string text = e.Error();
  return base::Failure::WithPayload(std::move(text), std::move(e));
}

base::Failure InvalidParamFormat(std::string_view name, base::Failure cause) {
  return AsFailure(InvalidParamFormatError{std::string(name), std::move(cause)});
}

base::Failure QueryParamFailure(std::string_view name, base::Failure cause) {
  // The cause is dropped here, as the record carries just the name; in the other case it is kept
  // in Err.
  if (cause.Is(kMissingRequiredParam)) return AsFailure(RequiredParamError{std::string(name)});
  return InvalidParamFormat(name, std::move(cause));
}

}  // namespace kestramar::apigen
