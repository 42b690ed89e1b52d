#pragma once
// Superadmin second factors: the stage rules of the factor operations and
// the guard that keeps an account from losing its last factor. The
// operations are members of Service (core.h); TOTP codes are checked with
// checkTOTP (totp.h) and keys made with newTOTP, the account's user name as
// the account of the key.
//
// Verification belongs to stage "mfa" alone; enrolment of TOTP or of a
// passkey to every stage but "mfa"; removal of a factor to "full".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/passkeys.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "platform/base/result.h"

namespace kestramar::core {

// 403 wrong_stage "no second factor pending" outside "mfa".
base::Status adminVerifying(const authn::Principal& p);
// 403 wrong_stage "complete the second factor first" in "mfa".
base::Status adminEnrolling(const authn::Principal& p);
// 403 wrong_stage "complete the second factor first" outside "full". The
// REST API admits only "full" sessions to removals; this holds the service
// to it as well.
base::Status adminFull(const authn::Principal& p);

// What the account keeps once a factor is removed: whether TOTP stays on,
// and how many passkey rows remain (rows whose credential no longer decodes
// count). 409 last_factor with `message` when nothing remains.
base::Status adminFactorGuard(bool totp_stays, std::size_t passkeys_left, std::string_view message);

// A superadmin account as the WebAuthn layer sees it: its handle, the user
// name as both names, and the credentials of its passkey rows. Rows whose
// credential does not decode stay in Rows and give no credential.
struct webauthnUser final : webauthnAccount {
  sqlcgen::Superadmin a;
  std::vector<webauthn::Credential> creds;
  std::vector<sqlcgen::SuperadminPasskey> Rows;

  std::string webAuthnID() const override { return a.WebAuthnUserID.value_or(""); }
  std::string webAuthnName() const override { return a.Username; }
  std::string webAuthnDisplayName() const override { return a.Username; }
  const std::vector<webauthn::Credential>& webAuthnCredentials() const override { return creds; }
};

}  // namespace kestramar::core
