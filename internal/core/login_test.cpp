// The password step, the organisation choice and what follows a first
// factor; the sign-in options of an organisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/login_testing.h"
#include "internal/core/return_to.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

class LoginPasswordTest : public SignInTest {
 protected:
  Result<LoginStep> Password(const std::string& email, const std::string& password, const std::string& slug = "",
                             const std::string& return_to = "") {
    return svc_->LoginPassword(Browser(), kIP, kUA,
                               {.Email = email, .Password = password, .Slug = slug, .ReturnTo = return_to});
  }
};

TEST_F(LoginPasswordTest, OneEmailInTwoOrganisationsAsksForTheChoiceByName) {
  const std::string in_alpha = MakeLocalUser(alpha_.ID, "ada@example.test", "correct horse battery");
  const std::string in_zulu = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");

  LoginStep step = Must(Password("ada@example.test", "correct horse battery"));
  EXPECT_EQ(step.Step, "choose_org");
  // "Alpha Works" (slug zulu) sorts before "Beta Labs" (slug alpha).
  EXPECT_THAT(step.Orgs, ElementsAre(OrgChoice{"zulu", "Alpha Works"}, OrgChoice{"alpha", "Beta Labs"}));
  EXPECT_TRUE(step.SessionToken.empty());
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Candidates,
            (std::vector<ceremonyCandidate>{{zulu_.ID, in_zulu}, {alpha_.ID, in_alpha}}));

  // An organisation that is not among the candidates, and one that does
  // not exist, are both 404; the choice is still open afterwards.
  EXPECT_EQ(ErrorOf(svc_->LoginChooseOrg(Browser(), "gamma", kIP, kUA)).Code, "not_found");
  EXPECT_EQ(ErrorOf(svc_->LoginChooseOrg(Browser(), "nowhere", kIP, kUA)).Code, "not_found");
  step = Must(svc_->LoginChooseOrg(Browser(), "alpha", kIP, kUA));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.OrgSlug, "alpha");
  EXPECT_EQ(WebSessionsOf(alpha_.ID, in_alpha).size(), 1u);
  EXPECT_TRUE(WebSessionsOf(zulu_.ID, in_zulu).empty());
  EXPECT_EQ(CeremonyRows(), 0);
  // The finished ceremony is gone, so the choice cannot be made again.
  EXPECT_EQ(ErrorOf(svc_->LoginChooseOrg(Browser(), "zulu", kIP, kUA)).Code, "no_ceremony");
}

TEST_F(LoginPasswordTest, OrganisationsOfOneNameAreOfferedByID) {
  // zulu was created first, so its id is the smaller one; its account is
  // made last, so that neither creation order decides the tie.
  ASSERT_LT(zulu_.ID, alpha_.ID);
  Exec("UPDATE orgs SET name = 'Same Name' WHERE id IN (?1, ?2)", {zulu_.ID, alpha_.ID});
  const std::string in_alpha = MakeLocalUser(alpha_.ID, "ada@example.test", "correct horse battery");
  const std::string in_zulu = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");

  const LoginStep step = Must(Password("ada@example.test", "correct horse battery"));
  EXPECT_THAT(step.Orgs, ElementsAre(OrgChoice{"zulu", "Same Name"}, OrgChoice{"alpha", "Same Name"}));
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Candidates,
            (std::vector<ceremonyCandidate>{{zulu_.ID, in_zulu}, {alpha_.ID, in_alpha}}));
}

TEST_F(LoginPasswordTest, ASlugSkipsTheOtherOrganisationAndADifferentPasswordIsNoMatch) {
  MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  const std::string in_alpha = MakeLocalUser(alpha_.ID, "ada@example.test", "correct horse battery");
  const std::string other = MakeLocalUser(gamma_.ID, "bob@example.test", "gamma password 1");
  MakeLocalUser(zulu_.ID, "bob@example.test", "zulu password 22");

  std::int64_t before = PasswordChecks();
  LoginStep step = Must(Password("ada@example.test", "correct horse battery", "alpha"));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.OrgSlug, "alpha");
  EXPECT_EQ(PasswordChecks() - before, 1);
  EXPECT_EQ(WebSessionsOf(alpha_.ID, in_alpha).size(), 1u);

  // Both accounts of bob are checked; only gamma's matches, so no choice.
  before = PasswordChecks();
  step = Must(Password("bob@example.test", "gamma password 1"));
  EXPECT_EQ(PasswordChecks() - before, 2);
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.OrgSlug, "gamma");
  EXPECT_EQ(WebSessionsOf(gamma_.ID, other).size(), 1u);
}

TEST_F(LoginPasswordTest, ARightPasswordOfASuspendedAccountOrOrganisationIsRefusedUncounted) {
  struct Case {
    std::string slug, user_status, org_status, code;
  };
  for (const Case& c : {Case{"sus-user", "suspended", "active", "account_suspended"},
                        Case{"sus-org", "active", "suspended", "org_suspended"}}) {
    SCOPED_TRACE(c.code);
    const std::string org = MakeOrg(c.slug).ID;
    const std::string email = c.code + "@example.test";
    const std::string user = MakeLocalUser(org, email, "correct horse battery");
    SetUserStatus(org, user, c.user_status);
    Exec("UPDATE orgs SET status = ?1 WHERE id = ?2", {c.org_status, org});
    const Error e = ErrorOf(Password(email, "correct horse battery"));
    EXPECT_EQ(e.Status, 403);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(ServiceLimiters().loginAddrLimiter.keys(), 0u);
    EXPECT_EQ(ServiceLimiters().loginAddrEmailLimiter.keys(), 0u);
    EXPECT_EQ(ServiceLimiters().loginEmailLimiter.keys(), 0u);
    EXPECT_TRUE(WebSessionsOf(org, user).empty());
  }
}

TEST_F(LoginPasswordTest, TheSixthWrongPasswordIsRefusedBeforeAnyReadUntilTheOldestLeavesTheWindow) {
  MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ErrorOf(Password("ada@example.test", "wrong password " + std::to_string(i))).Code,
              "invalid_credentials");
    limit_clock_->Advance(std::chrono::seconds(10));
  }
  const std::int64_t checks = PasswordChecks();
  const auto statements = StatementsOf([&] {
    const Error e = ErrorOf(Password("ada@example.test", "correct horse battery"));
    EXPECT_EQ(e, (Error{429, "rate_limited", "too many attempts", ""}));
  });
  EXPECT_THAT(statements, ::testing::IsEmpty());
  EXPECT_EQ(PasswordChecks(), checks);
  // The first failure was 50 s ago; at 300 s after it the window has room.
  limit_clock_->Advance(std::chrono::seconds(250));
  EXPECT_EQ(Must(Password("ada@example.test", "correct horse battery")).Step, "done");
}

TEST_F(LoginPasswordTest, WhatFollowsThePasswordDependsOnTheFactorsAndTheSetting) {
  struct Case {
    std::string name;
    bool totp, passkey, required;
    std::string step;
    std::vector<std::string> methods;
  };
  for (const Case& c : {Case{"none", false, false, false, "done", {}},
                        Case{"required", false, false, true, "enroll", {}},
                        Case{"totp", true, false, true, "second_factor", {"totp"}},
                        Case{"both", true, true, false, "second_factor", {"totp", "passkey"}}}) {
    SCOPED_TRACE(c.name);
    const std::string org = MakeOrg("factors-" + c.name).ID;
    const std::string email = c.name + "@factors.test";
    const std::string user = MakeLocalUser(org, email, "correct horse battery");
    if (c.totp) EnableTOTPFor(org, user);
    if (c.passkey) {
      Exec("INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at) "
           "VALUES ('pk-' || ?2, ?1, ?2, 'key', randomblob(16), '{}', 1)",
           {org, user});
    }
    if (c.required) RequireSecondFactor(org);
    const LoginStep step = Must(Password(email, "correct horse battery"));
    EXPECT_EQ(step.Step, c.step);
    EXPECT_EQ(step.Methods, c.methods);
    EXPECT_EQ(step.SessionToken.empty(), c.step != "done");
    if (c.step != "done") {
      EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Stage, c.step);
    }
  }
}

TEST_F(LoginPasswordTest, UnsafeReturnPathsAreDroppedAndEmailsNormalised) {
  MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  struct Case {
    std::string return_to, redirect;
  };
  for (const Case& c : {Case{"//evil.example", "/o/zulu/"}, Case{"/\\x", "/o/zulu/"},
                        Case{"/o/zulu/devices?x=1", "/o/zulu/devices?x=1"}, Case{"", "/o/zulu/"}}) {
    SCOPED_TRACE(c.return_to);
    EXPECT_EQ(Must(Password("  Ada@Example.TEST \t", "correct horse battery", "", c.return_to)).RedirectURL,
              c.redirect);
  }
}

TEST(SafeReturnToTest, KeepsOnlyPathsOfThisServer) {
  for (const std::string bad : {"", "evil.example", "//evil.example", "/\\evil.example", "/a\r\nSet-Cookie: x",
                                "/a\n", "https://evil.example/", "/\t/evil.example", "/a\x7f", "/a\x01"}) {
    EXPECT_EQ(SafeReturnTo(bad), "") << bad;
  }
  for (const std::string good : {"/", "/o/acme/", "/a//b", "/a\\b"}) EXPECT_EQ(SafeReturnTo(good), good);
}

TEST_F(LoginPasswordTest, EveryWrongCaseCostsExactlyOnePasswordCheck) {
  MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  struct Case {
    std::string name, email, slug;
  };
  for (const Case& c : {Case{"unknown e-mail", "nobody@example.test", ""},
                        Case{"known only in another organisation", "ada@example.test", "alpha"},
                        Case{"one account", "ada@example.test", ""}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = PasswordChecks();
    const Error e = ErrorOf(Password(c.email, "wrong password", c.slug));
    EXPECT_EQ(e, (Error{401, "invalid_credentials", "wrong e-mail or password", ""}));
    EXPECT_EQ(PasswordChecks() - before, 1);
  }
}

TEST_F(LoginPasswordTest, WithoutABrowserNothingRuns) {
  const std::int64_t before = PasswordChecks();
  const auto statements = StatementsOf([&] {
    EXPECT_EQ(ErrorOf(svc_->LoginPassword(ctx_, kIP, kUA, {.Email = "a@b.test", .Password = "x"})).Code,
              "no_browser");
  });
  EXPECT_THAT(statements, ::testing::IsEmpty());
  EXPECT_EQ(PasswordChecks(), before);
}

TEST_F(LoginPasswordTest, TheChoiceIsOnlyMadeInItsStage) {
  const std::string user = MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  EnableTOTPFor(zulu_.ID, user);
  EXPECT_EQ(Must(Password("ada@example.test", "correct horse battery")).Step, "second_factor");
  EXPECT_EQ(ErrorOf(svc_->LoginChooseOrg(Browser(), "zulu", kIP, kUA)),
            (Error{403, "wrong_stage", "no organization to choose", ""}));
}

TEST_F(LoginPasswordTest, SignInOptionsOfAnOrganisationAndTheInstance) {
  EXPECT_EQ(Must(svc_->SingleOrg(ctx_)), "");  // three active organisations
  OrgLoginMethods none = Must(svc_->LoginMethods(ctx_, gamma_.ID));
  EXPECT_FALSE(none.Local);
  EXPECT_FALSE(none.Passkeys);
  InsertIdp(gamma_.ID, "idp-b", true);
  InsertIdp(gamma_.ID, "idp-off", false);
  InsertIdp(gamma_.ID, "idp-a", true);
  Exec("UPDATE idps SET passkeys = 1 WHERE id = 'idp-a'");
  const OrgLoginMethods idps = Must(svc_->LoginMethods(ctx_, gamma_.ID));
  ASSERT_EQ(idps.Idps.size(), 2u);
  EXPECT_EQ(idps.Idps[0].ID, "idp-a");
  EXPECT_EQ(idps.Idps[1].ID, "idp-b");
  EXPECT_FALSE(idps.Local);
  EXPECT_TRUE(idps.Passkeys);

  MakeLocalUser(zulu_.ID, "ada@example.test", "unused password");
  EXPECT_TRUE(Must(svc_->LoginMethods(ctx_, zulu_.ID)).Local);
  EXPECT_TRUE(Must(svc_->LoginMethods(ctx_, zulu_.ID)).Passkeys);
  const relyingParty rp = Must(svc_->webauthn());
  EXPECT_EQ(rp.ID, "access.example.test");
  EXPECT_EQ(rp.DisplayName, "Kestramar");
  EXPECT_EQ(rp.Origins, std::vector<std::string>{"https://access.example.test"});
  SetPublicURL("not a url");
  EXPECT_FALSE(svc_->PasskeysAvailable());
  EXPECT_FALSE(Must(svc_->LoginMethods(ctx_, zulu_.ID)).Passkeys);

  Exec("UPDATE orgs SET status = 'suspended' WHERE id IN (?1, ?2)", {alpha_.ID, gamma_.ID});
  EXPECT_EQ(Must(svc_->SingleOrg(ctx_)), "zulu");
}

}  // namespace
}  // namespace kestramar::core::testing
