#pragma once
// A software authenticator for tests and benchmarks: it holds one key pair
// of ES256, RS256 or EdDSA and writes creation and assertion responses in
// the JSON form browsers send, so that every byte of them can be changed
// before they reach the verifier.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/webauthn/webauthn.h"

struct evp_pkey_st;

namespace kestramar::webauthn::testing {

class Authenticator {
 public:
  // A new key pair for the COSE algorithm `alg` and a random 16-byte id.
  static base::Result<Authenticator> New(std::int64_t alg);

  std::string ID;
  std::uint32_t Counter = 1;
  std::uint8_t Flags = kFlagUP | kFlagUV;
  std::string AAGUID = std::string(16, '\0');
  // The algorithm the COSE key names; another value than the key's makes a
  // key the verifier must refuse.
  std::int64_t CoseAlgorithm = 0;

  std::string CosePublicKey() const;
  // rpIdHash, flags, counter and, when `attested`, the credential data.
  std::string AuthData(std::string_view rp_id, bool attested) const;
  base::Result<std::string> Sign(std::string_view data) const;

  // The attestation object ("none", or "packed" self attestation).
  base::Result<std::string> AttestationObject(std::string_view fmt, std::string_view auth_data,
                                              std::string_view client_data) const;
  // Whole responses for a challenge (raw bytes).
  base::Result<std::string> Create(const RelyingParty& rp, std::string_view challenge,
                                   std::string_view fmt = "none") const;
  base::Result<std::string> Get(const RelyingParty& rp, std::string_view challenge,
                                std::string_view user_handle) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::int64_t alg_ = 0;
};

// clientDataJSON as a browser writes it.
std::string ClientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin);
// The response envelopes.
std::string CreationJSON(std::string_view id, std::string_view client_data, std::string_view attestation_object);
std::string AssertionJSON(std::string_view id, std::string_view client_data, std::string_view auth_data,
                          std::string_view signature, std::string_view user_handle);
// The challenge of a session's options text.
base::Result<std::string> ChallengeOf(std::string_view options_json);

}  // namespace kestramar::webauthn::testing
