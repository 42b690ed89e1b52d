/*
 * Runs both halves of each ceremony in one process: a Begin call yields a session, the software
 * authenticator answers its challenge, and the parser and the Finish call judge the answer. A
 * credential from a registration is then the stored record for the logins. The mutation tests
 * start from a response that passes, change one thing and look for the expected reason in the
 * error text, whichever stage gave it. The last test puts recorded browser responses in the
 * authenticator's place and takes its clock from their sessions.
 */
#include "platform/webauthn/webauthn.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/base/encoding.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::webauthn {
namespace {

namespace json = boost::json;
using testing::Authenticator;

// Unwraps a step that has to succeed. On failure there is no T to return, so it reports the
// message and ends the whole process. Refusals a test expects must be checked on the Result
// itself.
template <class T>
T Must(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// Unpadded base64url, as the JSON forms use: "cred-1" becomes "Y3JlZC0x", and a 32-byte challenge
// takes 43 characters with no "=".
std::string B64(std::string_view b) { return base::Base64Encode(b, base::Base64::kUrlRaw); }
std::string UnB64(std::string_view t) { return Must(base::Base64Decode(t, base::Base64::kUrlRaw)); }

// The id is the origin's host, and the origin has no port, so the cases below can change port or
// scheme and leave the host alone.
const RelyingParty kRP{"access.example.test", "Kestramar", "https://access.example.test"};
// A fixed clock makes expiry exact: a session begun at this time ends at 1'800'000'300'000.
const base::TimePoint kNow = base::FromUnixMillis(1'800'000'000'000);
// As long as a handle may be. Cases that need another account use 64 different letters, so the
// comparison gets past the size test and to the bytes.
const std::string kHandle(64, 'h');

TEST(WebAuthnOptions, CreationAndRequestJSON) {
  RegistrationOptions opts;
  opts.Exclude = {{"cred-1", {"internal", "hybrid"}}};
  const Begun reg = Must(BeginRegistration(kRP, {kHandle, "ann@example.test", "Ann"}, opts, kNow));
  const json::object o = json::parse(reg.Options).as_object();
  EXPECT_EQ(o.at("rp"), (json::object{{"id", kRP.ID}, {"name", "Kestramar"}}));
  EXPECT_EQ(o.at("user").at("id"), B64(kHandle).c_str());
  EXPECT_EQ(o.at("attestation"), "none");
  EXPECT_EQ(o.at("timeout"), 300000);
  EXPECT_EQ(o.at("authenticatorSelection"),
            (json::object{{"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "required"}}));
  // Compared as text because the order of the algorithms matters: it tells the browser which is
  // preferred.
  EXPECT_EQ(json::serialize(o.at("pubKeyCredParams")),
            R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-8},{"type":"public-key","alg":-257}])");
  EXPECT_EQ(json::serialize(o.at("excludeCredentials")),
            R"([{"type":"public-key","id":")" + B64("cred-1") + R"(","transports":["internal","hybrid"]}])");
  const std::string challenge = UnB64(o.at("challenge").as_string());
  EXPECT_EQ(challenge.size(), 32u);
  // The browser gets the challenge in base64url and the session keeps the raw bytes; both must be
  // the same 32 bytes.
  EXPECT_EQ(reg.Session.Challenge, challenge);
  EXPECT_EQ(reg.Session.UserHandle, kHandle);
  EXPECT_EQ(reg.Session.ExpiresAt, base::UnixMillis(kNow) + 300000);
  // The session has to survive its JSON form unchanged, since the caller stores it between the two
  // requests.
  EXPECT_EQ(Must(DecodeSession(SessionJSON(reg.Session))), reg.Session);

  // Passwordless: no allowed credentials, verification required; second
  // factor: the allowed ids and no stated requirement.
  const Begun any = Must(BeginLogin(kRP, {}, kRequired, "", kNow));
  // An empty allow list is written as [] and not left out.
  EXPECT_EQ(json::parse(any.Options).at("allowCredentials"), json::array());
  EXPECT_EQ(json::parse(any.Options).at("userVerification"), "required");
  const CredentialDescriptor allow[] = {{"cred-1", {"internal"}}};
  const Begun known = Must(BeginLogin(kRP, allow, "", kHandle, kNow));
  const json::object k = json::parse(known.Options).as_object();
  // No stated requirement means the member is absent, not an empty string, which leaves the
  // browser to its default.
  EXPECT_FALSE(k.contains("userVerification"));
  EXPECT_EQ(k.at("rpId"), kRP.ID.c_str());
  EXPECT_EQ(known.Session.AllowedCredentials, std::vector<std::string>{"cred-1"});
  // Each ceremony draws its own challenge; two equal ones among 32 random bytes are not a
  // practical risk for the test.
  EXPECT_NE(known.Session.Challenge, any.Session.Challenge);
}

TEST(WebAuthnRecords, CredentialRoundTripAndRefusals) {
  // BackupEligible and BackupState have different values so that a mix-up of the two would break
  // the round trip.
  const Credential c{.ID = "id", .PublicKey = "key", .Algorithm = -7, .SignCount = 7, .UserPresent = true,
                     .UserVerified = true, .BackupEligible = true, .BackupState = false,
                     .Transports = {"internal"}, .AAGUID = std::string(16, 'a'), .AttestationFormat = "none"};
  EXPECT_EQ(Must(DecodeCredential(CredentialJSON(c))), c);
  // In base64url "aWQ" is "id" and "a2V5" is "key", so those members decode. The inputs are no
  // text, an array instead of an object, a record with just an id, and one with a negative
  // counter.
  for (const char* bad : {"", "[]", R"({"id":"aWQ"})", R"({"id":"aWQ","publicKey":"a2V5","alg":-7,"signCount":-1})"}) {
    EXPECT_FALSE(DecodeCredential(bad).has_value()) << bad;
  }
  // The member allowCredentials is absent here, while the others SessionJSON writes are present.
  EXPECT_FALSE(DecodeSession(R"({"challenge":"YQ","rpId":"x","userHandle":"","userVerification":"","expires":1})"));
}

// One registration and one assertion per algorithm, and the same with one
// byte of the signed data or of the signature changed.
TEST(WebAuthnVerify, EveryAlgorithmRegistersAndSigns) {
  for (std::int64_t alg : {kES256, kRS256, kEdDSA}) {
    SCOPED_TRACE(alg);
    Authenticator a = Must(Authenticator::New(alg));
    const Begun reg = Must(BeginRegistration(kRP, {kHandle, "ann", "Ann"}, {}, kNow));
    // One session can answer for both formats because FinishRegistration reads it as const and
    // keeps no state between calls.
    for (const char* fmt : {"none", "packed"}) {
      const CreationResponse created = Must(ParseCreationResponse(Must(a.Create(kRP, reg.Session.Challenge, fmt))));
      const Credential cred = Must(FinishRegistration(kRP, reg.Session, created, kNow));
      EXPECT_EQ(cred.ID, a.ID);
      EXPECT_EQ(cred.Algorithm, alg);
      EXPECT_EQ(cred.AttestationFormat, fmt);
      EXPECT_EQ(cred.Transports, std::vector<std::string>{"internal"});
    }
    // Uses the default format "none" and the authenticator's starting counter, so this record
    // holds a SignCount of 1.
    const Credential cred = Must(FinishRegistration(
        kRP, reg.Session, Must(ParseCreationResponse(Must(a.Create(kRP, reg.Session.Challenge)))), kNow));

    const Begun login = Must(BeginLogin(kRP, {}, kRequired, "", kNow));
    // Must be above the stored 1, or the counter check would refuse the valid assertion.
    a.Counter = 2;
    // A whole, valid assertion.
    const std::string good = Must(a.Get(kRP, login.Session.Challenge, kHandle));
    const Credential used = Must(FinishLogin(kRP, login.Session, std::span(&cred, 1),
                                             Must(ParseAssertionResponse(good)), kHandle, kNow));
    EXPECT_EQ(used.SignCount, 2u);
    EXPECT_TRUE(used.UserVerified);

    // The changes are made after parsing, so it is FinishLogin that has to refuse them.
    const AssertionResponse parsed = Must(ParseAssertionResponse(good));
    AssertionResponse flipped_sig = parsed;
    // Just the refusal is asserted, not its reason: the algorithms encode signatures differently,
    // so the middle byte can fall in a different part of each.
    flipped_sig.Signature[flipped_sig.Signature.size() / 2] ^= 0x01;
    EXPECT_FALSE(FinishLogin(kRP, login.Session, std::span(&cred, 1), flipped_sig, kHandle, kNow));
    AssertionResponse flipped_data = parsed;
    // The hash takes bytes 0 to 31, the flags byte 32 and the counter bytes 33 to 36.
    // Auth.SignCount keeps its parsed value of 2, so the counter check has nothing to object to
    // and the signature must fail.
    flipped_data.Auth.Raw[34] ^= 0x01;  // a counter byte: still parses, no longer signed
    EXPECT_FALSE(FinishLogin(kRP, login.Session, std::span(&cred, 1), flipped_data, kHandle, kNow));
  }
}

// A JSON response with one member of "response" replaced.
std::string WithMember(std::string_view response_json, std::string_view name, std::string_view bytes) {
  json::value v = json::parse(response_json);
  // Encodes the new bytes properly, so the parser gets past base64 and meets the changed content.
  // A member that is absent is added.
  v.at("response").as_object()[name] = B64(bytes);
  return json::serialize(v);
}

// Lets `edit` change the decoded client data and encodes it again, but signs nothing. An assertion
// changed this way no longer matches its signature, so its case gets the expected reason because
// CheckCeremony runs before VerifyCose.
std::string WithClientData(std::string_view response_json, const std::function<void(json::object&)>& edit) {
  json::value v = json::parse(response_json);
  json::object client = json::parse(UnB64(v.at("response").at("clientDataJSON").as_string())).as_object();
  edit(client);
  v.at("response").as_object()["clientDataJSON"] = B64(json::serialize(client));
  return json::serialize(v);
}

// Mutations of a registration: each is refused with its own reason, at
// parsing or at verification.
TEST(WebAuthnVerify, MutatedRegistrationsAreRefused) {
  const Begun reg = Must(BeginRegistration(kRP, {kHandle, "ann", "Ann"}, {}, kNow));
  // A reference into reg, which must outlive the uses of ch in the lambda and cases below.
  const std::string& ch = reg.Session.Challenge;
  Authenticator a = Must(Authenticator::New(kES256));
  const std::string good = Must(a.Create(kRP, ch));
  const std::string att = UnB64(json::parse(good).at("response").at("attestationObject").as_string());

  // Builds a response from its parts so that the rp id in the authenticator data can differ from
  // the one behind the origin. Challenge, type and origin stay right, which leaves the
  // authenticator data as the one thing to refuse.
  auto with_auth = [&](Authenticator b, std::string_view rp_id) {
    const std::string client = testing::ClientDataJSON("webauthn.create", ch, kRP.Origin);
    return testing::CreationJSON(b.ID, client, Must(b.AttestationObject("none", b.AuthData(rp_id, true), client)));
  };
  // Copies have the same id and share one key pair, so they differ from `a` in the changed field
  // alone.
  Authenticator up_clear = a, uv_clear = a, bad_alg = a;
  up_clear.Flags = kFlagUV;
  uv_clear.Flags = kFlagUP;
  // Not one of the three accepted algorithms; the key pair itself is still the ES256 one.
  bad_alg.CoseAlgorithm = -35;
  const std::string client = testing::ClientDataJSON("webauthn.create", ch, kRP.Origin);
  const std::string unknown_fmt = testing::CreationJSON(
      a.ID, client, Must(a.AttestationObject("tpm", a.AuthData(kRP.ID, true), client)));
  // The attestation object's map with "fmt" twice: 0xa3 becomes 0xa4 and a
  // second "fmt" member is appended.
  std::string dup = att;
  // The low bits of the first byte are the number of entries, so 3 has to become 4. Otherwise the
  // appended member would count as trailing bytes, which is another case.
  dup[0] = static_cast<char>(0xa4);
  // One length byte and "fmt", then one length byte and "none": 1 + 3 + 1 + 4 = 9 bytes. The
  // literal is split after \x63 because the "f" of "fmt" is a hex digit and would be read as part
  // of the escape.
  dup += std::string("\x63" "fmt" "\x64" "none", 9);

  struct Case {
    const char* name;
    std::string body;
    // A part of the error message that has to appear, so a case can't pass by being refused for
    // something else.
    const char* reason;
  };
  // The CBOR mutations and the broken JSON stop in the parser; the client data and flag cases
  // parse and are refused by FinishRegistration. The trailing byte is added as a char, since the
  // string literal "\0" would append nothing.
  const Case cases[] = {
      {"wrong type", WithClientData(good, [](json::object& c) { c["type"] = "webauthn.get"; }), "type"},
      {"wrong challenge", WithClientData(good, [](json::object& c) { c["challenge"] = B64(std::string(32, 'x')); }),
       "challenge mismatch"},
      {"other port", WithClientData(good, [](json::object& c) { c["origin"] = "https://access.example.test:8443"; }),
       "origin"},
      {"plain http", WithClientData(good, [](json::object& c) { c["origin"] = "http://access.example.test"; }),
       "origin"},
      {"cross origin", WithClientData(good, [](json::object& c) { c["crossOrigin"] = true; }), "cross-origin"},
      {"other rp id", with_auth(a, "example.test"), "rpIdHash"},
      {"UP clear", with_auth(up_clear, kRP.ID), "user not present"},
      {"UV clear", with_auth(uv_clear, kRP.ID), "user verification required"},
      {"unsupported algorithm", with_auth(bad_alg, kRP.ID), "unsupported COSE algorithm -35"},
      {"unknown format", unknown_fmt, "unsupported attestation format"},
      {"truncated CBOR", WithMember(good, "attestationObject", att.substr(0, att.size() - 5)), "truncated"},
      {"trailing byte", WithMember(good, "attestationObject", att + '\0'), "bytes after"},
      {"repeated key", WithMember(good, "attestationObject", dup), "repeated map key"},
      {"not JSON", "{", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCreationResponse(c.body);
    // Carries a parse error over into the same Result type, so the checks below serve both stages.
    base::Result<Credential> out = parsed ? FinishRegistration(kRP, reg.Session, *parsed, kNow)
                                          : base::Result<Credential>(std::unexpected(parsed.error()));
    // Has to stop the test on a value, because the next line reads error(), which a Result that
    // holds a value does not have.
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find(c.reason), std::string::npos) << out.error().message();
  }
  // Past its expiry the session is refused too.
  EXPECT_FALSE(FinishRegistration(kRP, reg.Session, Must(ParseCreationResponse(good)),
                                  kNow + kTimeout + std::chrono::milliseconds(1)));
  // And the good one passes.
  EXPECT_TRUE(FinishRegistration(kRP, reg.Session, Must(ParseCreationResponse(good)), kNow));
}

TEST(WebAuthnVerify, MutatedAssertionsAreRefused) {
  Authenticator a = Must(Authenticator::New(kES256));
  const Begun reg = Must(BeginRegistration(kRP, {kHandle, "ann", "Ann"}, {}, kNow));
  Credential cred = Must(FinishRegistration(
      kRP, reg.Session, Must(ParseCreationResponse(Must(a.Create(kRP, reg.Session.Challenge)))), kNow));
  // Set by hand to leave room below and above: the good response counts 6, and the regression case
  // sends 5 again.
  cred.SignCount = 5;
  const Begun login = Must(BeginLogin(kRP, {}, kRequired, "", kNow));
  const std::string& ch = login.Session.Challenge;
  a.Counter = 6;
  const std::string good = Must(a.Get(kRP, ch, kHandle));

  // Changes copies of the authenticator and the relying party before signing, so the signature
  // fits the changed data. The counter case needs this, because that check comes after the
  // signature and a broken signature would hide it.
  auto with = [&](auto edit) {
    Authenticator b = a;
    RelyingParty rp = kRP;
    edit(b, rp);
    return Must(b.Get(rp, ch, kHandle));
  };
  // Has its own random id, so the lookup in `credentials` fails before any key is used.
  Authenticator stranger = Must(Authenticator::New(kES256));
  std::string flipped = good;
  {
    json::value v = json::parse(good);
    std::string sig = UnB64(v.at("response").at("signature").as_string());
    // An ES256 signature is DER that ends with the integer s, so the third byte from the end lies
    // inside s. The structure still reads and the mathematics fails.
    sig[sig.size() - 3] ^= 0x40;
    flipped = WithMember(good, "signature", sig);
  }
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
    // The account handle given to FinishLogin, not the one in the response. The mismatch case
    // sends the good body and changes just this.
    std::string handle = kHandle;
  };
  const Case cases[] = {
      {"wrong type", WithClientData(good, [](json::object& c) { c["type"] = "webauthn.create"; }), "type"},
      {"wrong challenge", WithClientData(good, [](json::object& c) { c["challenge"] = B64("other"); }),
       "challenge mismatch"},
      {"other port", WithClientData(good, [](json::object& c) { c["origin"] = "https://access.example.test:444"; }),
       "origin"},
      {"plain http", WithClientData(good, [](json::object& c) { c["origin"] = "http://access.example.test"; }),
       "origin"},
      {"other rp id", with([](Authenticator&, RelyingParty& rp) { rp.ID = "other.example.test"; }), "rpIdHash"},
      {"UP clear", with([](Authenticator& b, RelyingParty&) { b.Flags = kFlagUV; }), "user not present"},
      {"UV clear", with([](Authenticator& b, RelyingParty&) { b.Flags = kFlagUP; }), "user verification required"},
      {"flipped signature", flipped, "invalid signature"},
      {"counter regression", with([](Authenticator& b, RelyingParty&) { b.Counter = 5; }), "counter"},
      {"unknown credential", Must(stranger.Get(kRP, ch, kHandle)), "unknown credential"},
      {"user handle mismatch", good, "user handle mismatch", std::string(64, 'o')},
      {"no user handle", Must(a.Get(kRP, ch, "")), "user handle missing"},
      {"not JSON", "[]", "not a JSON object"},
      {"short authenticator data", WithMember(good, "authenticatorData", "short"), "too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAssertionResponse(c.body);
    base::Result<Credential> out = parsed ? FinishLogin(kRP, login.Session, std::span(&cred, 1), *parsed, c.handle, kNow)
                                          : base::Result<Credential>(std::unexpected(parsed.error()));
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find(c.reason), std::string::npos) << out.error().message();
  }
  // Counters of zero on both sides are never compared.
  Credential zero = cred;
  // An authenticator without a counter sends 0 each time. If 0 were compared with 0, its logins
  // would be refused for not increasing.
  zero.SignCount = 0;
  EXPECT_TRUE(FinishLogin(kRP, login.Session, std::span(&zero, 1),
                          Must(ParseAssertionResponse(with([](Authenticator& b, RelyingParty&) { b.Counter = 0; }))),
                          kHandle, kNow));
  // A credential outside the allow list of a second-factor assertion.
  const CredentialDescriptor other[] = {{"someone-else", {}}};
  // This session names an allow list with another id, so the refusal comes before the handle, the
  // client data or the signature is looked at.
  const Begun second = Must(BeginLogin(kRP, other, "", kHandle, kNow));
  auto out = FinishLogin(kRP, second.Session, std::span(&cred, 1),
                         Must(ParseAssertionResponse(Must(a.Get(kRP, second.Session.Challenge, kHandle)))), "", kNow);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("not allowed"), std::string::npos);
  // Still passes after the refusals above, since FinishLogin takes the record as const and cred
  // keeps its counter of 5.
  EXPECT_TRUE(FinishLogin(kRP, login.Session, std::span(&cred, 1), Must(ParseAssertionResponse(good)), kHandle, kNow));
}

// Responses captured once from Chromium's virtual authenticator (the sign-in
// browser test with KM_WEBAUTHN_CAPTURE), with the session data each
// answered: a registration and a second-factor assertion of the same key.
struct Captured {
  SessionData session;
  // Kept as a JSON value so that the mutation helpers can be given its text.
  json::value response;
};
Captured Load(const char* name) {
  // The path is relative, so the test has to run in the directory that holds testdata. If the file
  // can't be opened the text is empty and json::parse throws.
  std::ifstream in(std::string("testdata/") + name);
  std::stringstream text;
  text << in.rdbuf();
  json::value v = json::parse(text.str());
  // Decoded by the same function the callers use, so a recorded session needs the full set of
  // members.
  return {Must(DecodeSession(json::serialize(v.at("session")))), v.at("response")};
}

TEST(WebAuthnChromium, CapturedResponsesVerifyAndTheirMutationsDoNot) {
  const Captured reg = Load("chromium_registration.json");
  const Captured get = Load("chromium_assertion.json");
  // The recordings carry their own expiry times, which have no relation to kNow; one second before
  // the end is inside the session.
  const base::TimePoint at = base::FromUnixMillis(reg.session.ExpiresAt - 1000);
  const Credential cred =
      Must(FinishRegistration(kRP, reg.session, Must(ParseCreationResponse(json::serialize(reg.response))), at));
  EXPECT_EQ(cred.Algorithm, kES256);
  EXPECT_TRUE(cred.UserVerified);
  const std::string good = json::serialize(get.response);
  // The empty handle makes FinishLogin fall back on the one in the recorded session.
  const Credential used = Must(FinishLogin(kRP, get.session, std::span(&cred, 1), Must(ParseAssertionResponse(good)),
                                           "", base::FromUnixMillis(get.session.ExpiresAt - 1000)));
  // Also shows that the new counter is above zero, which the regression check at the end depends
  // on.
  EXPECT_GT(used.SignCount, cred.SignCount);

  const std::string att = UnB64(reg.response.at("response").at("attestationObject").as_string());
  const std::string reg_json = json::serialize(reg.response);
  struct Case {
    const char* name;
    std::string body;
    // Picks the parser and the Finish call, because both kinds of response share this table.
    bool registration;
    const char* reason;
  };
  std::string sig = UnB64(get.response.at("response").at("signature").as_string());
  sig[sig.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"wrong type", WithClientData(good, [](json::object& c) { c["type"] = "webauthn.create"; }), false, "type"},
      {"wrong challenge", WithClientData(good, [](json::object& c) { c["challenge"] = B64("x"); }), false,
       "challenge mismatch"},
      {"other port", WithClientData(good, [](json::object& c) { c["origin"] = "https://access.example.test:8443"; }),
       false, "origin"},
      {"plain http", WithClientData(reg_json, [](json::object& c) { c["origin"] = "http://access.example.test"; }),
       true, "origin"},
      {"flipped signature", WithMember(good, "signature", sig), false, "invalid signature"},
      {"truncated CBOR", WithMember(reg_json, "attestationObject", att.substr(0, att.size() - 1)), true, "truncated"},
      {"trailing byte", WithMember(reg_json, "attestationObject", att + '\x00'), true, "bytes after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A placeholder, as a Result has to hold something; both branches below replace it.
    base::Result<Credential> out = base::Fail("unparsed");
    if (c.registration) {
      auto parsed = ParseCreationResponse(c.body);
      out = parsed ? FinishRegistration(kRP, reg.session, *parsed, at) : base::Result<Credential>(std::unexpected(parsed.error()));
    } else {
      auto parsed = ParseAssertionResponse(c.body);
      // `at` comes from the registration's session, so it must also lie before the end of the
      // assertion's session, or expiry would be the reason found in place of the expected one.
      out = parsed ? FinishLogin(kRP, get.session, std::span(&cred, 1), *parsed, "", at)
                   : base::Result<Credential>(std::unexpected(parsed.error()));
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find(c.reason), std::string::npos) << out.error().message();
  }
  // The counter: a stored value at or above the new one is a regression.
  Credential ahead = cred;
  // Equal counters are enough for a refusal, because the new value has to be larger and not just
  // as large.
  ahead.SignCount = used.SignCount;
  EXPECT_FALSE(FinishLogin(kRP, get.session, std::span(&ahead, 1), Must(ParseAssertionResponse(good)), "", at));
  // Another account's handle.
  EXPECT_FALSE(FinishLogin(kRP, get.session, std::span(&cred, 1), Must(ParseAssertionResponse(good)),
                           std::string(64, 'z'), at));
}

}  // namespace
}  // namespace kestramar::webauthn
