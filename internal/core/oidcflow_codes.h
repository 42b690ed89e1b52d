#pragma once
// The provider's codes as rows: a code stored on its completed request
// with the row as the write left it, so that a caller may keep the row
// for the code's exchange and spare it a read, and the check that a
// request row read or kept for a code may still be redeemed.

#include <string_view>

#include "internal/core/login_oidc.h"
#include "internal/db/sqlcgen/oidc.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

class OIDCProvider;

// Stores the verifier of `code` on the completed request `request_id`
// without one (404 "authorization request" otherwise) and answers the
// request's row as committed, read in the same write transaction.
base::Result<sqlcgen::OidcAuthRequest> saveOIDCAuthCode(const base::Context& ctx, OIDCProvider& op,
                                                        std::string_view org_id, std::string_view request_id,
                                                        std::string_view code);

// The request of a code's row while it may be redeemed at `now`: refused
// (errInvalidGrant) past its expiry or before its completion.
base::Result<OIDCAuthRequest> redeemableOIDCAuthRequest(const sqlcgen::OidcAuthRequest& row, base::TimePoint now);

}  // namespace kestramar::core
