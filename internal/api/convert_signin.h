#pragma once
// Conversions of the sign-in handlers: the identity-provider form to the
// domain's input (also used by the provider operations of the
// organisation), passkeys, the sign-in steps and the public view of an
// organisation's identity providers.

#include <vector>

#include "internal/api/gen/records/public.h"
#include "internal/api/gen/records/shared.h"
#include "internal/api/gen/records/signin.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/users.h"

namespace kestramar::core {
struct IdpInput;
struct LoginStep;
struct TOTPEnrollment;
}  // namespace kestramar::core

namespace kestramar::api {

// The provider form as the domain takes it: the texts copied, the client
// secret left optional (absent keeps the stored one, empty clears it),
// role mappings in order, passkeys false and the passkey window 0 when
// absent, no network resource when absent.
core::IdpInput idpInput(const apigen::IdpInput& in);

// A user's passkey as the API shows it; the credential never leaves.
apigen::Passkey passkeyJSON(const sqlcgen::UserPasskey& p);

// A sign-in step as the API shows it: methods and organisations only when
// there are any, the redirect only when set. The session token is not part
// of it.
apigen::LoginStep loginStepJSON(const core::LoginStep& s);

// A new TOTP key as the API shows it: the only answer holding the secret.
apigen::TotpEnrollment totpJSON(const core::TOTPEnrollment& e);

// The enabled providers of a sign-in page, in the given order.
std::vector<apigen::PublicIdp> publicIdps(const std::vector<sqlcgen::Idp>& idps);

}  // namespace kestramar::api
