// Local invitations: the lookup every invitation link starts with, and the
// acceptance that creates a password account and signs it in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/local_invitations.h"
#include "internal/core/login_testing.h"
#include "internal/core/org_admin.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

// 12 CJK characters: 36 bytes.
const std::string kCJK12 = "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81"
                           "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81";

class LocalInvitationTest : public SignInTest {
 protected:
  // A local invitation of `org` by its owner; the token of its link.
  std::string Invite(const std::string& org, const std::string& email, bool local = true,
                     const std::string& role = "admin") {
    const CreatedInvitation made = Must(svc_->CreateInvitation(ctx_, Owner(org), org, email, 0, role, local));
    invitation_ = made.Invitation.ID;
    return made.URL.substr(made.URL.find("/invite/") + 8);
  }
  Result<LoginStep> Accept(const std::string& token, const std::string& password = "correct horse battery",
                           const std::string& name = "  Ada Lovelace ") {
    return svc_->AcceptLocalInvitation(Browser(), token, name, password, kIP, kUA);
  }
  std::string InvitationState() {
    return db::testing::Rows(db_->Writer(),
                             "SELECT coalesce(used_at, ''), coalesce(used_by_user_id, '') FROM invitations WHERE id = ?1",
                             {invitation_})[0];
  }
  std::string invitation_;
};

TEST_F(LocalInvitationTest, AcceptingCreatesTheAccountSignsItInAndUsesTheInvitation) {
  const std::string token = Invite(zulu_.ID, "ada@example.test");
  // The address as an administrator might have stored it.
  Exec("UPDATE invitations SET email = 'Ada@Example.TEST ' WHERE id = ?1", {invitation_});
  const std::string long_name = std::string(199, 'n') + "\xC3\xA9";  // 201 bytes, "é" across byte 200
  const LoginStep step = Must(Accept(token, kCJK12, long_name));
  EXPECT_EQ(step.Step, "done");
  EXPECT_EQ(step.RedirectURL, "/o/zulu/");

  const auto users = db::testing::Rows(db_->Writer(),
                                       "SELECT id, email, name, status, org_role, org_role_source, idp_id IS NULL, "
                                       "issuer, subject = id FROM users WHERE org_id = ?1 AND email = ?2",
                                       {zulu_.ID, "ada@example.test"});
  ASSERT_EQ(users.size(), 1u);
  const std::string id = users[0].substr(0, users[0].find('|'));
  EXPECT_EQ(users[0], id + "|ada@example.test|" + std::string(199, 'n') + "|active|admin|local|1||1");
  EXPECT_EQ(InvitationState(), std::to_string(now_ms_.load()) + "|" + id);
  EXPECT_EQ(WebSessionsOf(zulu_.ID, id).size(), 1u);
  EXPECT_THAT(AuditRows(zulu_.ID, "user.create"),
              ElementsAre("user.create|user|" + id + "|user|" + id +
                          "|{\"local\":true,\"role\":\"admin\",\"source\":\"invitation\"}"));
  EXPECT_THAT(AuditRows(zulu_.ID, "invitation.accept"),
              ElementsAre("invitation.accept|user|" + id + "|invitation|" + invitation_ +
                          "|{\"invited_email\":\"Ada@Example.TEST \",\"login_email\":\"ada@example.test\","
                          "\"role\":\"admin\"}"));
  // The new password works; the invitation does not work twice.
  EXPECT_EQ(Must(svc_->LoginPassword(Browser(), kIP, kUA, {.Email = "ada@example.test", .Password = kCJK12})).Step,
            "done");
  EXPECT_EQ(ErrorOf(Accept(token)), (Error{404, "not_found", "invitation not found", ""}));
}

TEST_F(LocalInvitationTest, ATakenEmailKeepsTheInvitationPending) {
  MakeLocalUser(zulu_.ID, "ada@example.test", "correct horse battery");
  const std::string token = Invite(zulu_.ID, "ada@example.test");
  EXPECT_EQ(ErrorOf(Accept(token)),
            (Error{409, "email_taken", "a local account with this e-mail exists already", ""}));
  EXPECT_EQ(InvitationState(), "|");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE org_id = ?1 AND email = 'ada@example.test'", {zulu_.ID}), 1);
  EXPECT_THAT(AuditActions(zulu_.ID), ::testing::Not(::testing::Contains("invitation.accept")));
}

TEST_F(LocalInvitationTest, PasswordsAreCountedInCharactersNotBytes) {
  const std::string token = Invite(zulu_.ID, "ada@example.test");
  const std::string cjk11 = kCJK12.substr(3);  // 33 bytes
  for (const std::string& weak : {std::string(11, 'x'), cjk11}) {
    EXPECT_EQ(ErrorOf(Accept(token, weak)),
              (Error{400, "weak_password", "the password needs at least 12 characters", "password"}));
  }
  EXPECT_EQ(InvitationState(), "|");
  EXPECT_EQ(Must(Accept(token, std::string(12, 'x'))).Step, "done");
}

TEST_F(LocalInvitationTest, TheRefusalsBeforeAnythingIsWritten) {
  EXPECT_EQ(ErrorOf(Accept(Invite(zulu_.ID, "ada@example.test", false))),
            (Error{400, "not_local", "this invitation signs in at an identity provider", ""}));
  const std::string token = Invite(zulu_.ID, "bob@example.test");
  EXPECT_EQ(ErrorOf(svc_->AcceptLocalInvitation(ctx_, token, "Bob", "correct horse battery", kIP, kUA)).Code,
            "no_browser");
  Exec("UPDATE invitations SET email = ' ' WHERE id = ?1", {invitation_});
  EXPECT_EQ(ErrorOf(Accept(token)).Code, "invalid_email");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE org_id = ?1", {zulu_.ID}), 0);
}

TEST_F(LocalInvitationTest, AnOrganisationRequiringASecondFactorGoesOnToEnrolment) {
  RequireSecondFactor(zulu_.ID);
  const LoginStep step = Must(Accept(Invite(zulu_.ID, "ada@example.test")));
  EXPECT_EQ(step.Step, "enroll");
  EXPECT_TRUE(step.SessionToken.empty());
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, CeremonyOf())).Stage, "enroll");
}

TEST_F(LocalInvitationTest, EveryUnusableInvitationIsTheSameNotFound) {
  struct Case {
    std::string name, sql;  // run on the invitation (?1) once it is made
    bool damage_token = false;
  };
  for (const Case& c : {Case{"used", "UPDATE invitations SET used_at = 1 WHERE id = ?1"},
                        Case{"revoked", "UPDATE invitations SET revoked_at = 1 WHERE id = ?1"},
                        Case{"expired", "UPDATE invitations SET expires_at = " + std::to_string(now_ms_ - 1) +
                                            " WHERE id = ?1"},
                        Case{"organisation suspended",
                             "UPDATE orgs SET status = 'suspended' WHERE id = (SELECT org_id FROM invitations "
                             "WHERE id = ?1)"},
                        Case{"wrong secret", "", true},
                        Case{"unknown", "DELETE FROM invitations WHERE id = ?1"}}) {
    SCOPED_TRACE(c.name);
    const std::string org = MakeOrg("inv-" + std::to_string(++seq_)).ID;
    std::string token = Invite(org, "ada@example.test");
    if (!c.sql.empty()) Exec(c.sql, {invitation_});
    if (c.damage_token) token = token.substr(0, token.size() - 4) + "aaaa";
    EXPECT_EQ(ErrorOf(svc_->lookupInvitation(ctx_, token)), (Error{404, "not_found", "invitation not found", ""}));
  }
  EXPECT_EQ(ErrorOf(svc_->lookupInvitation(ctx_, "kmr_inv_malformed")), (Error{404, "not_found", "invitation not found", ""}));
  // A usable one shows the organisation's enabled providers.
  InsertIdp(gamma_.ID, "idp-on", true);
  InsertIdp(gamma_.ID, "idp-off", false);
  const InvitationView view = Must(svc_->lookupInvitation(ctx_, Invite(gamma_.ID, "bob@example.test", false)));
  EXPECT_EQ(view.Org.ID, gamma_.ID);
  ASSERT_EQ(view.Idps.size(), 1u);
  EXPECT_EQ(view.Idps[0].ID, "idp-on");
  EXPECT_FALSE(view.NeedsIdp);
}

}  // namespace
}  // namespace kestramar::core::testing
