/*
 * Builds the certificates area around a store and clock that must both outlive it.
 */
#include "internal/core/certificates.h"

namespace kestramar::core {

Certificates::Certificates(store::Store& store, base::Logger log, const base::Clock& clock, ZoneOfSettings zone)
    : store_(store), log_(std::move(log)), clock_(clock), zone_(std::move(zone)) {}

}  // namespace kestramar::core
