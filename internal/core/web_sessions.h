#pragma once
// Web sessions of organisation users: the row each local or upstream
// sign-in ends with (createUserSession, core.h), and the reuse of one for an
// OpenID Connect authorization request (silent sign-in at an application).

namespace kestramar::core {

// What ReuseWebSession did: completed the request with the session
// (Reused), or refused the application to the user (Denied); neither when
// the session cannot be used for the request.
struct WebSessionReuse {
  bool Reused = false;
  bool Denied = false;
  friend bool operator==(const WebSessionReuse&, const WebSessionReuse&) = default;
};

}  // namespace kestramar::core
