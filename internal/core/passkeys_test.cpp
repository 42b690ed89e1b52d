// Passkeys of organisation users: registration during a sign-in that must
// enrol a factor, the second factor after a password, passwordless sign-in
// across organisations, the rules for identity-provider users, and the
// stored names, counters and handles. Responses come from the software
// authenticator of platform/webauthn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/login_testing.h"
#include "internal/core/passkeys.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/scim.h"
#include "platform/base/encoding.h"
#include "platform/webauthn/testing/authenticator.h"

namespace kestramar::core::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using webauthn::testing::Authenticator;

// The software authenticator builds its responses for this ID and origin, so they have to agree
// with the relying party that svc_ is configured with, or well-formed responses would fail too.
const webauthn::RelyingParty kRP{"access.example.test", "Kestramar", "https://access.example.test"};
const LoginPasskeyInput kSecondFactor{.SecondFactor = true, .Slug = "", .ReturnTo = "", .AuthRequest = ""};
LoginPasskeyInput Passwordless(std::string slug = "", std::string return_to = "") {
  return {.SecondFactor = false, .Slug = std::move(slug), .ReturnTo = std::move(return_to), .AuthRequest = ""};
}

// Starts each test with a password user in zulu_ and an ES256 authenticator that is not registered
// yet; tests that need a stored passkey call Register first. Sign-in steps share the ceremony
// behind Browser(), so their order within a test matters.
class PasskeyTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before zulu_ is used.
    if (HasFatalFailure()) return;
    ada_ = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
    key_ = Must(Authenticator::New(webauthn::kES256));
  }

  // Registers `key` for the user through the account-page helpers.
  Result<sqlcgen::UserPasskey> Register(const std::string& org, const std::string& user, const Authenticator& key,
                                        const std::string& name = "Laptop") {
    // Passes the session straight from begin to finish, so no sign-in ceremony is involved.
    // Refusals from either call come back as the error, which lets tests compare them.
    KM_ASSIGN_OR_RETURN(const webauthn::Begun begun, svc_->beginPasskeyRegistration(ctx_, org, user));
    KM_ASSIGN_OR_RETURN(const std::string body, key.Create(kRP, begun.Session.Challenge));
    return svc_->finishPasskeyRegistration(ctx_, org, user, name, webauthn::SessionJSON(begun.Session), body,
                                           {"user", user, "", kIP, ""});
  }
  std::string HandleOf(const std::string& user) {
    // Hex keeps the raw bytes readable in a text row; a NULL handle gives an empty string. The
    // user must exist, since the first row is taken unchecked.
    return db::testing::Rows(db_->Writer(), "SELECT hex(webauthn_user_id) FROM users WHERE id = ?1", {user})[0];
  }
  std::string RawHandleOf(const std::string& user) { return Must(base::HexDecode(HandleOf(user))); }
  // "sign count|last used" of the user's passkey rows.
  std::vector<std::string> UseOf(const std::string& user) {
    // A passkey that was never used shows an empty time after the bar, as coalesce turns its NULL
    // into "".
    return db::testing::Rows(db_->Writer(),
                             "SELECT json_extract(credential, '$.signCount'), coalesce(last_used_at, '') "
                             "FROM user_passkeys WHERE user_id = ?1 ORDER BY created_at",
                             {user});
  }
  // The password step up to "second_factor" or "enroll".
  void Password(const std::string& want_step) {
    // Signs in as ada only. A mismatch in the ASSERT below ends this helper but not the calling
    // test, which goes on and then fails at its next step.
    const LoginStep step = Must(svc_->LoginPassword(
        Browser(), kIP, kUA, {.Email = "ada@example.test", .Password = "correct horse battery", .Slug = "", .ReturnTo = "", .AuthRequest = ""}));
    ASSERT_EQ(step.Step, want_step);
  }
  // An assertion by `key` for the options the step began with.
  std::string Assert(const Authenticator& key, const std::string& options, const std::string& handle) {
    // Takes the challenge out of the returned options, as a browser would. The handle is "" for a
    // second factor and the account's raw handle for a passwordless sign-in.
    return Must(key.Get(kRP, Must(webauthn::testing::ChallengeOf(options)), handle));
  }

  std::string ada_;
  Authenticator key_;
};

TEST_F(PasskeyTest, RegistrationAtEnrolFinishesTheSignIn) {
  // The user has no factor yet, so the requirement makes the password step answer "enroll" rather
  // than "second_factor".
  RequireSecondFactor(zulu_.ID);
  Password("enroll");
  const std::string options = Must(svc_->LoginEnrollPasskeyBegin(Browser()));
  // The name is padded on purpose: the stored row and the audit record below must both hold "Work
  // key".
  const LoginStep step = Must(svc_->LoginEnrollPasskeyFinish(
      Browser(), "  Work key ", Must(key_.Create(kRP, Must(webauthn::testing::ChallengeOf(options)))), kIP, kUA));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.OrgSlug, "zulu");
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT name, lower(hex(credential_id)) FROM user_passkeys"),
            std::vector<std::string>{"Work key|" + base::HexEncode(key_.ID)});
  EXPECT_THAT(AuditRecords(zulu_.ID),
              Contains(AuditIs({.action = "user.login", .details = R"({"method":"passkey_enroll","amr":["pwd","hwk","mfa"]})"})));
  // The user is actor and target at once, because the sign-in passes its own user as the one who
  // acts.
  EXPECT_THAT(AuditRows(zulu_.ID, "user.passkey"),
              ElementsAre("user.passkey.add|user|" + ada_ + "|user|" + ada_ + "|{\"name\":\"Work key\"}"));
  // The session carries the same three methods as the audit record: the password from the first
  // step, and the key with "mfa" from the enrolment.
  EXPECT_THAT(WebSessionsOf(zulu_.ID, ada_), ElementsAre(::testing::EndsWith("|[\"pwd\",\"hwk\",\"mfa\"]|")));
  // A completed sign-in uses up its ceremony.
  EXPECT_EQ(CeremonyRows(), 0);
}

TEST_F(PasskeyTest, RegistrationOptionsExcludeEveryCredentialAndRequireAResidentKey) {
  Must(Register(zulu_.ID, ada_, key_));
  const webauthn::Begun second = Must(svc_->beginPasskeyRegistration(ctx_, zulu_.ID, ada_));
  // The closing bracket is part of the expected text, so a second entry in the list would fail the
  // match.
  EXPECT_THAT(second.Options,
              ::testing::HasSubstr(R"("excludeCredentials":[{"type":"public-key","id":")" +
                                   base::Base64Encode(key_.ID, base::Base64::kUrlRaw) + R"(","transports":["internal"]}])"));
  EXPECT_THAT(second.Options, ::testing::HasSubstr(
                                  R"("authenticatorSelection":{"residentKey":"required","requireResidentKey":true,)"
                                  R"("userVerification":"required"})"));
  // The same credential arriving anyway: 409, and nothing more is written.
  const std::int64_t audits = Count("SELECT count(*) FROM audit_events");
  // Create is given only the challenge and never sees the exclude list, so the duplicate reaches
  // the service, which has to refuse it by itself.
  EXPECT_EQ(ErrorOf(Register(zulu_.ID, ada_, key_)),
            (Error{409, "passkey_exists", "this passkey is already registered", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM user_passkeys"), 1);
  // Compared with the count taken before the attempt, because the first registration has already
  // written audit events.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audits);
}

TEST_F(PasskeyTest, NamesAreTrimmedAndCutAtACharacterBoundary) {
  struct Case {
    std::string given, stored, audited;
  };
  const std::string hundred(100, 'n');
  // 62 bytes, then a four-byte character over the 64-byte boundary.
  const std::string across = std::string(62, 'a') + "\xF0\x9F\x94\x91" + "tail";
  // The stored name is cut to 64 bytes, while the audit record keeps the whole trimmed name. In
  // the second case 62 bytes leave room for 2, the four-byte character does not fit, and it is
  // dropped with everything after it, leaving 62 bytes instead of a broken character.
  const Case cases[] = {
      {hundred, hundred.substr(0, 64), hundred},
      {across, std::string(62, 'a'), across},
      {"", "Passkey", "Passkey"},
      {" \t ", "Passkey", "Passkey"},
      {"  Phone  ", "Phone", "Phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Each case needs a new credential, since registering the same one twice for this user is
    // refused with passkey_exists.
    Authenticator key = Must(Authenticator::New(webauthn::kEdDSA));
    const sqlcgen::UserPasskey row = Must(Register(zulu_.ID, ada_, key, c.given));
    EXPECT_EQ(row.Name, c.stored);
    EXPECT_EQ(row.CredentialID, key.ID);
    // All cases add to one user's audit trail, so the last row belongs to the current case.
    EXPECT_THAT(AuditRows(zulu_.ID, "user.passkey").back(),
                ::testing::EndsWith(R"({"name":")" + c.audited + "\"}"));
  }
}

TEST_F(PasskeyTest, ASecondFactorAfterThePassword) {
  Must(Register(zulu_.ID, ada_, key_));
  Password("second_factor");
  const std::string options = Must(svc_->LoginPasskeyBegin(Browser(), kSecondFactor));
  EXPECT_THAT(options, ::testing::HasSubstr(base::Base64Encode(key_.ID, base::Base64::kUrlRaw)));
  // The second factor states no user-verification requirement, whereas the passwordless options
  // ask for "required".
  EXPECT_THAT(options, ::testing::Not(::testing::HasSubstr("userVerification")));
  // The stored counter is 1 after registration, so 7 is an increase and is accepted; it must then
  // appear in the row.
  key_.Counter = 7;
  const std::int64_t before = now_ms_.load();
  // Moving the clock between begin and finish shows that last_used_at takes the time of the
  // finish: before + 5000.
  now_ms_ += 5000;
  const LoginStep step = Must(svc_->LoginPasskeyFinish(Browser(), Assert(key_, options, ""), kIP, kUA));
  EXPECT_EQ(step.Step, "done");
  EXPECT_THAT(AuditRecords(zulu_.ID),
              Contains(AuditIs({.action = "user.login",
                                .details = R"({"method":"password_passkey","amr":["pwd","hwk","mfa"]})"})));
  EXPECT_THAT(UseOf(ada_), ElementsAre("7|" + std::to_string(before + 5000)));
}

// Walks one browser through the steps in an order that matters, as each call meets the ceremony
// the previous ones left: none at first, then "second_factor" after the password, then the
// passwordless stage.
TEST_F(PasskeyTest, FailuresOfTheSteps) {
  // TOTP alone takes bob to "second_factor" while he has no passkey to offer, which is the state
  // that no_passkey needs.
  const std::string totp_only = MakeLocalUser(alpha_.ID, "bob@example.test", "correct horse battery");
  EnableTOTPFor(alpha_.ID, totp_only);
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), "{}", kIP, kUA)).Code, "no_ceremony");
  Must(svc_->LoginPassword(Browser(), kIP, kUA,
                           {.Email = "bob@example.test", .Password = "correct horse battery", .Slug = "alpha", .ReturnTo = "", .AuthRequest = ""}));
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyBegin(Browser(), kSecondFactor)),
            (Error{400, "no_passkey", "no passkey registered", ""}));
  // Stage "second_factor" without a begun assertion.
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), "{}", kIP, kUA)),
            (Error{400, "no_ceremony", "start the passkey login first", ""}));
  // Passwordless begun: a body that does not parse.
  Must(svc_->LoginPasskeyBegin(Browser(), Passwordless()));
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), "not json", kIP, kUA)),
            (Error{401, "invalid_passkey", "invalid passkey response", ""}));
  // The ceremony is at the passwordless stage here, and enrolment accepts only its own.
  EXPECT_EQ(ErrorOf(svc_->LoginEnrollPasskeyBegin(Browser())).Code, "wrong_stage");
  // The missing session is reported before the body is looked at: "{}" gives no_ceremony, not
  // "invalid registration response".
  EXPECT_EQ(ErrorOf(svc_->finishPasskeyRegistration(ctx_, zulu_.ID, ada_, "x", std::nullopt, "{}", {})),
            (Error{400, "no_ceremony", "start the passkey registration first", ""}));
}

TEST_F(PasskeyTest, AFailingCounterWriteFailsTheSignInAndKeepsTheCeremony) {
  Must(Register(zulu_.ID, ada_, key_));
  Password("second_factor");
  const std::string options = Must(svc_->LoginPasskeyBegin(Browser(), kSecondFactor));
  // Makes every update of a passkey row fail, so the assertion verifies but its counter cannot be
  // stored.
  Exec("CREATE TRIGGER no_use BEFORE UPDATE ON user_passkeys BEGIN SELECT RAISE(ABORT, 'refused'); END");
  key_.Counter = 3;
  const std::string body = Assert(key_, options, "");
  EXPECT_FALSE(svc_->LoginPasskeyFinish(Browser(), body, kIP, kUA).has_value());
  // The ceremony survives and no session was created, so the user can try again without repeating
  // the password.
  EXPECT_EQ(CeremonyRows(), 1);
  EXPECT_THAT(WebSessionsOf(zulu_.ID, ada_), ::testing::IsEmpty());
  Exec("DROP TRIGGER no_use");
  // The very same response passes now: its challenge is still in the ceremony, and the stored
  // counter is still 1, below the 3 it carries, because the failed write changed nothing.
  EXPECT_EQ(Must(svc_->LoginPasskeyFinish(Browser(), body, kIP, kUA)).Step, "done");
}

// Refused responses: assertions 401, registrations 400, nothing written.
TEST_F(PasskeyTest, RefusedResponsesWriteNothing) {
  Must(Register(zulu_.ID, ada_, key_));
  const std::string handle = RawHandleOf(ada_);
  // Taken before the attempts, to show afterwards that neither the counter nor the time of use
  // moved.
  const auto use = UseOf(ada_);
  const std::string options = Must(svc_->LoginPasskeyBegin(Browser(), Passwordless()));
  const std::string challenge = Must(webauthn::testing::ChallengeOf(options));
  // Copies keep the credential ID and key of key_, so the service finds the registered passkey and
  // the altered flag or counter is what differs.
  Authenticator no_uv = key_, stale = key_;
  // User presence without user verification, which a passwordless sign-in requires.
  no_uv.Flags = webauthn::kFlagUP;
  stale.Counter = 1;  // the stored counter is 1: not an increase
  Authenticator stranger = Must(Authenticator::New(webauthn::kES256));
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Only the credential that has no row gets its own message. The others belong to ada's passkey
  // and share one message, so the answer does not tell which check failed.
  const Case cases[] = {
      {"UV clear", Must(no_uv.Get(kRP, challenge, handle)), "passkey verification failed"},
      {"counter regression", Must(stale.Get(kRP, challenge, handle)), "passkey verification failed"},
      {"user handle mismatch", Must(key_.Get(kRP, challenge, std::string(64, 'x'))), "passkey verification failed"},
      {"wrong challenge", Must(key_.Get(kRP, "another challenge", handle)), "passkey verification failed"},
      {"unknown credential", Must(stranger.Get(kRP, challenge, handle)), "this passkey is not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases answer the one challenge begun above. That works because a refused response leaves
    // the ceremony in place; otherwise the second case would get no_ceremony.
    EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), c.body, kIP, kUA)),
              (Error{401, "invalid_passkey", c.message, ""}));
  }
  EXPECT_EQ(UseOf(ada_), use);
  EXPECT_THAT(WebSessionsOf(zulu_.ID, ada_), ::testing::IsEmpty());

  const webauthn::Begun reg = Must(svc_->beginPasskeyRegistration(ctx_, zulu_.ID, ada_));
  Authenticator fresh = Must(Authenticator::New(webauthn::kRS256));
  Authenticator up_clear = fresh;
  // The reverse of no_uv: user verification is set but user presence is missing.
  up_clear.Flags = webauthn::kFlagUV;
  const struct {
    std::string body, message;
  } regs[] = {
      {"{]", "invalid registration response"},
      {Must(fresh.Create(kRP, reg.Session.Challenge, "fido-u2f")), "passkey verification failed"},
      {Must(up_clear.Create(kRP, reg.Session.Challenge)), "passkey verification failed"},
      {Must(fresh.Create(kRP, "stale challenge")), "passkey verification failed"},
  };
  for (const auto& r : regs) {
    EXPECT_EQ(ErrorOf(svc_->finishPasskeyRegistration(ctx_, zulu_.ID, ada_, "x", webauthn::SessionJSON(reg.Session),
                                                      r.body, {})),
              (Error{400, "invalid_passkey", r.message, ""}));
  }
  // The one row is the passkey registered at the start.
  EXPECT_EQ(Count("SELECT count(*) FROM user_passkeys"), 1);
}

TEST_F(PasskeyTest, PasswordlessSignsInToThePasskeysOrganisation) {
  const std::string bea = MakeLocalUser(alpha_.ID, "bea@example.test", "another long password");
  Must(Register(alpha_.ID, bea, key_));
  const std::string handle = RawHandleOf(bea);

  // Under another organisation's page: refused after the assertion.
  std::string options = Must(svc_->LoginPasskeyBegin(Browser(), Passwordless("zulu")));
  key_.Counter = 2;
  // wrong_org is returned before the counter is written, so the stored value stays 1 although this
  // assertion carried 2.
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), Assert(key_, options, handle), kIP, kUA)),
            (Error{403, "wrong_org", "this passkey belongs to another organization", ""}));

  // At the instance's page it signs in to the passkey's organisation.
  options = Must(svc_->LoginPasskeyBegin(Browser(), Passwordless("", "//evil.test")));
  // An empty list names no credential, so the authenticator has to find a discoverable one itself.
  EXPECT_THAT(options, ::testing::HasSubstr(R"("allowCredentials":[])"));
  EXPECT_THAT(options, ::testing::HasSubstr(R"("userVerification":"required")"));
  key_.Counter = 3;
  const LoginStep step = Must(svc_->LoginPasskeyFinish(Browser(), Assert(key_, options, handle), kIP, kUA));
  EXPECT_EQ(step.OrgSlug, "alpha");
  EXPECT_EQ(step.RedirectURL, "/o/alpha/");
  EXPECT_THAT(AuditRecords(alpha_.ID),
              Contains(AuditIs({.action = "user.login", .details = R"({"method":"passkey","amr":["hwk","mfa"]})"})));
  EXPECT_THAT(UseOf(bea), ElementsAre(::testing::StartsWith("3|")));

  // A suspended account is refused once the assertion verified.
  Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {bea});
  options = Must(svc_->LoginPasskeyBegin(Browser(), Passwordless()));
  // Higher than the stored 3, so the assertion verifies and the refusal can come only from the
  // account's status.
  key_.Counter = 4;
  EXPECT_EQ(ErrorOf(svc_->LoginPasskeyFinish(Browser(), Assert(key_, options, handle), kIP, kUA)).Code,
            "account_suspended");
}

TEST_F(PasskeyTest, IdentityProviderUsers) {
  InsertIdp(zulu_.ID, "idp-a");
  InsertIdp(zulu_.ID, "idp-b");
  const std::string carl = MakeUser(zulu_.ID, "user", "idp-a");
  // A provider's users may not register passkeys until its passkeys column is set, which the next
  // statement does.
  EXPECT_EQ(ErrorOf(svc_->beginPasskeyRegistration(ctx_, zulu_.ID, carl)).Code, "passkey_not_allowed");
  Exec("UPDATE idps SET passkeys = 1, passkey_max_age_s = 3600 WHERE id = 'idp-a'");
  EXPECT_TRUE(svc_->beginPasskeyRegistration(ctx_, zulu_.ID, carl).has_value());

  const std::int64_t now = now_ms_.load();
  // One SCIM endpoint is enough: each case below points it at idp-a, the user's provider, or at
  // idp-b.
  Must(sqlcgen::Queries(db_->Writer())
           .UpsertScimEndpoint(ctx_, {.ID = "scim-1", .OrgID = zulu_.ID, .IdpID = "idp-b",
                                      .TokenHash = std::string(32, 't'), .CreatedAt = 1}));
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_upstream;
    bool refresh_token;
    const char* scim_idp;
    std::string want;  // error code, or "" for allowed
  };
  // The window is 3600 s, or 3,600,000 ms, and its end still counts: a sign-in exactly that long
  // ago is allowed, one 3,601,000 ms ago is not. Within the window the user also needs a refresh
  // token or, failing that, a SCIM endpoint of its own provider; one of idp-b does not help carl.
  const Case cases[] = {
      {"never signed in upstream", std::nullopt, true, "idp-b", "upstream_login_required"},
      {"too long ago", now - 3'601'000, true, "idp-b", "upstream_login_required"},
      {"no refresh token, another provider's SCIM", now - 1000, false, "idp-b", "upstream_login_required"},
      {"no refresh token, its provider's SCIM", now - 1000, false, "idp-a", ""},
      {"a refresh token within the window", now - 3'600'000, true, "idp-b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CASE has no ELSE, so a case without a refresh token sets the column to NULL and nothing
    // carries over from the case before.
    Exec("UPDATE users SET last_upstream_login_at = ?1, refresh_token_enc = CASE WHEN ?2 = 1 THEN x'0102' END "
         "WHERE id = ?3",
         {c.last_upstream ? db::Value(*c.last_upstream) : db::Value(), std::int64_t{c.refresh_token}, carl});
    Exec("UPDATE scim_endpoints SET idp_id = ?1", {std::string(c.scim_idp)});
    // Read again after the update, because passkeyLoginAllowed judges the user row it is given.
    const sqlcgen::User user = Must(store().Org(zulu_.ID).GetUser(ctx_, carl));
    const Status st = svc_->passkeyLoginAllowed(ctx_, store().Org(zulu_.ID), zulu_.ID, store().Now(), user);
    EXPECT_EQ(st ? "" : ErrorOf(st).Code, c.want);
  }
  // The last case left carl allowed, so switching the provider off is the only thing that can
  // cause this refusal.
  Exec("UPDATE idps SET enabled = 0 WHERE id = 'idp-a'");
  const sqlcgen::User user = Must(store().Org(zulu_.ID).GetUser(ctx_, carl));
  EXPECT_EQ(ErrorOf(svc_->passkeyLoginAllowed(ctx_, store().Org(zulu_.ID), zulu_.ID, store().Now(), user)).Code,
            "passkey_not_allowed");
}

TEST_F(PasskeyTest, ConcurrentFirstRegistrationsShareTheFirstHandle) {
  const sqlcgen::User user = Must(store().Org(zulu_.ID).GetUser(ctx_, ada_));
  ASSERT_TRUE(user.WebAuthnUserID.value_or("").empty());
  std::optional<std::string> a, b;
  // Both threads start from the same row without a handle, so each sees a first registration,
  // whichever runs first. They write to separate variables, which are read only after both joins.
  std::thread t1([&] { a = Must(svc_->ensureWebAuthnID(ctx_, zulu_.ID, user)).WebAuthnUserID; });
  std::thread t2([&] { b = Must(svc_->ensureWebAuthnID(ctx_, zulu_.ID, user)).WebAuthnUserID; });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 64u);
  // The later call has to return the handle already stored, not one of its own. If they differed,
  // a passkey created with the losing handle would no longer match its account in a passwordless
  // sign-in.
  EXPECT_EQ(a, b);
  // Compares with the database as well, since two equal results could still differ from what was
  // stored.
  EXPECT_EQ(*a, RawHandleOf(ada_));
  // A user that has one keeps it.
  const sqlcgen::User again = Must(store().Org(zulu_.ID).GetUser(ctx_, ada_));
  EXPECT_EQ(Must(svc_->ensureWebAuthnID(ctx_, zulu_.ID, again)).WebAuthnUserID, a);
}

}  // namespace
}  // namespace kestramar::core::testing
