// The JSON forms of the layer: options for the browser, session data and
// credential records.
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/webauthn/json.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::webauthn {
namespace json = boost::json;
using detail::B64;

namespace {

// Used for new challenges and as the length DecodeSession insists on, so changing it makes
// sessions already stored fail to decode.
constexpr std::size_t kChallengeSize = 32;

base::Result<std::string> NewChallenge() {
  std::string out(kChallengeSize, '\0');
  // RAND_bytes returns 1 only on success. Going on after another result could hand out the
  // zero-filled string as a challenge.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return base::Fail("webauthn: the random source failed");
  }
  return out;
}

json::array Strings(const std::vector<std::string>& v) {
  json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

json::array Descriptors(std::span<const CredentialDescriptor> creds) {
  json::array out;
  for (const auto& c : creds) {
    json::object d{{"type", "public-key"}, {"id", B64(c.ID)}};
    // Transports are a hint to the browser, so the member is left out when none are known.
    if (!c.Transports.empty()) d.emplace("transports", Strings(c.Transports));
    out.emplace_back(std::move(d));
  }
  return out;
}

// The expiry is `now` plus the same kTimeout that the browser receives as its timeout, stored as
// Unix milliseconds. AllowedCredentials starts empty; BeginLogin fills it afterwards, while a
// registration leaves it so.
SessionData NewSession(const RelyingParty& rp, std::string challenge, std::string_view user_handle,
                       std::string_view uv, base::TimePoint now) {
  return {.Challenge = std::move(challenge),
          .RPID = rp.ID,
          .UserHandle = std::string(user_handle),
          .AllowedCredentials = {},
          .UserVerification = std::string(uv),
          .ExpiresAt = base::UnixMillis(now + kTimeout)};
}

}  // namespace

// Returns two halves of one ceremony: the options JSON for the browser and the session data to
// keep until the response arrives. Both carry the same challenge, base64url in the options and raw
// bytes in the session.
base::Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user, const RegistrationOptions& opts,
                                      base::TimePoint now) {
  if (rp.ID.empty() || rp.Origin.empty()) return base::Fail("webauthn: the relying party has no id or origin");
  // The 64-byte limit is WebAuthn's own, and it applies to the raw handle, before base64url makes
  // it longer.
  if (user.Handle.empty() || user.Handle.size() > 64) return base::Fail("webauthn: a user handle has 1 to 64 bytes");
  KM_ASSIGN_OR_RETURN(std::string challenge, NewChallenge());
  // requireResidentKey is the older boolean form of residentKey. It is derived from it, so the two
  // cannot disagree: true for kRequired, false for any other value.
  json::object selection{{"residentKey", opts.ResidentKey},
                         {"requireResidentKey", opts.ResidentKey == kRequired},
                         {"userVerification", opts.UserVerification}};
  if (!opts.Attachment.empty()) selection.emplace("authenticatorAttachment", opts.Attachment);
  json::array params;
  // The order states a preference, most wanted first. ParseCoseKey has to accept each algorithm
  // offered here, so a new one needs a case there and in VerifyCose.
  for (std::int64_t alg : {kES256, kEdDSA, kRS256}) params.emplace_back(json::object{{"type", "public-key"}, {"alg", alg}});
  const json::object o{
      {"rp", {{"id", rp.ID}, {"name", rp.Name}}},
      {"user", {{"id", B64(user.Handle)}, {"name", user.Name}, {"displayName", user.DisplayName}}},
      {"challenge", B64(challenge)},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", kTimeout.count()},
      {"excludeCredentials", Descriptors(opts.Exclude)},
      {"authenticatorSelection", std::move(selection)},
      {"attestation", "none"},
  };
  // The options object already holds an encoded copy of the challenge, so the raw string can be
  // moved into the session.
  return Begun{json::serialize(o), NewSession(rp, std::move(challenge), user.Handle, opts.UserVerification, now)};
}

// An empty `allow` sends an empty allowCredentials list, which in WebAuthn lets the user pick any
// discoverable credential for this rpId. The user handle goes only into the session, not into the
// options.
base::Result<Begun> BeginLogin(const RelyingParty& rp, std::span<const CredentialDescriptor> allow,
                               std::string_view user_verification, std::string_view user_handle,
                               base::TimePoint now) {
  if (rp.ID.empty() || rp.Origin.empty()) return base::Fail("webauthn: the relying party has no id or origin");
  KM_ASSIGN_OR_RETURN(std::string challenge, NewChallenge());
  json::object o{{"challenge", B64(challenge)},
                 {"timeout", kTimeout.count()},
                 {"rpId", rp.ID},
                 {"allowCredentials", Descriptors(allow)}};
  // An empty value is omitted, which leaves the browser to its default; the session still records
  // the empty string.
  if (!user_verification.empty()) o.emplace("userVerification", user_verification);
  Begun out{json::serialize(o), NewSession(rp, std::move(challenge), user_handle, user_verification, now)};
  // The session keeps the raw ids without their transports, in the order of `allow`.
  for (const auto& c : allow) out.Session.AllowedCredentials.push_back(c.ID);
  return out;
}

// Byte strings become base64url because JSON text cannot carry arbitrary bytes. The member names
// must match those DecodeSession reads.
std::string SessionJSON(const SessionData& s) {
  json::array allowed;
  for (const auto& id : s.AllowedCredentials) allowed.emplace_back(B64(id));
  return json::serialize(json::object{{"challenge", B64(s.Challenge)},
                                      {"rpId", s.RPID},
                                      {"userHandle", B64(s.UserHandle)},
                                      {"allowCredentials", std::move(allowed)},
                                      {"userVerification", s.UserVerification},
                                      {"expires", s.ExpiresAt}});
}

// Inverse of SessionJSON. A missing allowCredentials reads as an empty list, while the other
// members are required. The expiry is returned as stored and not compared with a clock.
base::Result<SessionData> DecodeSession(std::string_view text) {
  using namespace detail;
  KM_ASSIGN_OR_RETURN(const json::object o, ParseObject(text, "webauthn: session data"));
  SessionData s;
  KM_ASSIGN_OR_RETURN(s.Challenge, BytesMember(o, "challenge"));
  KM_ASSIGN_OR_RETURN(s.RPID, TextMember(o, "rpId"));
  KM_ASSIGN_OR_RETURN(s.UserHandle, BytesMember(o, "userHandle"));
  KM_ASSIGN_OR_RETURN(s.AllowedCredentials, BytesList(o, "allowCredentials"));
  KM_ASSIGN_OR_RETURN(s.UserVerification, TextMember(o, "userVerification"));
  KM_ASSIGN_OR_RETURN(s.ExpiresAt, IntMember(o, "expires"));
  if (s.Challenge.size() != kChallengeSize) return base::Fail("webauthn: session data without a challenge");
  return s;
}

// DecodeCredential reads this form back, so a renamed member would make stored records unreadable.
std::string CredentialJSON(const Credential& c) {
  return json::serialize(json::object{
      {"id", B64(c.ID)},
      {"publicKey", B64(c.PublicKey)},
      {"alg", c.Algorithm},
      {"signCount", c.SignCount},
      {"flags", {{"up", c.UserPresent}, {"uv", c.UserVerified}, {"be", c.BackupEligible}, {"bs", c.BackupState}}},
      {"transports", Strings(c.Transports)},
      {"aaguid", B64(c.AAGUID)},
      {"attestation", c.AttestationFormat},
  });
}

base::Result<Credential> DecodeCredential(std::string_view text) {
  using namespace detail;
  KM_ASSIGN_OR_RETURN(const json::object o, ParseObject(text, "webauthn: credential"));
  Credential c;
  KM_ASSIGN_OR_RETURN(c.ID, BytesMember(o, "id"));
  KM_ASSIGN_OR_RETURN(c.PublicKey, BytesMember(o, "publicKey"));
  KM_ASSIGN_OR_RETURN(c.Algorithm, IntMember(o, "alg"));
  KM_ASSIGN_OR_RETURN(const std::int64_t count, IntMember(o, "signCount"));
  // The check must precede the cast: 4294967296 would otherwise wrap to a counter of 0.
  if (count < 0 || count > UINT32_MAX) return base::Fail("webauthn: credential: signCount out of range");
  c.SignCount = static_cast<std::uint32_t>(count);
  // The four flags live in a nested object and each one is required, so a record lacking one fails
  // instead of defaulting to false.
  const json::value* flags = o.if_contains("flags");
  if (flags == nullptr || !flags->is_object()) return base::Fail("webauthn: credential: flags missing");
  KM_ASSIGN_OR_RETURN(c.UserPresent, BoolMember(flags->as_object(), "up"));
  KM_ASSIGN_OR_RETURN(c.UserVerified, BoolMember(flags->as_object(), "uv"));
  KM_ASSIGN_OR_RETURN(c.BackupEligible, BoolMember(flags->as_object(), "be"));
  KM_ASSIGN_OR_RETURN(c.BackupState, BoolMember(flags->as_object(), "bs"));
  KM_ASSIGN_OR_RETURN(c.Transports, TextList(o, "transports"));
  KM_ASSIGN_OR_RETURN(c.AAGUID, BytesMember(o, "aaguid"));
  KM_ASSIGN_OR_RETURN(c.AttestationFormat, TextMember(o, "attestation"));
  // BytesMember only proves that the members are present and decode; emptiness has to be tested
  // separately.
  if (c.ID.empty() || c.PublicKey.empty()) return base::Fail("webauthn: credential without id or key");
  return c;
}

}  // namespace kestramar::webauthn
