#pragma once
// Superadmin sessions: the records the session operations answer with, the
// stages with their lifetimes, and the per-session scratch of a second-factor
// ceremony. The operations are members of Service (core.h).
//
// A session starts in "mfa" (the account has a second factor to prove) or
// "enroll" (it has none yet), each living 600 s from creation and never
// extended; proving or enrolling a factor turns it into "full", which lives
// 8 h from that moment and slides forward when used more than a minute after
// it was last seen. No session lives past 24 h from its creation.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlcgen/superadmins.h"
#include "platform/base/result.h"

namespace kestramar::core {

inline constexpr std::string_view kAdminStageMFA = "mfa";
inline constexpr std::string_view kAdminStageEnroll = "enroll";
inline constexpr std::string_view kAdminStageFull = "full";

// Lifetime of "mfa" and "enroll" from creation; of "full" from promotion
// and from each touch (a use more than kTouchEvery, principals.h, after the
// last one); the bound of every stage from creation.
inline constexpr std::chrono::seconds kAdminPartialTTL{600};
inline constexpr std::chrono::seconds kAdminFullTTL{std::chrono::hours(8)};
inline constexpr std::chrono::seconds kAdminMaxAge{std::chrono::hours(24)};

// Passwords of superadmins are counted in bytes.
inline constexpr std::size_t kAdminMinPasswordBytes = 12;

// The token kinds of admin sessions and of the one-time setup token.
inline constexpr std::string_view kAdminTokenKind = "adm";
inline constexpr std::string_view kSetupTokenKind = "setup";

// How a session reached "full", as the "superadmin.login" record names it.
inline constexpr std::string_view kAdminMethodTOTP = "totp";
inline constexpr std::string_view kAdminMethodPasskey = "passkey";
inline constexpr std::string_view kAdminMethodTOTPEnroll = "totp_enroll";
inline constexpr std::string_view kAdminMethodPasskeyEnroll = "passkey_enroll";

struct AdminSessionInfo {
  std::string Stage;
  sqlcgen::Superadmin Superadmin;
  // Oldest first.
  std::vector<sqlcgen::SuperadminPasskey> Passkeys;
  // "totp" when TOTP is on, then "passkey" when a passkey exists.
  std::vector<std::string> Methods;
};

struct AdminSessionResult {
  // The session token, handed out once.
  std::string Token;
  AdminSessionInfo Info;
};

// The scratch of a second-factor ceremony between its begin and its finish,
// kept sealed on the session row as a JSON object: "totpSecret" (left out
// when empty), then "webauthn" (left out when absent), so that an empty
// state is "{}".
struct pendingState {
  // The base32 secret of a TOTP enrolment awaiting its confirming code.
  std::string TOTPSecret;
  // The WebAuthn session data of a started registration or assertion, as
  // JSON text; written into the object as the JSON value it holds.
  std::optional<std::string> WebAuthn;

  friend bool operator==(const pendingState&, const pendingState&) = default;
};

// The JSON text of a state; fails only when WebAuthn is not JSON.
base::Result<std::string> pendingJSON(const pendingState& s);
// The state of a JSON text; a member of another type is a failure, members
// this version does not know are passed over.
base::Result<pendingState> decodePending(std::string_view json);

// The associated data of a session's sealed pending state, and of an
// account's sealed TOTP secret.
std::string pendingSealBinding(std::string_view session_id);
std::string adminTOTPSealBinding(std::string_view superadmin_id);

}  // namespace kestramar::core
