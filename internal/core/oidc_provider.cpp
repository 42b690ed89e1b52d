#include "internal/core/oidc_provider.h"

namespace kestramar::core {

OIDCProvider::OIDCProvider(Service& svc, store::Store& store, base::Logger log)
    : svc_(svc), store_(store), log_(std::move(log)) {}

}  // namespace kestramar::core
