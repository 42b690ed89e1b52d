#pragma once
// The state of one local sign-in between its HTTP requests: a small record
// keyed by the browser (or, for the enrolments of a signed-in user, by the
// web session), stored sealed in login_ceremonies and living 600 seconds
// from its last save. The load, save and put operations are members of
// Service (core.h).
//
// The record is written as a JSON object with its members in the order of
// the fields below; every member but "stage" is left out when empty (the
// WebAuthn session data when absent).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// Stages of a saved ceremony.
inline constexpr std::string_view kStageChooseOrg = "choose_org";
inline constexpr std::string_view kStageSecondFactor = "second_factor";
inline constexpr std::string_view kStageEnroll = "enroll";
inline constexpr std::string_view kStagePasskey = "passkey";
inline constexpr std::string_view kStageSelf = "self";

// Kinds of ceremony ids: every sign-in is keyed by the browser binding, the
// self-service enrolments by the caller's web session id.
inline constexpr std::string_view kCeremonyBrowser = "browser";
inline constexpr std::string_view kCeremonySelf = "self";

// How long a record lives after each save.
inline constexpr std::chrono::seconds kCeremonyTTL{600};

// The purpose label of ceremony ids: the same in every installation and
// used for nothing else.
inline constexpr std::string_view kCeremonyIDLabel = "kestramar-ceremony";
static_assert(kCeremonyIDLabel.size() == 18);

// An account whose password matched, while the organisation is chosen.
struct ceremonyCandidate {
  std::string OrgID;   // "orgId", always written
  std::string UserID;  // "userId", always written
  friend bool operator==(const ceremonyCandidate&, const ceremonyCandidate&) = default;
};

struct ceremony {
  std::string Stage;  // "stage", always written
  std::string OrgID;  // "orgId"
  std::string UserID;  // "userId"
  std::vector<ceremonyCandidate> Candidates;  // "candidates"
  // The organisation under whose sign-in page the sign-in started.
  std::string Slug;  // "slug"
  // Where to go after sign-in, already made safe.
  std::string ReturnTo;  // "returnTo"
  // The pending OIDC authorization request that sent the browser here.
  std::string AuthRequest;  // "authRequest"
  // The WebAuthn session data of a started assertion or registration, as
  // JSON text; kept as it is.
  std::optional<std::string> WebAuthn;  // "webauthn"
  // The base32 secret of a TOTP enrolment awaiting its confirming code.
  std::string TOTPSecret;  // "totpSecret"

  friend bool operator==(const ceremony&, const ceremony&) = default;
};

// The JSON text of a record. Fails only when WebAuthn is not JSON.
base::Result<std::string> ceremonyJSON(const ceremony& c);
// The record of a JSON text. Members of another type than the one written,
// a missing "stage", and candidates without both ids are failures; members
// this version does not know are passed over.
base::Result<ceremony> decodeCeremony(std::string_view json);

// Lower-case hex SHA-256 over the label, a zero byte, `kind`, a zero byte
// and `value`: the row id of a ceremony. Neither input is stored.
std::string ceremonyID(std::string_view kind, std::string_view value);
// The id of the sign-in ceremony of the request's browser (browser.h); 400
// "no_browser" when the context carries no binding or an empty one. Every
// sign-in step calls it first.
base::Result<std::string> browserCeremonyID(const base::Context& ctx);

// The associated data under which the record of `id` is sealed.
std::string ceremonySealBinding(std::string_view id);

}  // namespace kestramar::core
