// Local sign-in of organisation users (password, second factor, first
// enrolment, organisation choice), reset and local invitation links, the
// signed-in user's own security, and an administrator's resets of another
// user's credentials. The ceremony state, limits and audit records are the
// domain's; these handlers bind each step to the browser and answer it.

#include <string>
#include <utility>

#include "internal/api/convert.h"
#include "internal/api/convert_signin.h"
#include "internal/api/gen/records/users.h"
#include "internal/api/cookies.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/api/signin_calls.h"
#include "internal/core/account_security.h"
#include "internal/core/core.h"
#include "internal/core/login.h"
#include "internal/core/passkeys.h"
#include "internal/core/resets.h"
#include "internal/core/totp.h"

namespace kestramar::api {
// These handlers carry each sign-in, enrolment, reset and account-security step from the browser
// to one call on Svc and write its answer. Steps without a signed-in user go through bodyStep or
// publicStep, which supply the decoded body, client address and user agent; steps of a signed-in
// user go through asCaller, which supplies the principal. Passkey and TOTP ceremonies come in
// pairs, where the begin call must precede its finish or confirm call. A login step that yields a
// session token sets the session cookie here, while an intermediate one only describes what it
// returned.
void API::loginStep(http::ResponseWriter& w, const http::Request& r,
                    const base::Result<core::LoginStep>& step) const {
  if (!step) {
    fail(w, r, step.error());
    return;
  }
  // An empty token means this step opened no session, so the browser's cookie is left alone. The
  // cookie has to be set before writeJSON, because it travels in a response header and headers go
  // out ahead of the body.
  if (!step->SessionToken.empty()) SetSessionCookie(w, step->SessionToken);
  writeJSON(w, 200, loginStepJSON(*step));
}

// The options string is already encoded JSON, so it is written raw. Passing it through writeJSON
// would encode it a second time, and the browser would receive a quoted string in place of an
// object.
void API::answerOptions(http::ResponseWriter& w, const http::Request& r,
                        const base::Result<std::string>& options) const {
  if (!options) {
    fail(w, r, options.error());
    return;
  }
  writeRawJSON(w, 200, *options);
}

http::Task<void> API::GetLoginOptions(http::ResponseWriter& w, http::Request& r) {
  co_await servePublic(w, r, "login-options", [&]() -> base::Result<std::string> {
    // A failed look-up leaves the lambda here with the error, so no options are encoded. The
    // success path encodes the record itself because servePublic is given a finished JSON string.
    KM_ASSIGN_OR_RETURN(const std::string single, Svc->SingleOrg(r.Context()));
    return encodeJSON(apigen::LoginOptions{.Passkeys = Svc->PasskeysAvailable(), .SingleOrg = strPtr(single)});
  });
}

http::Task<void> API::LoginPassword(http::ResponseWriter& w, http::Request& r) {
  co_await bodyStep<apigen::LoginPassword>(
      w, r, [this](const base::Context& ctx, const apigen::LoginPassword& in, std::string_view ip,
                   std::string_view ua) {
        // LoginPassword takes ip and ua ahead of the input, while the other steps here take them
        // last. Both are string_view, so swapping them would still compile and would mix up the
        // two values. Optional fields that are missing become empty strings: a body without Slug
        // and one with an empty Slug look the same to the domain.
        return Svc->LoginPassword(ctx, ip, ua,
                                  core::LoginPasswordInput{.Email = in.Email,
                                                           .Password = in.Password,
                                                           .Slug = in.Slug.value_or(""),
                                                           .ReturnTo = in.ReturnTo.value_or(""),
                                                           .AuthRequest = in.AuthRequest.value_or("")});
      });
}

http::Task<void> API::LoginChooseOrg(http::ResponseWriter& w, http::Request& r) {
  // Neither password nor email is sent again at this step, only the chosen slug. Who is signing in
  // must therefore come from state the earlier step left behind, reached through ctx.
  co_await bodyStep<apigen::LoginChooseOrg>(
      w, r, [this](const base::Context& ctx, const apigen::LoginChooseOrg& in, std::string_view ip,
                   std::string_view ua) { return Svc->LoginChooseOrg(ctx, in.Slug, ip, ua); });
}

http::Task<void> API::LoginTotp(http::ResponseWriter& w, http::Request& r) {
  co_await bodyStep<apigen::TotpCode>(
      w, r, [this](const base::Context& ctx, const apigen::TotpCode& in, std::string_view ip, std::string_view ua) {
        return Svc->LoginTOTP(ctx, in.Code, ip, ua);
      });
}

http::Task<void> API::LoginPasskeyBegin(http::ResponseWriter& w, http::Request& r) {
  // publicStep is used in place of bodyStep because the answer is a set of passkey options and not
  // a LoginStep, so the handler supplies its own answer function. The address and user agent
  // parameters stay unnamed since this call does not need them.
  co_await publicStep<apigen::LoginPasskeyBegin>(
      w, r, kBindBrowser,
      [this](const base::Context& ctx, const apigen::LoginPasskeyBegin& in, std::string_view, std::string_view) {
        // A missing SecondFactor counts as false, so a body that leaves it out starts a passkey
        // sign-in that is not marked as a second factor.
        return Svc->LoginPasskeyBegin(ctx, core::LoginPasskeyInput{.SecondFactor = in.SecondFactor.value_or(false),
                                                                   .Slug = in.Slug.value_or(""),
                                                                   .ReturnTo = in.ReturnTo.value_or(""),
                                                                   .AuthRequest = in.AuthRequest.value_or("")});
      },
      [&](const base::Result<std::string>& options) { answerOptions(w, r, options); });
}

http::Task<void> API::LoginPasskeyFinish(http::ResponseWriter& w, http::Request& r) {
  // RawBody hands over the request body undecoded, so the domain parses the authenticator's
  // response itself. The result is a login step like that of the password and code forms.
  co_await bodyStep<RawBody>(w, r,
                             [this](const base::Context& ctx, std::string_view body, std::string_view ip,
                                    std::string_view ua) { return Svc->LoginPasskeyFinish(ctx, body, ip, ua); });
}

http::Task<void> API::LoginEnrollTotpBegin(http::ResponseWriter& w, http::Request& r) {
  // NoBody means nothing is decoded and the lambda gets an empty marker in place of an input. The
  // enrolment is found through ctx alone, with no user or id named in the request.
  co_await publicStep<NoBody>(
      w, r, kBindBrowser,
      [this](const base::Context& ctx, NoBody, std::string_view, std::string_view) {
        return Svc->LoginEnrollTOTPBegin(ctx);
      },
      [&](const base::Result<core::TOTPEnrollment>& e) {
        // The answer function receives the whole Result, so the failure must be handled before e
        // is dereferenced. The return also keeps a second response from being written after fail.
        if (!e) return fail(w, r, e.error());
        writeJSON(w, 200, totpJSON(*e));
      });
}

http::Task<void> API::LoginEnrollTotpConfirm(http::ResponseWriter& w, http::Request& r) {
  co_await bodyStep<apigen::TotpCode>(
      w, r, [this](const base::Context& ctx, const apigen::TotpCode& in, std::string_view ip, std::string_view ua) {
        return Svc->LoginEnrollTOTPConfirm(ctx, in.Code, ip, ua);
      });
}

http::Task<void> API::LoginEnrollPasskeyBegin(http::ResponseWriter& w, http::Request& r) {
  co_await publicStep<NoBody>(
      w, r, kBindBrowser,
      [this](const base::Context& ctx, NoBody, std::string_view, std::string_view) {
        return Svc->LoginEnrollPasskeyBegin(ctx);
      },
      [&](const base::Result<std::string>& options) { answerOptions(w, r, options); });
}

http::Task<void> API::LoginEnrollPasskeyFinish(http::ResponseWriter& w, http::Request& r,
                                               apigen::LoginEnrollPasskeyFinishParams params) {
  // The passkey's name comes from the request parameters because the body is passed on untouched
  // as the authenticator's response. Capturing params by reference works since it lives in this
  // coroutine's frame until the awaited step ends.
  co_await bodyStep<RawBody>(w, r, [this, &params](const base::Context& ctx, std::string_view body,
                                                   std::string_view ip, std::string_view ua) {
    return Svc->LoginEnrollPasskeyFinish(ctx, params.Name, body, ip, ua);
  });
}

http::Task<void> API::GetPasswordReset(http::ResponseWriter& w, http::Request& r, std::string token) {
  // No principal is involved: the token from the path is the only thing that selects the reset.
  // The call runs through blocking so that the look-up does not hold up the coroutine's thread.
  auto v = co_await blocking(r, [&] { return Svc->PasswordResetInfo(r.Context(), token); });
  if (!v) {
    fail(w, r, v.error());
    co_return;
  }
  // Only display data goes out: branding, names, email and expiry. The token is not repeated in
  // the answer, and the user record is reduced to its email.
  writeJSON(w, 200,
            apigen::PasswordResetInfo{.Branding = branding(v->Org),
                                      .Email = v->User.Email,
                                      .ExpiresAt = v->ExpiresAt,
                                      .OrgName = v->Org.Name,
                                      .OrgSlug = v->Org.Slug});
}

http::Task<void> API::ResetPassword(http::ResponseWriter& w, http::Request& r, std::string token) {
  // kNoBrowser sets this step apart from the ceremony steps that pass kBindBrowser: the token in
  // the path carries the request, not a browser binding. The answer is a failure or an empty
  // success, and no session cookie is set by this handler.
  co_await publicStep<apigen::NewPassword>(
      w, r, kNoBrowser,
      [&](const base::Context& ctx, const apigen::NewPassword& in, std::string_view ip, std::string_view) {
        return Svc->ResetPassword(ctx, token, in.Password, ip);
      },
      [&](const base::Status& st) {
        if (!st) return fail(w, r, st.error());
        noContent(w);
      });
}

http::Task<void> API::AcceptLocalInvitation(http::ResponseWriter& w, http::Request& r, std::string token) {
  // Accepting an invitation uses bodyStep like the sign-in steps, so its result is a login step as
  // well. ResetPassword, by contrast, ends without one.
  co_await bodyStep<apigen::LocalAccountCreate>(
      w, r, [this, &token](const base::Context& ctx, const apigen::LocalAccountCreate& in, std::string_view ip,
                           std::string_view ua) {
        return Svc->AcceptLocalInvitation(ctx, token, in.Name, in.Password, ip, ua);
      });
}

// ---- The caller's own security and the administrators' resets.

http::Task<void> API::GetMySecurity(http::ResponseWriter& w, http::Request& r) {
  // asCaller gives the answer function the bare value and not a Result, so there is no failure
  // branch here, unlike in the publicStep handlers.
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->MySecurity(ctx, p); },
      [&](const core::AccountSecurity& s) {
        apigen::AccountSecurity out;
        out.Email = s.User.Email;
        out.IdpName = strPtr(s.IdpName);
        // An account counts as local when no identity provider id is stored for it.
        out.Local = !s.User.IdpID.has_value();
        out.Passkeys.reserve(s.Passkeys.size());
        for (const auto& pk : s.Passkeys) out.Passkeys.push_back(passkeyJSON(pk));
        out.PasskeysAllowed = s.PasskeysAllowed;
        // An absent hash and an empty one both report false; only a non-empty hash reports true.
        // The presence test must come first, as the second half dereferences the optional. Only
        // this boolean leaves the server, not the hash.
        out.Password = s.User.PasswordHash.has_value() && !s.User.PasswordHash->empty();
        out.SecondFactorRequired = s.SecondFactorRequired;
        out.Totp = s.User.TOTPEnabledAt.has_value();
        writeJSON(w, 200, out);
      });
}

http::Task<void> API::ChangeMyPassword(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<apigen::PasswordChange>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p, const apigen::PasswordChange& in) {
        // Both passwords are plain fields of the same record and are told apart by position alone,
        // current first and new second.
        return Svc->ChangeMyPassword(ctx, p, in.CurrentPassword, in.NewPassword);
      },
      NoContentAnswer{w});
}

http::Task<void> API::MyTotpEnrollBegin(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->MyTOTPBegin(ctx, p); },
      [&](const core::TOTPEnrollment& e) { writeJSON(w, 200, totpJSON(e)); });
}

http::Task<void> API::MyTotpEnrollConfirm(http::ResponseWriter& w, http::Request& r) {
  // The confirm step sends only the code, so it relies on the enrolment MyTotpEnrollBegin started
  // for the same principal.
  co_await asCaller<apigen::TotpCode>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p, const apigen::TotpCode& in) {
        return Svc->MyTOTPConfirm(ctx, p, in.Code);
      },
      NoContentAnswer{w});
}

http::Task<void> API::MyTotpDisable(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->MyTOTPDisable(ctx, p); },
      NoContentAnswer{w});
}

http::Task<void> API::MyPasskeyRegisterBegin(http::ResponseWriter& w, http::Request& r) {
  co_await asCaller<NoBody>(
      w, r, [this](const base::Context& ctx, const authn::Principal& p) { return Svc->MyPasskeyBegin(ctx, p); },
      [&](const std::string& options) { writeRawJSON(w, 200, options); });
}

http::Task<void> API::MyPasskeyRegisterFinish(http::ResponseWriter& w, http::Request& r,
                                              apigen::MyPasskeyRegisterFinishParams params) {
  // The passkey begun above is completed here with the raw authenticator response as body and the
  // name from the parameters. The answer is 201 with the stored passkey, in the same form
  // GetMySecurity lists it.
  co_await asCaller<RawBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p, const std::string& in) {
        return Svc->MyPasskeyFinish(ctx, p, params.Name, in);
      },
      [&](const sqlcgen::UserPasskey& pk) { writeJSON(w, 201, passkeyJSON(pk)); });
}

http::Task<void> API::MyPasskeyDelete(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await asCaller<NoBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p) {
        return Svc->MyPasskeyDelete(ctx, p, id.ToString());
      },
      NoContentAnswer{w});
}

http::Task<void> API::CreatePasswordReset(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await asCaller<NoBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p) {
        // Two users meet in this call: p is the caller who acts, and id is the user whose password
        // is to be reset.
        return Svc->CreatePasswordReset(ctx, p, id.ToString());
      },
      [&](const core::CreatedPasswordReset& c) {
        // The link is handed back to the caller in this answer, together with its expiry, so the
        // caller can pass it on.
        writeJSON(w, 201, apigen::PasswordResetCreated{.ExpiresAt = c.ExpiresAt, .Url = c.URL});
      });
}

http::Task<void> API::ResetUserFactors(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await asCaller<NoBody>(
      w, r,
      [&](const base::Context& ctx, const authn::Principal& p) {
        return Svc->ResetUserFactors(ctx, p, id.ToString());
      },
      NoContentAnswer{w});
}

}  // namespace kestramar::api
