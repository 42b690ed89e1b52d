#pragma once
// The relying-party configuration of one stored identity provider
// (Service::idpConfig), and the associated data of the secrets kept for
// upstream sign-in: the provider's client secret and a user's refresh
// token.

#include <string>
#include <string_view>

namespace kestramar::core {

// The associated data of the sealed client secret of provider `idp_id`:
// "idps", NUL, "client_secret", NUL, the provider id.
std::string idpSecretBinding(std::string_view idp_id);
// The associated data of the upstream refresh token kept for user
// `user_id`: "users", NUL, "refresh_token", NUL, the user id.
std::string userRefreshTokenBinding(std::string_view user_id);

}  // namespace kestramar::core
