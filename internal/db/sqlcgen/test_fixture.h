/*
 * Gives each test its own database file, opened in SetUp and closed in TearDown, with helpers that
 * fill in fixed values for columns a test does not care about. Statements go through short-lived
 * Queries values over db_, so nothing here works before SetUp has succeeded. MakeOrg usually comes
 * first, as its id is what MakeUser and MakeIdp take. These helpers report an error without
 * stopping the test and return the id either way.
 */
#pragma once
// A migrated database in a temporary directory with a Queries value over its
// writer, and short ways to make the rows most statements hang off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/db.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/test_util.h"

namespace kestramar::sqlcgen::testing {

// Fails the test with the failure's text unless `r` holds a value.
#define KM_ASSERT_OK(r) ASSERT_TRUE(r) << (r).error().message()
// Lets the test go on after a failure, and so also works in functions that return a value.
#define KM_EXPECT_OK(r) EXPECT_TRUE(r) << (r).error().message()

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::OpenFile(ctx_, dir_.File("kestramar.db"));
    // On failure db_ stays null, which TearDown allows for, since it runs even then.
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (auto closed = db_ ? db_->Close() : base::Ok(); !closed) ADD_FAILURE() << closed.error().message();
  }

  Queries Q() { return Queries(db_->Writer()); }
  // Sees what Q() has committed; writes belong on Q().
  Queries R() { return Queries(db_->Reader()); }
  db::DBTX& W() { return db_->Writer(); }

  // An active organisation with slug `slug`; its id is "org-" + slug.
  std::string MakeOrg(const std::string& slug, const std::string& name = "") {
    std::string id = "org-" + slug;
    auto st = Q().CreateOrg(ctx_, {.ID = id, .Name = name.empty() ? slug : name, .Slug = slug, .CreatedAt = 1,
                                   .UpdatedAt = 1});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  // A local, active user of `org` with role "user".
  std::string MakeUser(const std::string& org, const std::string& id, const std::string& email,
                       const std::string& status = "active") {
    auto st = Q().CreateUser(ctx_, {.ID = id, .OrgID = org, .IdpID = std::nullopt, .Issuer = "", .Subject = id,
                                    .Email = email, .Name = id, .Status = status, .IdpValues = "[]",
                                    .OrgRole = "user", .OrgRoleSource = "local", .ScimExternalID = std::nullopt,
                                    .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  // The issuer is built from the id, so two providers never share one unless their ids match.
  std::string MakeIdp(const std::string& org, const std::string& id, std::int64_t enabled = 1,
                      std::optional<std::string> invitation = std::nullopt) {
    auto st = Q().CreateIdp(ctx_, {.ID = id, .OrgID = org, .Name = id, .Preset = "generic",
                                   .Issuer = "https://" + id + ".example", .ClientID = "c",
                                   .ClientSecretEnc = std::nullopt, .Scopes = "[\"openid\"]", .RolesClaimPath = "",
                                   .RolesClaimFormat = "string_array", .Enabled = enabled,
                                   .BootstrapInvitationID = invitation, .CreatedAt = 1, .UpdatedAt = 1,
                                   .Passkeys = 0, .PasskeyMaxAgeS = 3600});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }

  std::string Scalar(std::string_view sql, std::vector<db::Value> args = {}) {
    return db::testing::Scalar(W(), sql, std::move(args));
  }
  void Exec(std::string_view sql, std::vector<db::Value> args = {}) { db::testing::MustExec(W(), sql, std::move(args)); }

  base::Context ctx_ = base::Context::Background();
  // Declared before db_ and so destroyed after it: the directory outlives the open database.
  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace kestramar::sqlcgen::testing
