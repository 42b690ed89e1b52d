#pragma once
// Passkeys of organisation users: the account as the WebAuthn layer sees
// it, the input of a passkey sign-in, and the registration helpers that the
// sign-in, the account page and the superadmins' factors share. The steps
// are members of Service (core.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/login.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::core {

// An account that registers or signs in with passkeys: its user handle,
// names and decoded credentials.
class webauthnAccount {
 public:
  virtual ~webauthnAccount() = default;
  virtual std::string webAuthnID() const = 0;  // raw bytes; empty before the first registration
  virtual std::string webAuthnName() const = 0;
  virtual std::string webAuthnDisplayName() const = 0;
  virtual const std::vector<webauthn::Credential>& webAuthnCredentials() const = 0;
};

// The credentials of the passkey rows that decode, in the rows' order; a
// row whose stored credential no longer decodes gives none.
template <class Row>
std::vector<webauthn::Credential> decodedCredentials(const std::vector<Row>& rows) {
  std::vector<webauthn::Credential> out;
  for (const Row& row : rows) {
    if (auto cred = webauthn::DecodeCredential(row.Credential)) out.push_back(std::move(*cred));
  }
  return out;
}

// A user of an organisation with its passkeys. Rows whose credential does
// not decode stay in Rows and give no credential.
struct passkeyUser final : webauthnAccount {
  sqlcgen::User User;
  std::vector<webauthn::Credential> Credentials;
  std::vector<sqlcgen::UserPasskey> Rows;

  std::string webAuthnID() const override { return User.WebAuthnUserID.value_or(""); }
  // The e-mail.
  std::string webAuthnName() const override { return User.Email; }
  // The name, or the e-mail when the name is empty.
  std::string webAuthnDisplayName() const override { return User.Name.empty() ? User.Email : User.Name; }
  const std::vector<webauthn::Credential>& webAuthnCredentials() const override { return Credentials; }
};

// Whether the user may use passkeys, and the user's identity-provider row
// when it has one and the row was found.
struct passkeyPermission {
  bool Allowed = false;
  std::optional<sqlcgen::Idp> Idp;
};

struct LoginPasskeyInput {
  // After a password (stage "second_factor"), else passwordless.
  bool SecondFactor = false;
  std::string Slug;
  std::string ReturnTo;
  std::string AuthRequest;
};

// The name a passkey row keeps at most, in bytes.
inline constexpr std::size_t kPasskeyNameMax = 64;
// A passkey's name: white space trimmed, "Passkey" when nothing is left.
std::string passkeyName(std::string_view given);

// The relying party in the WebAuthn layer's form.
webauthn::RelyingParty webauthnRP(const relyingParty& rp);
// Each credential of the account as an allow or exclude entry.
std::vector<webauthn::CredentialDescriptor> credentialDescriptors(const webauthnAccount& account);

// Creation options for the account: every existing credential excluded,
// the given resident-key and user-verification requirements, no attachment
// preference. The account must have its user handle.
base::Result<webauthn::Begun> beginAccountRegistration(const relyingParty& rp, const webauthnAccount& account,
                                                       std::string_view resident_key,
                                                       std::string_view user_verification, base::TimePoint now);
// Parses and verifies a creation response against the session data (JSON):
// 400 invalid_passkey "invalid registration response" when it does not
// parse, "passkey verification failed" when it does not verify.
base::Result<webauthn::Credential> finishAccountRegistration(const relyingParty& rp, std::string_view session,
                                                             std::string_view body, base::TimePoint now);

}  // namespace kestramar::core
