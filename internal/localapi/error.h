#pragma once
// The failure that the node's local callers act on: a machine code and a
// message. As a failure its text is the message alone; the Error itself is
// the failure's payload, found through wraps by AsError.

#include <string>
#include <string_view>

#include "platform/base/failure.h"
#include "platform/base/result.h"

namespace kestramar::localapi {

struct Error {
  std::string Code;
  std::string Message;
  friend bool operator==(const Error&, const Error&) = default;
};

// Codes.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNeedsLogin = "needs_login";
inline constexpr std::string_view kFailed = "failed";

// A failure whose text is e.Message and whose payload is `e`.
base::Failure ToFailure(Error e);
inline std::unexpected<base::Failure> Fail(std::string_view code, std::string message) {
  return std::unexpected<base::Failure>(ToFailure(Error{std::string(code), std::move(message)}));
}
// The Error a failure carries (directly or down its chain of causes), or null.
const Error* AsError(const base::Failure& f);

// {"code":...,"message":...}
std::string ToJSON(const Error& e);
base::Status FromJSON(std::string_view text, Error& out);

}  // namespace kestramar::localapi
