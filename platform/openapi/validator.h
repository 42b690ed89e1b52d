#pragma once
// The request validator of a loaded document, for the OpenAPI 3.0 subset
// the API document uses.
//
// Parameters: path ("simple" style) and query ("form" style, exploded), one
// value each, checked against their schema (type, format, enum, bounds,
// pattern) and `required`. JSON bodies: type, nullable, properties,
// required, additionalProperties, items, enum, allOf, the length, item and
// range bounds, pattern and format (uuid, date-time, email, int32, int64).
// The content type against the media types the operation declares.
// Strings the document leaves unbounded (no maxLength and no enum) are held
// to StringBounds, so that no outside text of any length reaches a handler.
//
// Validation stops at the first failure. Defaults that the document gives
// absent query parameters and absent body properties are written in: the
// query and the body are handed back re-encoded, only when a default was
// added. The schemas are compiled once (patterns too); a request allocates
// only for a re-encoded query or body, for a percent-encoded value, and for
// the parsed body beyond a 16 KiB arena.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/openapi/document.h"

namespace kestramar::openapi {

enum class FailureKind {
  kParameter,  // a path or query parameter
  kBody,       // the request body
  kRequest,    // the request as a whole (its content type)
};

// The first failure of a request.
struct ValidationFailure {
  FailureKind kind = FailureKind::kRequest;
  std::string parameter;  // kParameter: the parameter's name
  // Set when a schema refused a value: where in the value, its property
  // names and array indexes from the outside in, joined with "." (empty for
  // the value itself: "roleMappings.0.value"), and why.
  bool schema = false;
  std::string location;
  std::string reason;

  // The whole text: "parameter \"limit\" in query has an error: must be >= 1",
  // "request body has an error: roleMappings.0.value: must be string".
  std::string Text() const;
};

struct RequestInput {
  // The values of the template's "{name}" segments in path order, as
  // received (percent-encoded), as the route finder gives them.
  std::span<const std::string_view> path_values;
  std::string_view raw_query;
  std::string_view content_type;  // the header's value; empty when absent
  // The body as read; none when the request has no body or when it was
  // left unread (then `has_body` tells whether there is one).
  const std::string* body = nullptr;
  bool has_body = false;
  bool skip_body = false;  // the body is not validated: neither its presence nor its type
};

// What validation wrote into the request: set only when a default was
// added.
struct Rewritten {
  std::optional<std::string> raw_query;
  std::optional<std::string> body;
};

// The longest text, in characters, of a string whose schema sets no
// maxLength (nor an enum): well beyond what a real client sends.
struct StringBounds {
  std::uint64_t parameter = 1024;  // a path or query parameter
  std::uint64_t body = 8192;       // a string anywhere in a JSON body
};

class RequestValidator {
 public:
  // Compiles every operation's parameters and body schema; fails on a
  // schema the validator cannot apply (an unknown type, a pattern that
  // does not compile, a bound of the wrong type).
  static base::Result<RequestValidator> Compile(const Document& doc, StringBounds bounds = {});

  RequestValidator(RequestValidator&&) noexcept;
  RequestValidator& operator=(RequestValidator&&) noexcept;
  ~RequestValidator();

  // `op` is an operation of the compiled document.
  std::optional<ValidationFailure> Validate(const Operation& op, const RequestInput& in, Rewritten& out) const;

  // The operation declares a request body.
  bool HasBody(const Operation& op) const;
  // Every media type the operation declares for its body is an image type.
  bool ImageBody(const Operation& op) const;

  struct Impl;

 private:
  explicit RequestValidator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::openapi
