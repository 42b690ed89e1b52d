// The superadmin's sign-in into the instance console and the management
// of its own credentials. Each handler calls one domain operation with the
// principal the guard resolved from the admin cookie; the ceremony state
// lives in the session row. Only AdminLogin sets the admin cookie and only
// AdminLogout clears it, each after the domain succeeded.

#include <string>

#include "internal/api/convert.h"
#include "internal/api/convert_signin.h"
#include "internal/api/cookies.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "internal/api/signin_calls.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/core.h"
#include "internal/core/totp.h"

namespace kestramar::api {

// Signs a superadmin in and runs the TOTP, passkey and password steps of that session. AdminLogin
// goes through publicStep, as there is no principal yet; the other handlers go through asCaller,
// whose template argument says how the body is read: not at all, decoded into a type, or handed
// over raw. The steps that change how far the sign-in has come answer with the session, written by
// adminSession, so the console learns its state from the same shape each time. A begin step must
// precede its confirm or finish step.
void API::adminSession(http::ResponseWriter& w, const http::Request& r,
                       const base::Result<core::AdminSessionInfo>& info) const {
  // The handlers below pass a plain AdminSessionInfo, which converts to a successful Result; this
  // branch is for a caller that holds a failed one.
  if (!info) {
    fail(w, r, info.error());
    return;
  }
  writeJSON(w, 200, adminSessionJSON(*info));
}

http::Task<void> API::AdminLogin(http::ResponseWriter& w, http::Request& r) {
  co_await publicStep<apigen::AdminLoginRequest>(
      w, r, kNoBrowser,
      [this](const base::Context& ctx, const apigen::AdminLoginRequest& in, std::string_view ip,
             std::string_view ua) { return Svc->AdminLogin(ctx, in.Username, in.Password, ip, ua); },
      [&](const base::Result<core::AdminSessionResult>& session) { adminSignedIn(w, r, session); });
}

http::Task<void> API::AdminLogout(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->AdminLogout(ctx, p); },
      [&] {
        // The cookie is cleared through a header, so this has to come before noContent finishes
        // the answer.
        ClearCookie(w, kAdminCookie);
        noContent(w);
      });
}

http::Task<void> API::AdminGetSession(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->AdminSession(ctx, p); },
      [&](const core::AdminSessionInfo& info) { adminSession(w, r, info); });
}

http::Task<void> API::AdminVerifyTotp(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<apigen::TotpCode>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p, const apigen::TotpCode& in) {
        return Svc->AdminVerifyTOTP(ctx, p, in.Code);
      },
      [&](const core::AdminSessionInfo& info) { adminSession(w, r, info); });
}

http::Task<void> API::AdminTotpEnrollConfirm(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<apigen::TotpCode>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p, const apigen::TotpCode& in) {
        // This confirms what AdminTotpEnrollBegin started: the code shows that the authenticator
        // app has taken over the enrolment.
        return Svc->AdminTOTPEnrollConfirm(ctx, p, in.Code);
      },
      [&](const core::AdminSessionInfo& info) { adminSession(w, r, info); });
}

http::Task<void> API::AdminPasskeyLoginBegin(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p) { return Svc->AdminPasskeyLoginBegin(ctx, p); },
      [&](const std::string& options) { writeRawJSON(w, 200, options); });
}

http::Task<void> API::AdminPasskeyLoginFinish(http::ResponseWriter& w, http::Request& r) {
  // RawBody keeps the browser's reply as text, so the Service parses the passkey response itself.
  co_await asCaller<RawBody>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p, const std::string& body) {
        return Svc->AdminPasskeyLoginFinish(ctx, p, body);
      },
      [&](const core::AdminSessionInfo& info) { adminSession(w, r, info); });
}

http::Task<void> API::AdminChangePassword(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<apigen::PasswordChange>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p, const apigen::PasswordChange& in) {
        return Svc->AdminChangePassword(ctx, p, in.CurrentPassword, in.NewPassword);
      },
      NoContentAnswer{w});
}

http::Task<void> API::AdminTotpEnrollBegin(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p) { return Svc->AdminTOTPEnrollBegin(ctx, p); },
      [&](const core::TOTPEnrollment& e) { writeJSON(w, 200, totpJSON(e)); });
}

http::Task<void> API::AdminTotpDisable(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->AdminTOTPDisable(ctx, p); },
      NoContentAnswer{w});
}

http::Task<void> API::AdminPasskeyRegisterBegin(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r,
      [this](const base::Context& ctx, const authn::Principal& p) {
        return Svc->AdminPasskeyRegisterBegin(ctx, p);
      },
      [&](const std::string& options) { writeRawJSON(w, 200, options); });
}

http::Task<void> API::AdminPasskeyRegisterFinish(http::ResponseWriter& w, http::Request& r,
                                                 apigen::AdminPasskeyRegisterFinishParams params) {
  co_await asCaller<RawBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p, const std::string& body) {
        // The passkey's name comes from the request parameters because the body is passed on whole
        // as the browser's credential reply and has no room for it.
        return Svc->AdminPasskeyRegisterFinish(ctx, p, params.Name, body);
      },
      [&](const core::AdminSessionInfo& info) { adminSession(w, r, info); });
}

http::Task<void> API::AdminPasskeyDelete(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await asCaller<NoBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p) {
        // The principal goes along with the passkey's id, so the Service can tell whose
        // credentials the id must belong to.
        return Svc->AdminPasskeyDelete(ctx, p, id.ToString());
      },
      NoContentAnswer{w});
}

}  // namespace kestramar::api
