#pragma once
// The long-lived bearer credentials of an organisation: personal access
// tokens (kind "pat"), service accounts (kind "sa", one token each) and the
// SCIM token (kind "scim"). The operations are members of Service
// (core.h); this header holds what they return.
//
// A token's secret exists only in the answer to the call that issued it:
// the rows keep HashSecret of it, under the token's id.

#include <string>

#include "internal/db/sqlcgen/credentials.h"

namespace kestramar::core {

// A new personal access token: its text and its row with the user's e-mail.
struct IssuedAccessToken {
  std::string Token;
  sqlcgen::GetAccessTokenRow AccessToken;
};

// A service account with the text of its new token.
struct IssuedServiceAccount {
  std::string Token;
  sqlcgen::ServiceAccount Account;
};

}  // namespace kestramar::core
