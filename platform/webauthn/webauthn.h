#pragma once
// WebAuthn relying-party operations (W3C Web Authentication Level 3):
// creation and request options in their JSON form, the session data kept
// between a ceremony's two halves, the parsing of the browser's responses
// and their verification, and the stored credential record.
//
//   auto begun = webauthn::BeginRegistration(rp, user, {}, now);
//   // the browser runs navigator.credentials.create with begun->Options
//   auto response = webauthn::ParseCreationResponse(body);
//   auto cred = webauthn::FinishRegistration(rp, begun->Session, *response, now);
//   // store webauthn::CredentialJSON(*cred)
//
// Byte strings (ids, challenges, keys, user handles) are raw bytes in
// std::string; the JSON forms carry them as unpadded base64url.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::webauthn {

// The relying party: its id (a host name), its display name and the one
// origin its pages are served from ("https://host[:port]").
struct RelyingParty {
  std::string ID;
  std::string Name;
  std::string Origin;
};

// The account as the authenticator is told of it.
struct User {
  std::string Handle;  // raw bytes, at most 64
  std::string Name;
  std::string DisplayName;
};

// A credential named in an allow or exclude list.
struct CredentialDescriptor {
  std::string ID;  // raw bytes
  std::vector<std::string> Transports;
};

// Values of userVerification and residentKey.
inline constexpr std::string_view kRequired = "required";
inline constexpr std::string_view kPreferred = "preferred";
inline constexpr std::string_view kDiscouraged = "discouraged";

// COSE algorithms this layer accepts, in the order creation options list
// them.
inline constexpr std::int64_t kES256 = -7;
inline constexpr std::int64_t kEdDSA = -8;
inline constexpr std::int64_t kRS256 = -257;

// How long the browser is given for a ceremony, and how long its session
// data stays usable.
inline constexpr std::chrono::milliseconds kTimeout{300'000};

// What a ceremony's second half needs from its first. The caller keeps it
// (sealed) between the two requests.
struct SessionData {
  std::string Challenge;  // 32 random bytes
  std::string RPID;
  // The user handle of a registration or of an assertion for a known
  // account; empty for a discoverable assertion.
  std::string UserHandle;
  std::vector<std::string> AllowedCredentials;  // raw ids; empty: any
  std::string UserVerification;
  std::int64_t ExpiresAt = 0;  // Unix milliseconds
  friend bool operator==(const SessionData&, const SessionData&) = default;
};
// Our own JSON form: {"challenge","rpId","userHandle","allowCredentials",
// "userVerification","expires"}, byte strings in base64url.
std::string SessionJSON(const SessionData& s);
base::Result<SessionData> DecodeSession(std::string_view json);

// A registered credential as the relying party keeps it.
struct Credential {
  std::string ID;         // raw credential id
  std::string PublicKey;  // the COSE key as the authenticator encoded it
  std::int64_t Algorithm = 0;
  std::uint32_t SignCount = 0;
  bool UserPresent = false;
  bool UserVerified = false;
  bool BackupEligible = false;
  bool BackupState = false;
  std::vector<std::string> Transports;
  std::string AAGUID;  // 16 bytes
  std::string AttestationFormat;
  friend bool operator==(const Credential&, const Credential&) = default;
};
// Our own JSON form: {"id","publicKey","alg","signCount","flags":{"up",
// "uv","be","bs"},"transports","aaguid","attestation"}.
std::string CredentialJSON(const Credential& c);
base::Result<Credential> DecodeCredential(std::string_view json);

// Options and session data of a started ceremony. Options is the JSON text
// of PublicKeyCredentialCreationOptionsJSON or ...RequestOptionsJSON, as
// parseCreationOptionsFromJSON and parseRequestOptionsFromJSON read them.
struct Begun {
  std::string Options;
  SessionData Session;
};

struct RegistrationOptions {
  std::vector<CredentialDescriptor> Exclude;
  std::string ResidentKey{kRequired};
  std::string UserVerification{kRequired};
  std::string Attachment;  // empty: no preference
};
// Attestation "none", the three algorithms above, a fresh challenge.
base::Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user, const RegistrationOptions& opts,
                                      base::TimePoint now);
// An empty allow list leaves the choice to the browser (discoverable
// credentials). An empty `user_verification` states no requirement (the
// browser's default, "preferred").
base::Result<Begun> BeginLogin(const RelyingParty& rp, std::span<const CredentialDescriptor> allow,
                               std::string_view user_verification, std::string_view user_handle,
                               base::TimePoint now);

// The client data of a response. Raw is the exact JSON text the signature
// covers.
struct ClientData {
  std::string Type;
  std::string Challenge;  // decoded
  std::string Origin;
  bool CrossOrigin = false;
  std::string Raw;
};

// Authenticator-data flags.
inline constexpr std::uint8_t kFlagUP = 0x01;
inline constexpr std::uint8_t kFlagUV = 0x04;
inline constexpr std::uint8_t kFlagBE = 0x08;
inline constexpr std::uint8_t kFlagBS = 0x10;
inline constexpr std::uint8_t kFlagAT = 0x40;
inline constexpr std::uint8_t kFlagED = 0x80;

struct AttestedCredential {
  std::string AAGUID;
  std::string ID;
  std::string PublicKey;  // the COSE key's bytes
};

struct AuthenticatorData {
  std::string RPIDHash;
  std::uint8_t Flags = 0;
  std::uint32_t SignCount = 0;
  std::optional<AttestedCredential> Attested;
  std::string Raw;
};
// Parses authenticator data: the attested credential data when AT is set,
// the extensions when ED is set, and nothing after them.
base::Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

struct CreationResponse {
  std::string ID;  // rawId
  ClientData Client;
  std::string Format;
  // The attestation statement's CBOR bytes (a map).
  std::string Statement;
  AuthenticatorData Auth;
  std::vector<std::string> Transports;
};
// RegistrationResponseJSON. Refuses a wrong "type", missing members, bad
// base64url, CBOR that is truncated, followed by more bytes or holds a map
// with a repeated key.
base::Result<CreationResponse> ParseCreationResponse(std::string_view json);

struct AssertionResponse {
  std::string ID;  // rawId
  ClientData Client;
  AuthenticatorData Auth;
  std::string Signature;
  std::string UserHandle;  // empty when absent
};
// AuthenticationResponseJSON.
base::Result<AssertionResponse> ParseAssertionResponse(std::string_view json);

// Verifies a creation response against its session (§7.1) and returns the
// new credential. Attestation "none" and "packed" (self or x5c, whose chain
// is not checked) are accepted; any other format is refused.
base::Result<Credential> FinishRegistration(const RelyingParty& rp, const SessionData& session,
                                            const CreationResponse& response, base::TimePoint now);

// Verifies an assertion (§7.2) made with one of `credentials` and returns
// that credential with its new counter and flags. For a discoverable
// assertion pass the handle of the account the credential belongs to as
// `user_handle`: the response's handle must equal it. The counter check:
// when both the stored and the new counter are not zero, the new one must
// be larger.
base::Result<Credential> FinishLogin(const RelyingParty& rp, const SessionData& session,
                                     std::span<const Credential> credentials, const AssertionResponse& response,
                                     std::string_view user_handle, base::TimePoint now);

}  // namespace kestramar::webauthn
