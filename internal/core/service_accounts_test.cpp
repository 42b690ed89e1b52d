/*
 * Exercises creating, rotating and deleting service accounts through the service, checking
 * returned accounts, stored rows, exact errors and audit rows. The clock is the fixture's own, so
 * expiries are set relative to it and time moves only when a test advances it. Accounts that
 * merely serve as a starting point are made by an owner, who may grant all four roles used here.
 * Refused calls are also checked for leaving the stored data as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/core/access_tokens.h"
#include "internal/core/expiry.h"
#include "internal/core/testing.h"
#include "internal/secrets/tokens.h"
#include "platform/base/rfc3339.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;

// The first two share status and code and differ only in the message, which shows whether the
// creation check or the guard on existing accounts refused.
const Error kCannotCreate{403, "role_not_assignable", "you cannot create a service account with this role", ""};
const Error kCannotManage{403, "role_not_assignable", "you cannot manage a service account with this role", ""};
const Error kNoAccount{404, "not_found", "service account not found", ""};

class ServiceAccountsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    // Drops what the setup recorded, so the later checks for an empty list cover only the calls
    // under test.
    events_.Clear();
  }
  base::TimePoint Now() const { return base::FromUnixMillis(now_ms_.load()); }
  // The 24 hours matter to the role test below, which uses them to tell an untouched expiry from a
  // rotated one.
  IssuedServiceAccount Create(const std::string& name, const std::string& role = "user") {
    return Must(svc_->CreateServiceAccount(ctx_, Owner(org_), name, role, Now() + 24h));
  }
  std::int64_t Accounts() { return Count("SELECT count(*) FROM service_accounts"); }

  std::string org_;
};

TEST_F(ServiceAccountsTest, CreateIssuesATokenNamedByTheAccount) {
  const auto expiry = Now() + 90 * 24h;
  // The spaces around the name are deliberate: the row and the audit entry must both hold
  // "deploy".
  const auto issued = Must(svc_->CreateServiceAccount(ctx_, Admin(org_), " deploy ", "auditor", expiry));

  const auto token = Must(secrets::ParseToken(issued.Token, "sa"));
  const auto& a = issued.Account;
  EXPECT_EQ(a.ID, token.id);
  EXPECT_EQ(a.OrgID, org_);
  EXPECT_EQ(a.Name, "deploy");
  EXPECT_EQ(a.OrgRole, "auditor");
  EXPECT_EQ(a.ExpiresAt, base::UnixMillis(expiry));
  EXPECT_EQ(a.CreatedAt, now_ms_.load());
  ASSERT_TRUE(a.TokenHash);
  // Ties the returned text to the stored row: the secret parsed from the token must verify against
  // the saved hash.
  EXPECT_TRUE(secrets::VerifySecret(token.secret, *a.TokenHash));
  // The audit details come out with their keys in alphabetical order, although the service passes
  // name, role and then expires_at.
  EXPECT_EQ(AuditRows(org_, "service_account."),
            std::vector<std::string>{"service_account.create|user|admin-1|service_account|" + a.ID +
                                     "|{\"expires_at\":\"" + base::FormatRfc3339(expiry) +
                                     "\",\"name\":\"deploy\",\"role\":\"auditor\"}"});
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(ServiceAccountsTest, CreateChecksNameRoleGrantAndExpiryInThatOrder) {
  // Several cases break more than one rule, so the expected error proves the order. The first has
  // a blank name, a role that is invalid because of its capital, a caller who may grant nothing
  // and an expiry that is not in the future, yet only the name is reported.
  const struct {
    const char* name;
    authn::Principal caller;
    const char* account_name;
    const char* role;
    base::TimePoint expiry;
    Error want;
  } cases[] = {
      {"blank name first", Auditor(org_), "  ", "Owner", Now(), {400, "invalid_name", "name is required", "name"}},
      {"role compared exactly", Owner(org_), "a", "Admin", Now(), {400, "invalid_role", "invalid role", "orgRole"}},
      {"unknown role", Owner(org_), "a", "superuser", Now() + 1h, {400, "invalid_role", "invalid role", "orgRole"}},
      {"grant before expiry", Admin(org_), "a", "owner", Now(), kCannotCreate},
      {"expiry", Admin(org_), "a", "admin", Now() + kMaxExpiryAhead + 1s,
       {400, "invalid_expiry", "expiry must be within one year", "expiresAt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(svc_->CreateServiceAccount(ctx_, c.caller, c.account_name, c.role, c.expiry)), c.want);
  }
  // Every case was refused before the write, so neither an account nor an audit row may exist.
  EXPECT_EQ(Accounts(), 0);
  EXPECT_TRUE(AuditRows(org_, "service_account.").empty());
}

TEST_F(ServiceAccountsTest, NamesAreUniqueExactlyAfterTrimming) {
  Create("deploy");
  // Trims to "deploy" and so clashes, while "Deploy" below differs in case and is accepted.
  EXPECT_EQ(ErrorOf(svc_->CreateServiceAccount(ctx_, Owner(org_), "  deploy", "user", Now() + 1h)),
            (Error{409, "name_taken", "a service account with this name exists", ""}));
  Create("Deploy");
  // Another organisation has names of its own.
  Must(svc_->CreateServiceAccount(ctx_, Owner(MakeOrg("other").ID), "deploy", "user", Now() + 1h));
  // "deploy" and "Deploy" here plus "deploy" in the other organisation; the refused one is not
  // counted.
  EXPECT_EQ(Accounts(), 3);
}

// Who may create, rotate and delete an account of each role. The manage
// check reads the stored role, so accounts are made by an owner first.
TEST_F(ServiceAccountsTest, RoleGrantRuleForEveryCallerAndRole) {
  const std::vector<std::string> roles = {"user", "auditor", "admin", "owner"};
  const struct {
    const char* name;
    authn::Principal caller;
    std::set<std::string> allowed;
  } cases[] = {
      {"owner", Owner(org_), {"user", "auditor", "admin", "owner"}},
      {"admin", Admin(org_), {"user", "auditor", "admin"}},
      {"support", Support(org_), {"user", "auditor", "admin", "owner"}},
      {"auditor", Auditor(org_), {}},
      {"user", User(org_), {}},
      {"admin service account", ServiceAccount(org_, "admin"), {"user", "auditor", "admin"}},
  };
  // Numbers the 6 callers times 4 roles, acct-1 to acct-24. A repeated name would fail with
  // name_taken and hide the result of the role check.
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& role : roles) {
      SCOPED_TRACE(std::string(c.name) + " on " + role);
      const bool allowed = c.allowed.contains(role);
      const std::string name = "acct-" + std::to_string(++n);

      auto created = svc_->CreateServiceAccount(ctx_, c.caller, name, role, Now() + 1h);
      if (allowed) EXPECT_TRUE(created) << created.error().message();
      else EXPECT_EQ(ErrorOf(created), kCannotCreate);

      // The creation above may have been refused, so rotation and deletion get an account made by
      // the owner. The suffix keeps its name apart from the one just tried.
      const auto id = Create(name + "-seeded", role).Account.ID;
      auto rotated = svc_->RotateServiceAccount(ctx_, c.caller, id, Now() + 2h);
      // Runs after the rotation because an allowed delete removes the row that the rotation needs.
      auto deleted = svc_->DeleteServiceAccount(ctx_, c.caller, id);
      if (allowed) {
        EXPECT_TRUE(rotated) << rotated.error().message();
        EXPECT_TRUE(deleted) << deleted.error().message();
      } else {
        EXPECT_EQ(ErrorOf(rotated), kCannotManage);
        EXPECT_EQ(ErrorOf(deleted), kCannotManage);
        // The expiry is still the 24 hours from Create and not the 2 hours asked for, so the
        // refused rotation wrote nothing.
        EXPECT_EQ(Count("SELECT expires_at FROM service_accounts WHERE id = ?1", {id}),
                  base::UnixMillis(Now() + 24h));
      }
    }
  }
}

TEST_F(ServiceAccountsTest, RotateKeepsTheAccountAndReplacesTheSecret) {
  const auto first = Create("deploy", "admin");
  const auto old_token = Must(secrets::ParseToken(first.Token, "sa"));
  // Gives the account a last use, so the check below can show that rotation leaves it alone.
  Exec("UPDATE service_accounts SET last_used_at = 42 WHERE id = ?1", {first.Account.ID});
  // One minute forward, so a creation time rewritten by the rotation would show.
  now_ms_ += 60'000;

  const auto expiry = Now() + 200 * 24h;
  const auto rotated = Must(svc_->RotateServiceAccount(ctx_, Admin(org_), first.Account.ID, expiry));
  const auto new_token = Must(secrets::ParseToken(rotated.Token, "sa"));
  // The id stays and only the secret changes, so the account is found by the same id after a
  // rotation.
  EXPECT_EQ(new_token.id, old_token.id);
  EXPECT_NE(new_token.secret, old_token.secret);

  const auto& a = rotated.Account;
  ASSERT_TRUE(a.TokenHash);
  EXPECT_TRUE(secrets::VerifySecret(new_token.secret, *a.TokenHash));
  // The old secret stops verifying at once, although its own expiry of 24 hours has not passed.
  EXPECT_FALSE(secrets::VerifySecret(old_token.secret, *a.TokenHash));
  EXPECT_EQ(a.ExpiresAt, base::UnixMillis(expiry));
  EXPECT_EQ(a.ID, first.Account.ID);
  EXPECT_EQ(a.Name, "deploy");
  EXPECT_EQ(a.OrgRole, "admin");
  EXPECT_EQ(a.CreatedAt, first.Account.CreatedAt);
  EXPECT_EQ(a.LastUsedAt, 42);
  EXPECT_EQ(AuditRows(org_, "service_account.rotate"),
            std::vector<std::string>{"service_account.rotate|user|admin-1|service_account|" + a.ID +
                                     "|{\"expires_at\":\"" + base::FormatRfc3339(expiry) + "\"}"});
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(ServiceAccountsTest, RotateJudgesTheExpiryBeforeLookingForTheAccount) {
  const std::string unknown = "0190b5a8-0000-7000-8000-00000000beef";
  // An expiry equal to the current time does not count as future. The same unknown id with a valid
  // expiry gets as far as the lookup and fails there instead.
  EXPECT_EQ(ErrorOf(svc_->RotateServiceAccount(ctx_, Owner(org_), unknown, Now())),
            (Error{400, "invalid_expiry", "expiry must be in the future", "expiresAt"}));
  EXPECT_EQ(ErrorOf(svc_->RotateServiceAccount(ctx_, Owner(org_), unknown, Now() + 1h)), kNoAccount);

  const auto foreign = Must(svc_->CreateServiceAccount(ctx_, Owner(MakeOrg("other").ID), "x", "user", Now() + 1h));
  // An owner could manage this role at home, so the refusal comes from the organisation alone, and
  // it reads the same as for an unknown id.
  EXPECT_EQ(ErrorOf(svc_->RotateServiceAccount(ctx_, Owner(org_), foreign.Account.ID, Now() + 1h)), kNoAccount);
  EXPECT_EQ(ErrorOf(svc_->DeleteServiceAccount(ctx_, Owner(org_), foreign.Account.ID)), kNoAccount);
  // Counts by id across organisations to show that the foreign account outlived the refused
  // delete.
  EXPECT_EQ(Count("SELECT count(*) FROM service_accounts WHERE id = ?1", {foreign.Account.ID}), 1);
}

TEST_F(ServiceAccountsTest, DeleteRemovesTheAccountAndAuditsIt) {
  const auto id = Create("deploy").Account.ID;
  Must(svc_->DeleteServiceAccount(ctx_, Admin(org_), id));
  EXPECT_EQ(Accounts(), 0);
  // The second delete finds no row and fails, unlike disabling SCIM, which succeeds when nothing
  // is enabled. The single audit row expected next shows that the failed call recorded nothing.
  EXPECT_EQ(ErrorOf(svc_->DeleteServiceAccount(ctx_, Admin(org_), id)), kNoAccount);
  EXPECT_EQ(AuditRows(org_, "service_account.delete"),
            std::vector<std::string>{"service_account.delete|user|admin-1|service_account|" + id + "|{}"});
}

}  // namespace
}  // namespace kestramar::core
