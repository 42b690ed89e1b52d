/*
 * Builds issuer URLs from the service's public URL; the service and store are held by reference
 * and must outlive the provider.
 */
#include "internal/core/oidc_provider.h"

#include "internal/core/core.h"

namespace kestramar::core {

OIDCProvider::OIDCProvider(Service& svc, store::Store& store, base::Logger log)
    : svc_(svc), store_(store), log_(std::move(log)) {}

std::string OIDCProvider::Issuer(std::string_view slug) {
  return svc_.PublicURL() + "/o/" + std::string(slug);
}

}  // namespace kestramar::core
