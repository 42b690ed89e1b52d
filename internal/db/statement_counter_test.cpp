#include "internal/db/statement_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/db/test_util.h"

namespace kestramar::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MustExec;
using testing::Scalar;

TEST(StatementCounter, CountsTheStatementsOfEveryConnectionFromItsNextUse) {
  testing::TempDir dir;
  auto opened = Open(base::Context::Background(), dir.path().string(), {.reader_connections = 2});
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  MustExec(db.Writer(), "CREATE TABLE t (x INTEGER)");
  MustExec(db.Writer(), "CREATE TABLE t_log (x INTEGER)");
  MustExec(db.Writer(),
           "CREATE TRIGGER t_logged AFTER INSERT ON t BEGIN INSERT INTO t_log VALUES (new.x); END");
  EXPECT_EQ(Scalar(db.Reader(), "SELECT count(*) FROM t"), "0");  // a reader opened before the counter

  auto counter = std::make_shared<StatementCounter>();
  db.SetStatementObserver(counter);
  auto ctx = base::Context::Background();
  // A walk that reads inside its visitor holds one reader while it takes a
  // second, which opens now: both report.
  testing::Must(db.Reader().QueryContext(ctx, "SELECT 1", {}, [&](const Row&) -> Status {
    EXPECT_EQ(Scalar(db.Reader(), "SELECT 2"), "2");
    return base::Ok();
  }));
  testing::Must(db.Write(ctx, [&](Tx& tx) -> Status {
    const Value x = std::int64_t{7};
    KM_TRY(tx.ExecContext(ctx, "INSERT INTO t (x) VALUES (?1)", std::span(&x, 1)));
    return base::Ok();
  }));
  EXPECT_THAT(counter->Statements(), ElementsAre("SELECT 1", "SELECT 2", "INSERT INTO t (x) VALUES (?1)"));
  EXPECT_EQ(counter->Count(), 3u);
  // The bookkeeping is reported but not counted; a trigger's statements
  // arrive as comments.
  const auto all = counter->All();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[2], "BEGIN IMMEDIATE");
  EXPECT_THAT(all[4], HasSubstr("TRIGGER t_logged"));
  EXPECT_EQ(all[6], "COMMIT");

  db.SetStatementObserver(nullptr);
  EXPECT_EQ(Scalar(db.Reader(), "SELECT count(*) FROM t_log"), "1");
  MustExec(db.Writer(), "DELETE FROM t");
  EXPECT_EQ(counter->Count(), 3u);
  testing::Must(db.Close());
}

}  // namespace
}  // namespace kestramar::db
