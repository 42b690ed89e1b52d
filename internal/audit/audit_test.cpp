/*
 * Exercises the details encoding on its own, then writing and paging against the store that the
 * StoreTest fixture provides. Rows are inserted in a write transaction and read back through
 * ListOrg, ListInstance or WalkOrg, with the listed page serving as the expected result for the
 * walk. The paging tests give several rows the same time, so order and cursors depend on the id as
 * well. The last test asks SQLite for its query plan, which ties the page statement to its index.
 */
#include "internal/audit/audit.h"
#include "internal/audit/org_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "internal/db/sqlcgen/catalogue.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/store/scopes.h"
#include "internal/store/testing.h"

namespace kestramar::audit {
namespace {

using store::testing::Must;

TEST(EncodeDetails, SortedKeysSupportAccessAndFallbacks) {
  const Actor plain{"user", "u1", "Ann", "192.0.2.1", ""};
  const Actor support{"superadmin", "sa1", "Root", "", "sup-1"};
  struct Case {
    const char* name;
    Actor actor;
    Details details;
    std::string want;
  };
  // "B" (0x42) sorts before "a" (0x61) in byte order. In the escaping case C3 A9 is valid and
  // passes through unchanged, while the lone FF becomes U+FFFD. The NaN case expects "{}" because
  // one bad number drops the whole object.
  const std::vector<Case> cases = {
      {"absent", plain, {}, "{}"},
      {"keys in byte order", plain, {{"b", 1}, {"a", "x"}, {"B", true}}, R"({"B":true,"a":"x","b":1})"},
      {"nested values", plain,
       {{"list", Value::List{1, 2.5, nullptr, "s"}}, {"map", Value::Map{{"z", false}, {"y", -3}}}},
       R"({"list":[1,2.5,null,"s"],"map":{"y":-3,"z":false}})"},
      {"escaping and bad UTF-8", plain, {{"t", std::string("q\"\\\n\x01 \xC3\xA9 \xFF")}},
       "{\"t\":\"q\\\"\\\\\\n\\u0001 \xC3\xA9 \xEF\xBF\xBD\"}"},
      {"support access creates details", support, {}, R"({"support_access_id":"sup-1"})"},
      {"support access replaces the key", support, {{"support_access_id", "forged"}, {"a", 1}},
       R"({"a":1,"support_access_id":"sup-1"})"},
      {"not encodable", plain, {{"n", std::numeric_limits<double>::quiet_NaN()}}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeDetails(c.actor, c.details), c.want) << c.name;
}

class AuditTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Org("acme");
  }
  std::string org_;
};

TEST_F(AuditTest, RowsCarryTheActorTheTransactionTimeAndTheDetails) {
  const Actor support{"superadmin", "sa1", "Root", "198.51.100.7", "sup-1"};
  const Actor user{"user", "u1", "Ann", "192.0.2.1", ""};
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    KM_TRY(audit::Org(ctx_, tx, org_, support, "user.suspend", "user", "u9", {{"reason", "x"}}));
    KM_TRY(Instance(ctx_, tx, user, "org.update", "org", org_));
    KM_TRY(Instance(ctx_, tx, SystemActor(), "org.create", "org", org_));
    return Instance(ctx_, tx, support, "support.start", "org", org_);
  }));

  auto org_rows = Must(ListOrg(ctx_, store().Org(org_), "", std::nullopt)).Rows;
  ASSERT_EQ(org_rows.size(), 1u);
  const auto& r = org_rows[0];
  EXPECT_EQ(r.OrgID, org_);
  EXPECT_EQ(r.Ts, now_ms_.load());
  EXPECT_EQ(r.ID.size(), 36u);
  EXPECT_EQ(std::tie(r.ActorType, r.ActorID, r.ActorName, r.IP), std::tie(support.Type, support.ID, support.Name, support.IP));
  EXPECT_EQ(std::tie(r.Action, r.TargetType, r.TargetID), std::make_tuple("user.suspend", "user", "u9"));
  EXPECT_EQ(r.Details, R"({"reason":"x","support_access_id":"sup-1"})");

  // Keyed by action, so the checks do not rely on the order of three rows written in one
  // transaction.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> by_action;
  for (const auto& row : Must(ListInstance(ctx_, store().Instance(), "", std::nullopt)).Rows) {
    by_action[row.Action] = {row.ActorType, row.ActorID, row.ActorName};
  }
  // "user" is not a type the instance log keeps, so it becomes "anonymous" while id and name stay.
  EXPECT_EQ(by_action["org.update"], std::make_tuple("anonymous", "u1", "Ann"));
  EXPECT_EQ(by_action["org.create"], std::make_tuple("system", "", "system"));
  EXPECT_EQ(by_action["support.start"], std::make_tuple("superadmin", "sa1", "Root"));
}

TEST_F(AuditTest, AFailedInsertRollsBackTheChangeAndAnEmptyOrgAborts) {
  auto st = store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    // The team goes in first; the audit insert with actor type "robot" is then expected to fail,
    // and a count of 0 teams shows that the earlier insert was undone too.
    KM_TRY(tx.Org(org_).CreateTeam(ctx_, {.ID = "t", .OrgID = "", .Name = "t", .Description = "", .CreatedAt = 1,
                                          .UpdatedAt = 1}));
    return audit::Org(ctx_, tx, org_, Actor{"robot", "", "", "", ""}, "team.create", "team", "t");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Count("SELECT count(*) FROM teams"), 0);

  // The empty id throws from tx.Org inside the callback, and the test expects the exception to
  // pass through Write.
  EXPECT_THROW(base::IgnoreFailure(store().Write(ctx_, [&](store::Tx& tx) {
    return audit::Org(ctx_, tx, "", SystemActor(), "team.create", "team", "t");
  }), "it throws before it returns"),
               base::Abort);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 0);
}

TEST_F(AuditTest, KeysetPagingWithoutLossOrRepetition) {
  // 250 rows, three to a millisecond, so that pages split equal times.
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    for (int i = 0; i < 250; ++i) {
      // Integer division gives ids 048, 049 and 050 the same time, 1016. Page two ends at id-050,
      // so page three must resume inside that millisecond. Zero-padded ids make text order match
      // numeric order.
      sqlcgen::InsertAuditEventParams p{.ID = fmt::format("id-{:03}", i), .OrgID = "", .Ts = 1000 + i / 3,
                                        .ActorType = "system", .ActorID = "", .ActorName = "",
                                        .Action = i % 2 ? "odd" : "even", .TargetType = "", .TargetID = "",
                                        .Details = "{}", .IP = ""};
      KM_TRY(tx.Org(org_).InsertAuditEvent(ctx_, p));
    }
    return base::Ok();
  }));
  auto q = store().Org(org_);
  std::vector<std::size_t> sizes;
  std::vector<std::string> ids;
  std::string cursor;
  for (;;) {
    auto page = Must(ListOrg(ctx_, q, cursor, std::nullopt));
    sizes.push_back(page.Rows.size());
    for (const auto& r : page.Rows) ids.push_back(r.ID);
    if (!page.NextCursor) break;
    cursor = *page.NextCursor;
  }
  // No limit means 100 rows: 250 splits into 100, 100 and 50, and the short page ends the loop by
  // carrying no cursor.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(ids.size(), 250u);
  // An exact countdown from 249 to 0 rules out gaps, repeats and wrong order among equal times.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(ids[i], fmt::format("id-{:03}", 249 - i));

  // A log of exactly the page size: a full page with a cursor, then an
  // empty page without one.
  auto full = Must(ListOrg(ctx_, q, "", 125, {.Action = "odd", .ActorID = std::nullopt}));
  // Half of the 250 rows are "odd", so a limit of 125 takes them all and still gives a cursor.
  ASSERT_EQ(full.Rows.size(), 125u);
  ASSERT_TRUE(full.NextCursor);
  auto after = Must(ListOrg(ctx_, q, *full.NextCursor, 125, {.Action = "odd", .ActorID = std::nullopt}));
  EXPECT_TRUE(after.Rows.empty());
  EXPECT_FALSE(after.NextCursor);

  // Limits of zero or below give no rows; a malformed cursor is the first page.
  EXPECT_TRUE(Must(ListOrg(ctx_, q, "", -1)).Rows.empty());
  EXPECT_FALSE(Must(ListOrg(ctx_, q, "", 0)).NextCursor);
  EXPECT_EQ(Must(ListOrg(ctx_, q, "not a cursor!", 1)).Rows.at(0).ID, "id-249");
}

// Every page, first or after a cursor, filtered or not, reads the log's
// order off the (org_id, ts, id) index from where it starts: one search of
// the index, no sort of its own.
// The walk reads the page ListOrg reads, field by field, with the same next
// cursor, and only the organisation it is given.
TEST_F(AuditTest, WalkingAPageGivesTheRecordsAndCursorOfListingIt) {
  const std::string other = Org("other");
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    for (int i = 0; i < 30; ++i) {
      // Both organisations get rows with the same times and actions, so a walk that ignored its
      // organisation would return "b" ids and differ from the list.
      for (const std::string& org : {org_, other}) {
        sqlcgen::InsertAuditEventParams p{.ID = fmt::format("{}-{:02}", org == org_ ? "a" : "b", i), .OrgID = "",
                                          .Ts = 5000 + i / 4, .ActorType = "user",
                                          .ActorID = fmt::format("u{}", i % 3), .ActorName = "Ann \"A\"",
                                          .Action = i % 2 ? "odd" : "even", .TargetType = "team",
                                          .TargetID = std::to_string(i), .Details = R"({"n":1})",
                                          .IP = "192.0.2.7"};
        KM_TRY(tx.Org(org).InsertAuditEvent(ctx_, p));
      }
    }
    return base::Ok();
  }));
  // Newest first, the fifth row is a-25 at 5000 + 25/4 = 5006, a time that a-24 shares, so the
  // cursor stops inside one millisecond.
  const std::string tied = Must(ListOrg(ctx_, store().Org(org_), "", 5)).NextCursor.value();
  struct Case {
    const char* name;
    std::string cursor;
    std::optional<int> limit;
    OrgFilter filter;
  };
  // After `tied`, rows 24 to 0 remain. A limit of 25 takes exactly those and, the page being full,
  // still yields a cursor. The actor case finds rows 22, 19 and 16 for "u1".
  const std::vector<Case> cases = {
      {"first page, default size", "", std::nullopt, {}},
      {"after a cursor inside one millisecond", tied, 7, {}},
      {"by action", "", 4, {.Action = "odd", .ActorID = std::nullopt}},
      {"by actor after a cursor", tied, 3, {.Action = std::nullopt, .ActorID = "u1"}},
      {"exactly the rows left", tied, 25, {}},
      {"zero", "", 0, {}},
      {"negative", "", -1, {}},
      {"malformed cursor", "not a cursor!", 2, {}},
  };
  for (const auto& c : cases) {
    const auto listed = Must(ListOrg(ctx_, store().Org(org_), c.cursor, c.limit, c.filter));
    std::vector<sqlcgen::AuditEvent> walked;
    const auto next = Must(WalkOrg(ctx_, store().DB.Reader(), org_, c.cursor, c.limit, c.filter,
                                   [&](const EventView& e) {
                                     // The views end with the callback, so the fields are copied
                                     // into strings. EventView has no organisation, so org_ is
                                     // filled in to compare whole records.
                                     walked.push_back({std::string(e.ID), org_, e.Ts, std::string(e.ActorType),
                                                       std::string(e.ActorID), std::string(e.ActorName),
                                                       std::string(e.Action), std::string(e.TargetType),
                                                       std::string(e.TargetID), std::string(e.Details),
                                                       std::string(e.IP)});
                                   }));
    EXPECT_EQ(walked, listed.Rows) << c.name;
    EXPECT_EQ(next, listed.NextCursor) << c.name;
  }
  EXPECT_THROW(static_cast<void>(WalkOrg(ctx_, store().DB.Reader(), "", "", 1, {}, [](const EventView&) {})),
               base::Abort);
}

TEST_F(AuditTest, PagesReadTheirOrderOffTheIndexFromWhereTheyStart) {
  std::string sql;
  // Takes the text from the catalogue, so the plan is that of the statement WalkOrg runs.
  for (const auto& st : sqlcgen::Statements()) {
    if (st.name == "ListAuditEvents") sql = st.sql;
  }
  ASSERT_FALSE(sql.empty());
  const db::Value none;
  const std::vector<std::vector<db::Value>> pages = {
      {org_, none, none, none, none, std::int64_t{20}},
      {org_, std::int64_t{1000}, std::string("id-1"), none, none, std::int64_t{20}},
      {org_, std::int64_t{1000}, std::string("id-1"), std::string("odd"), std::string("u1"), std::int64_t{20}},
  };
  for (const auto& args : pages) {
    const auto plan = db::testing::Rows(db_->Writer(), "EXPLAIN QUERY PLAN " + sql, args);
    // A sort would add a plan row of its own, such as a temporary B-tree for ORDER BY, so a single
    // row means the index supplies the order.
    ASSERT_EQ(plan.size(), 1u) << ::testing::PrintToString(plan);
    // The time bound must appear in the search even for the first page, where no cursor time is
    // bound.
    EXPECT_THAT(plan[0], ::testing::HasSubstr("USING INDEX audit_events_org_ts_id (org_id=? AND ts<?)"));
  }
}

}  // namespace
}  // namespace kestramar::audit
