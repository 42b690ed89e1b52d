/*
 * Refuses an expiry at or before now, then one over 366 days ahead; exactly 366 days passes, and
 * both refusals share one code.
 */
#include "internal/core/expiry.h"

#include "internal/core/errors.h"

namespace kestramar::core {

base::Status validExpiry(base::TimePoint now, base::TimePoint expiry) {
  if (expiry <= now) return base::Fail(ErrBadRequest("invalid_expiry", "expiresAt", "expiry must be in the future"));
  if (expiry - now > kMaxExpiryAhead) {
    return base::Fail(ErrBadRequest("invalid_expiry", "expiresAt", "expiry must be within one year"));
  }
  return base::Ok();
}

}  // namespace kestramar::core
