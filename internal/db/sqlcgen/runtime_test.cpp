// What every statement has in common: the four shapes and their results,
// the no-row failure, binding of optional, byte and untyped values, database
// failures passed through unchanged, and statements inside a transaction.

#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/runtime.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/db/sqlcgen/test_fixture.h"
#include "internal/db/sqlcgen/users.h"

namespace kestramar::sqlcgen {
namespace {

using ::testing::HasSubstr;
using testing::QueryTest;

// Runs the generated statements against the fixture's database, Q() for changes and R() for reads,
// and checks what the caller gets back. Where a read cannot show how a value was stored, Scalar
// asks the database directly. Expected failures are judged by their error kind or their text, so a
// statement that fails for another reason does not pass. The last test needs no database: it feeds
// a hand-made row straight to the column check and the Read overloads of runtime.h.
class RuntimeTest : public QueryTest {};

// With nothing stored, a list succeeds empty, a count succeeds with 0 and a delete succeeds with 0
// rows. A single-row read is the one shape that fails.
TEST_F(RuntimeTest, ShapesOverNothing) {
  auto orgs = R().ListOrgs(ctx_);
  KM_ASSERT_OK(orgs);
  EXPECT_TRUE(orgs->empty());

  // There is no empty record to hand back, so a missing row is an error. Callers recognise it with
  // Is(db::kNoRows) rather than by its text.
  auto org = R().GetOrg(ctx_, "missing");
  ASSERT_FALSE(org);
  EXPECT_TRUE(org.error().Is(db::kNoRows)) << org.error().message();

  auto count = R().CountSuperadmins(ctx_);
  KM_ASSERT_OK(count);
  EXPECT_EQ(*count, 0);

  // The second round shows that repeating a delete that matches nothing is no failure either.
  for (int i = 0; i < 2; ++i) {
    auto n = Q().DeleteOrg(ctx_, "missing");
    KM_ASSERT_OK(n);
    EXPECT_EQ(*n, 0);
  }
}

TEST_F(RuntimeTest, RowsCountsMatchesAndACompareAndSetAppliesOnce) {
  MakeOrg("acme");
  // The superadmin and the organisation come first: the access refers to both, and the read at the
  // end takes its names from them.
  KM_ASSERT_OK(Q().CreateSuperadmin(ctx_, {.ID = "sa1", .Username = "root", .PasswordHash = "h",
                                           .WebAuthnUserID = std::string(64, 'w'), .CreatedAt = 1, .UpdatedAt = 1}));
  KM_ASSERT_OK(Q().CreateSupportAccess(ctx_, {.ID = "s1", .SuperadminID = "sa1", .OrgID = "org-acme",
                                              .Reason = "ticket", .StartedAt = 10, .ExpiresAt = 20}));
  // The first call closes the access at 15. The second finds it already ended, changes nothing and
  // reports 0 rows, which is a success, so a caller must look at the count to learn whether it
  // won.
  auto first = Q().EndSupportAccess(ctx_, {.EndedAt = 15, .ID = "s1"});
  auto second = Q().EndSupportAccess(ctx_, {.EndedAt = 16, .ID = "s1"});
  KM_ASSERT_OK(first);
  KM_ASSERT_OK(second);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 0);
  auto access = R().GetSupportAccess(ctx_, "s1");
  KM_ASSERT_OK(access);
  // Still 15 and not 16: the later call did not overwrite the first.
  EXPECT_EQ(access->EndedAt, 15);
  EXPECT_EQ(access->SuperadminName, "root");
  EXPECT_EQ(access->OrgSlug, "acme");
}

// Absent bytes store NULL, present empty bytes a zero-length BLOB; both read
// back as present and empty. Bytes keep embedded zero bytes.
TEST_F(RuntimeTest, ByteSequencesTellAbsentFromEmpty) {
  MakeOrg("acme");
  // The length is needed. Built from the literal alone, the string would end at its leading zero
  // byte and be empty.
  const std::string binary("\x00\x01\xff\x00z", 5);
  // The first two cases read back the same, so stored_type is what tells them apart.
  struct Case {
    db::Bytes logo;
    std::string stored_type;
    std::string read;
  } cases[] = {{std::nullopt, "null", ""}, {std::string(), "blob", ""}, {binary, "blob", binary}};
  for (const auto& c : cases) {
    KM_ASSERT_OK(Q().SetOrgLogo(ctx_, {.BrandingLogo = c.logo, .BrandingLogoType = "", .UpdatedAt = 2,
                                       .ID = "org-acme"}));
    EXPECT_EQ(Scalar("SELECT typeof(branding_logo) FROM orgs"), c.stored_type);
    auto org = R().GetOrg(ctx_, "org-acme");
    KM_ASSERT_OK(org);
    // Checked with ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(org->BrandingLogo.has_value());
    EXPECT_EQ(*org->BrandingLogo, c.read);
  }
}

// Unlike byte sequences, optional text keeps the difference on the way back too: NULL reads as
// absent and an empty string as present.
TEST_F(RuntimeTest, OptionalTextTellsAbsentFromEmpty) {
  MakeOrg("acme");
  KM_ASSERT_OK(Q().CreateScimGroup(ctx_, {.ID = "g1", .OrgID = "org-acme", .DisplayName = "a",
                                          .ExternalID = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
  KM_ASSERT_OK(Q().CreateScimGroup(ctx_, {.ID = "g2", .OrgID = "org-acme", .DisplayName = "b",
                                          .ExternalID = std::string(), .CreatedAt = 1, .UpdatedAt = 1}));
  // The inner query fixes the order, g1 before g2. typeof turns the NULL into the word null, which
  // group_concat keeps, while it would skip a bare NULL.
  EXPECT_EQ(Scalar("SELECT group_concat(typeof(external_id), ',') FROM (SELECT external_id FROM scim_groups ORDER BY id)"),
            "null,text");
  auto absent = R().GetScimGroup(ctx_, {.OrgID = "org-acme", .ID = "g1"});
  auto empty = R().GetScimGroup(ctx_, {.OrgID = "org-acme", .ID = "g2"});
  KM_ASSERT_OK(absent);
  KM_ASSERT_OK(empty);
  EXPECT_EQ(absent->ExternalID, std::nullopt);
  EXPECT_EQ(empty->ExternalID, std::optional<std::string>(""));
}

// Untyped filters: absent switches the filter off, a value compares exactly.
TEST_F(RuntimeTest, UntypedFiltersBindAsWhatTheyHold) {
  MakeOrg("acme");
  MakeUser("org-acme", "u1", "a@x.test");
  MakeUser("org-acme", "u2", "b@x.test", "suspended");
  auto all = R().ListUsers(ctx_, {.OrgID = "org-acme", .Status = db::Untyped(), .Q = db::Untyped()});
  auto suspended = R().ListUsers(ctx_, {.OrgID = "org-acme", .Status = std::string("suspended"), .Q = db::Untyped()});
  // An integer is bound as a value, not taken for an absent filter. No user has the status 1, so
  // the list is empty instead of holding both users.
  auto none = R().ListUsers(ctx_, {.OrgID = "org-acme", .Status = std::int64_t{1}, .Q = db::Untyped()});
  KM_ASSERT_OK(all);
  KM_ASSERT_OK(suspended);
  KM_ASSERT_OK(none);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_EQ(suspended->size(), 1u);
  EXPECT_EQ((*suspended)[0].ID, "u2");
  EXPECT_TRUE(none->empty());
}

TEST_F(RuntimeTest, DatabaseFailuresComeBackWithTheirText) {
  MakeOrg("acme");
  // The ID is new and only the slug repeats that of MakeOrg, so the failure comes from the slug.
  auto dup = Q().CreateOrg(ctx_, {.ID = "other", .Name = "x", .Slug = "acme", .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE constraint failed"));

  auto fk = Q().CreateSupportAccess(ctx_, {.ID = "s1", .SuperadminID = "nobody", .OrgID = "org-acme",
                                           .Reason = "r", .StartedAt = 1, .ExpiresAt = 2});
  ASSERT_FALSE(fk);
  EXPECT_THAT(fk.error().message(), HasSubstr("FOREIGN KEY constraint failed"));

  auto check = Q().CreateOrg(ctx_, {.ID = "o2", .Name = "x", .Slug = "A", .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().message(), HasSubstr("CHECK constraint failed"));

  // The event makes the organisation undeletable: a trigger stops the delete below, and the text
  // it raises reaches the caller.
  KM_ASSERT_OK(Q().InsertAuditEvent(ctx_, {.ID = "e1", .OrgID = "org-acme", .Ts = 1, .ActorType = "system",
                                           .ActorID = "", .ActorName = "", .Action = "org.create",
                                           .TargetType = "", .TargetID = "", .Details = "{}", .IP = ""}));
  auto trigger = Q().DeleteOrg(ctx_, "org-acme");
  ASSERT_FALSE(trigger);
  EXPECT_THAT(trigger.error().message(), HasSubstr("audit events are immutable"));
}

TEST_F(RuntimeTest, EndedContextFailsTheStatement) {
  // The same list succeeds on an empty database with a live context, so the failure here comes
  // from the cancellation.
  auto ctx = ctx_.WithCancel();
  ctx.Cancel();
  auto r = R().ListOrgs(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
}

// WithTx runs on the transaction and leaves the original value alone; a
// failed statement leaves the transaction open for the caller to decide.
TEST_F(RuntimeTest, StatementsInsideATransaction) {
  Queries base_q = Q();
  auto created = db_->Write(ctx_, [&](db::Tx& tx) -> base::Status {
    Queries q = base_q.WithTx(tx);
    EXPECT_EQ(&q.db(), &tx);
    EXPECT_EQ(&base_q.db(), &W());
    KM_TRY(q.CreateOrg(ctx_, {.ID = "o1", .Name = "a", .Slug = "aa", .CreatedAt = 1, .UpdatedAt = 1}));
    // The repeated slug makes this statement fail, and the failure is not passed on with KM_TRY.
    // The lambda goes on to o3 and returns success, so o1 and o3 are committed.
    EXPECT_FALSE(q.CreateOrg(ctx_, {.ID = "o2", .Name = "b", .Slug = "aa", .CreatedAt = 1, .UpdatedAt = 1}));
    return q.CreateOrg(ctx_, {.ID = "o3", .Name = "c", .Slug = "cc", .CreatedAt = 1, .UpdatedAt = 1});
  });
  KM_ASSERT_OK(created);
  auto ids = R().ListActiveOrgIDs(ctx_);
  KM_ASSERT_OK(ids);
  EXPECT_THAT(*ids, ::testing::UnorderedElementsAre("o1", "o3"));
  auto rolled_back = db_->Write(ctx_, [&](db::Tx& tx) -> base::Status {
    // The delete itself succeeds; the error returned after it is what undoes it, and o1 is found
    // again below.
    KM_TRY(base_q.WithTx(tx).DeleteOrg(ctx_, "o1"));
    return base::Fail("roll back");
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().message(), "roll back");
  KM_EXPECT_OK(R().GetOrg(ctx_, "o1"));
}

// A row that does not fit the record fails instead of being read past its
// end, and a NULL never turns into a value silently.
class FakeRow final : public db::Row {
 public:
  explicit FakeRow(int columns) : columns_(columns) {}
  int ColumnCount() const override { return columns_; }
  // NULL in every column, while the getters below give 0 and empty strings. Reading an integer
  // must therefore ask IsNull to notice.
  bool IsNull(int) const override { return true; }
  std::int64_t Int(int) const override { return 0; }
  std::string Text(int) const override { return ""; }
  std::string Blob(int) const override { return ""; }

 private:
  int columns_;
};

TEST(Runtime, RowsThatDoNotFitTheirRecordFail) {
  FakeRow row(2);
  EXPECT_TRUE(rt::Columns(row, 2));
  EXPECT_FALSE(rt::Columns(row, 3));
  std::string text;
  std::int64_t number = 7;
  // Starts with a value so that the reset to absent shows. The bytes below start absent for the
  // opposite reason.
  std::optional<std::string> opt = "x";
  db::Bytes bytes;
  EXPECT_FALSE(rt::Read(row, 0, text));
  EXPECT_FALSE(rt::Read(row, 0, number));
  EXPECT_TRUE(rt::Read(row, 0, opt));
  EXPECT_EQ(opt, std::nullopt);
  EXPECT_TRUE(rt::Read(row, 0, rt::IntoBlob{bytes}));
  EXPECT_EQ(bytes, std::optional<std::string>(""));
}

}  // namespace
}  // namespace kestramar::sqlcgen
