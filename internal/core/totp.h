#pragma once
// Time-based one-time passwords (RFC 6238) of local accounts: the fixed key
// parameters, the code check shared with the superadmins' second factor,
// the key URI, and the sealing of a user's secret. The sign-in and
// enrolment steps are members of Service (core.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// The key parameters: SHA-1, six digits, 30-second steps, a 20-byte secret
// written in upper-case base32 (RFC 4648) without padding (32 characters).
inline constexpr int kTOTPDigits = 6;
inline constexpr std::chrono::seconds kTOTPPeriod{30};
inline constexpr std::size_t kTOTPSecretBytes = 20;
inline constexpr std::string_view kTOTPIssuerPrefix = "Kestramar ";

// A new key awaiting its confirming code: the secret to type in by hand and
// the "otpauth" key URI for a QR code.
struct TOTPEnrollment {
  std::string Secret;
  std::string URL;
};

// The issuer of new keys: kTOTPIssuerPrefix and the host of the public URL
// (without port); the prefix alone when the URL has no host.
std::string totpIssuer(std::string_view public_url);
// A new random secret, and its key URI for `account` under `issuer`.
std::string newTOTPSecret();
std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The code check: the step of `now`, then the one before, then the one
// after, each alone; the number of the first step whose code is `code` (its
// Unix seconds divided by 30). None for no match, and for a secret that is
// not base32.
std::optional<std::int64_t> checkTOTP(std::string_view secret, std::string_view code, base::TimePoint now);

// The associated data of a user's sealed secret.
std::string totpSealBinding(std::string_view user_id);

}  // namespace kestramar::core
