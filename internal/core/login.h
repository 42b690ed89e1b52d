#pragma once
// Local sign-in: the records of its steps, the sign-in methods with their
// authentication-method references (RFC 8176), the redirect targets and the
// e-mail normalisation. The steps are members of Service (core.h); every
// local sign-in, whatever factor completed it, ends in finishLogin, which
// creates the web session.
//
// The operations block on the database and on Argon2id: callers run them on
// the worker pool, never on a network thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/ceremony.h"
#include "internal/db/sqlcgen/idps.h"

namespace kestramar::core {

struct LoginPasswordInput {
  std::string Email;
  std::string Password;
  // Restricts the sign-in to this organisation when not empty.
  std::string Slug;
  // A local path to return to; made safe (SafeReturnTo) before it is kept.
  std::string ReturnTo;
  // The pending OIDC authorization request that sent the browser here.
  std::string AuthRequest;
};

struct OrgChoice {
  std::string Slug;
  std::string Name;
  friend bool operator==(const OrgChoice&, const OrgChoice&) = default;
};

// The steps a sign-in answers; the first three are also ceremony stages.
inline constexpr std::string_view kStepChooseOrg = kStageChooseOrg;
inline constexpr std::string_view kStepSecondFactor = kStageSecondFactor;
inline constexpr std::string_view kStepEnroll = kStageEnroll;
inline constexpr std::string_view kStepDone = "done";

// The second factors an account may have, in the order they are offered.
inline constexpr std::string_view kFactorTOTP = "totp";
inline constexpr std::string_view kFactorPasskey = "passkey";

// The answer of every local sign-in step.
struct LoginStep {
  std::string Step;
  // Where the console sends the browser after "done".
  std::string RedirectURL;
  // With "second_factor": the account's factors.
  std::vector<std::string> Methods;
  // With "choose_org": one choice per matching account, in match order.
  std::vector<OrgChoice> Orgs;
  // With "done": the new web session token and the organisation's slug.
  std::string SessionToken;
  std::string OrgSlug;
};

// What an organisation's sign-in page offers.
struct OrgLoginMethods {
  bool Local = false;
  bool Passkeys = false;
  // The enabled identity providers, by name.
  std::vector<sqlcgen::Idp> Idps;
};

// Authentication-method references.
inline constexpr std::string_view kAMRPassword = "pwd";
inline constexpr std::string_view kAMROneTimeCode = "otp";
inline constexpr std::string_view kAMRHardwareKey = "hwk";
inline constexpr std::string_view kAMRMultiFactor = "mfa";

// A way a local sign-in was completed: the name the audit record carries
// under "method", and the references written to the user, the session and
// the audit record.
struct signInMethod {
  std::string_view Name;
  std::span<const std::string_view> AMR;
  // The references as the records store them.
  std::vector<std::string> amr() const { return {AMR.begin(), AMR.end()}; }
};
inline constexpr std::string_view kAMRPasswordOnly[] = {kAMRPassword};
inline constexpr std::string_view kAMRPasswordCode[] = {kAMRPassword, kAMROneTimeCode, kAMRMultiFactor};
inline constexpr std::string_view kAMRPasswordKey[] = {kAMRPassword, kAMRHardwareKey, kAMRMultiFactor};
inline constexpr std::string_view kAMRKeyOnly[] = {kAMRHardwareKey, kAMRMultiFactor};
inline constexpr signInMethod kMethodPassword{"password", kAMRPasswordOnly};
inline constexpr signInMethod kMethodTOTP{"totp", kAMRPasswordCode};
inline constexpr signInMethod kMethodTOTPEnroll{"totp_enroll", kAMRPasswordCode};
inline constexpr signInMethod kMethodPasswordPasskey{"password_passkey", kAMRPasswordKey};
inline constexpr signInMethod kMethodPasskeyEnroll{"passkey_enroll", kAMRPasswordKey};
inline constexpr signInMethod kMethodPasskey{"passkey", kAMRKeyOnly};

// The sign-in limits' answer: 429 rate_limited "too many attempts".
base::Failure ErrTooManyAttempts();
// 401 invalid_credentials, the answer to every wrong e-mail or password.
base::Failure ErrInvalidCredentials();

// Where a finished sign-in sends the browser: the organisation's home;
// the authorization callback of an OIDC request the user may use; the
// provider's sign-in page with the refusal of one the user may not. Ids
// are query-escaped.
std::string orgHomePath(std::string_view slug);
std::string oidcCallbackPath(std::string_view slug, std::string_view request_id);
std::string oidcDeniedPath(std::string_view slug, std::string_view request_id);

// White space trimmed, lower-cased.
std::string normEmail(std::string_view email);

// The WebAuthn relying party of the instance: the host of the public URL
// (without port) as its id, the one accepted origin the public URL.
inline constexpr std::string_view kRelyingPartyName = "Kestramar";
struct relyingParty {
  std::string ID;
  std::string DisplayName;
  std::vector<std::string> Origins;
};
// Fails for a public URL that does not parse or has no host.
base::Result<relyingParty> relyingPartyOf(std::string_view public_url);

}  // namespace kestramar::core
