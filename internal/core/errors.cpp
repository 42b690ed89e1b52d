/*
 * Renders domain errors as JSON, turns two kinds of storage failure into domain refusals and holds
 * the fixed errors. Both mappings hand back the failure they were given when it does not match, so
 * a caller can apply them to whatever a query returned. Each fixed error is a function-local
 * static, built on its first call and then returned by reference.
 */
#include "internal/core/errors.h"

#include <boost/json.hpp>

#include "internal/db/dbtx.h"

namespace kestramar::core {

std::string Error::JSON() const {
  boost::json::object o;
  o["code"] = Code;
  // Boost.JSON keeps the order of insertion and the tests compare the whole text, so the field has
  // to go in between code and message.
  if (!Field.empty()) o["field"] = Field;
  o["message"] = Message;
  return boost::json::serialize(o);
}

base::Failure notFound(const base::Failure& failure, std::string_view kind) {
  // Wrapping keeps the identity, so one test covers every depth.
  if (failure.Is(db::kNoRows)) return ErrNotFound(kind);
  return failure;
}

base::Failure uniqueErr(const base::Failure& failure, std::string_view code, std::string_view message) {
  // The search covers the whole text, so a prefix added by wrapping, as in "create org: UNIQUE
  // constraint failed: orgs.slug", does not hide the match.
  if (failure.message().find("UNIQUE") == std::string::npos) return failure;
  return Error{409, std::string(code), std::string(message), ""}.ToFailure();
}

const Error& ErrWireGuardDisabled() {
  static const Error e{403, "wireguard_disabled", "WireGuard devices are turned off in this organization", ""};
  return e;
}

const Error& ErrConfigGone() {
  static const Error e{410, "config_gone",
                       "the configuration was already picked up or has expired; create a new one", ""};
  return e;
}

const controlproto::Error& ErrAuthKeyInvalid() {
  static const controlproto::Error e{std::string(controlproto::kInvalidAuthKey),
                                     std::string(controlproto::kMsgInvalidAuthKey)};
  return e;
}

const controlproto::Error& ErrNodeKeyInUse() {
  static const controlproto::Error e{std::string(controlproto::kNodeKeyInUse),
                                     std::string(controlproto::kMsgNodeKeyOtherMachine)};
  return e;
}

const controlproto::Error& ErrEnrollTokenInvalid() {
  static const controlproto::Error e{std::string(controlproto::kInvalidAuthKey),
                                     std::string(controlproto::kMsgInvalidEnrollToken)};
  return e;
}

const controlproto::Error& ErrSessionInvalid() {
  static const controlproto::Error e{std::string(controlproto::kSessionInvalid),
                                     std::string(controlproto::kMsgLogInAgain)};
  return e;
}

}  // namespace kestramar::core
