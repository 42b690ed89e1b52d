#pragma once
// Domain errors: every refusal of the domain service is one `Error` value,
// carried as the payload of a base::Failure so that it survives wrapping.
// The REST API answers with its status and the body {code, message, field};
// the control server and SCIM pass status and message on.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/controlproto/errors.h"
#include "platform/base/failure.h"
#include "platform/base/result.h"

namespace kestramar::core {

struct Error {
  int Status = 0;
  std::string Code;     // lower snake case
  std::string Message;  // for people: lower case start, no final full stop
  std::string Field;    // 400 only: the offending input in lower camel case

  // "code: message".
  std::string Text() const { return Code + ": " + Message; }
  // The failure that carries this error.
  base::Failure ToFailure() const { return base::Failure::WithPayload(Text(), *this); }
  // The REST body: {"code", "field" (left out when empty), "message"}.
  std::string JSON() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The domain error `f` is or wraps, or null.
inline const Error* AsError(const base::Failure& f) { return f.As<Error>(); }

// Constructors per status. Messages are fmt formats; "%q" of the catalogue
// is written "{}" with base::Quote(text) as the argument.
inline base::Failure ErrNotFound(std::string_view kind) {
  return Error{404, "not_found", fmt::format("{} not found", kind), ""}.ToFailure();
}
template <class... A>
base::Failure ErrBadRequest(std::string_view code, std::string_view field, fmt::format_string<A...> format,
                            A&&... args) {
  return Error{400, std::string(code), fmt::format(format, std::forward<A>(args)...), std::string(field)}
      .ToFailure();
}
template <class... A>
base::Failure ErrConflict(std::string_view code, fmt::format_string<A...> format, A&&... args) {
  return Error{409, std::string(code), fmt::format(format, std::forward<A>(args)...), ""}.ToFailure();
}
template <class... A>
base::Failure ErrForbidden(std::string_view code, fmt::format_string<A...> format, A&&... args) {
  return Error{403, std::string(code), fmt::format(format, std::forward<A>(args)...), ""}.ToFailure();
}
template <class... A>
base::Failure ErrUnauthorized(std::string_view code, fmt::format_string<A...> format, A&&... args) {
  return Error{401, std::string(code), fmt::format(format, std::forward<A>(args)...), ""}.ToFailure();
}

// A missing row (the query layer's no-rows failure, also when wrapped)
// becomes the 404 of `kind`; any other failure, and success, pass unchanged.
base::Failure notFound(const base::Failure& failure, std::string_view kind);
template <class T>
base::Result<T> notFound(base::Result<T> r, std::string_view kind) {
  if (r) return r;
  return base::Fail(notFound(r.error(), kind));
}

// A broken uniqueness rule (the database's text holds "UNIQUE") becomes a
// 409 with `code` and `message` as given; any other failure, and success,
// pass unchanged.
base::Failure uniqueErr(const base::Failure& failure, std::string_view code, std::string_view message);
template <class T>
base::Result<T> uniqueErr(base::Result<T> r, std::string_view code, std::string_view message) {
  if (r) return r;
  return base::Fail(uniqueErr(r.error(), code, message));
}

// Fixed errors held once for the process.
const Error& ErrWireGuardDisabled();  // 403 wireguard_disabled
const Error& ErrConfigGone();         // 410 config_gone

// Control-protocol errors held once for the process.
const controlproto::Error& ErrAuthKeyInvalid();      // invalid_auth_key, of a pre-auth key
const controlproto::Error& ErrNodeKeyInUse();        // node_key_in_use
const controlproto::Error& ErrEnrollTokenInvalid();  // invalid_auth_key, of a WireGuard enrolment token
const controlproto::Error& ErrSessionInvalid();      // session_invalid

// Sentinels recognised by identity, also when wrapped.
inline const base::FailureKind kInvalidGrant{"invalid grant"};
inline const base::FailureKind kInvalidCredential{"invalid credential"};

}  // namespace kestramar::core
