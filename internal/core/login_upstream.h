#pragma once
// Sign-in through an organisation's upstream identity provider: the
// redirect to the provider and the completion when the browser comes back
// to "/auth/callback". What was started lives only in one single-use login
// state row, keyed by a digest of the state value sent to the provider and
// bound to the starting browser.

#include <string>
#include <string_view>

#include "platform/base/failure.h"

namespace kestramar::core {

// What a completed sign-in gives the callback.
struct LoginResult {
  std::string OrgSlug;
  std::string SessionToken;  // the new web session's; empty for purpose "oidc"
  std::string ReturnTo;      // the stored return path
  std::string UserID;
  std::string OIDCRequestID;  // set for purpose "oidc"
  bool OIDCDenied = false;    // the application is not allowed for the user

  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};

// An expected refusal of the completion, shown as a sign-in page: the code,
// and the organisation's slug once the organisation is known.
struct LoginError {
  std::string Code;
  std::string OrgSlug;

  std::string Text() const { return "login failed: " + Code; }
  base::Failure ToFailure() const { return base::Failure::WithPayload(Text(), *this); }
  friend bool operator==(const LoginError&, const LoginError&) = default;
};
inline const LoginError* AsLoginError(const base::Failure& f) { return f.As<LoginError>(); }

// The purposes of a login state.
inline constexpr std::string_view kPurposeLogin = "login";
inline constexpr std::string_view kPurposeInvitation = "invitation";
inline constexpr std::string_view kPurposeOIDC = "oidc";

// The purpose label of stateID: the same in every installation, distinct
// from the browser hash's, used for nothing else.
inline constexpr std::string_view kLoginStateLabel = "kestramar-login-state";
static_assert(kLoginStateLabel.size() == 21);

// The row id of the login state of `state`: lower-case hex SHA-256 over the
// label, one zero byte and the state. The state itself is never stored.
std::string stateID(std::string_view state);

}  // namespace kestramar::core
