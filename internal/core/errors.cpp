#include "internal/core/errors.h"

#include "internal/db/dbtx.h"

namespace kestramar::core {

base::Failure notFound(const base::Failure& failure, std::string_view kind) {
  // Wrapping keeps the identity, so one test covers every depth.
  if (failure.Is(db::kNoRows)) return ErrNotFound(kind);
  return failure;
}

base::Failure uniqueErr(const base::Failure& failure, std::string_view code, std::string_view message) {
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

}  // namespace kestramar::core
