#include "internal/core/errors.h"

#include <gtest/gtest.h>

#include "internal/db/dbtx.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

TEST(ErrorsTest, ConstructorsAndWrapping) {
  const Error nf = *AsError(ErrNotFound("org"));
  EXPECT_EQ(nf, (Error{404, "not_found", "org not found", ""}));
  EXPECT_EQ(nf.Text(), "not_found: org not found");

  const auto bad = ErrBadRequest("invalid_cidr", "orgDefaults.ipv4Range", "{} is not a valid network prefix",
                                 base::Quote("10.0.0.1/8"));
  EXPECT_EQ(*AsError(bad), (Error{400, "invalid_cidr", "\"10.0.0.1/8\" is not a valid network prefix",
                                  "orgDefaults.ipv4Range"}));
  // A wrapped error keeps its status.
  const Error* wrapped = AsError(bad.Wrap("update settings").Wrap("handler"));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->Status, 400);
}

TEST(ErrorsTest, NotFoundAndUniqueLeaveOtherFailuresAlone) {
  const auto no_rows = base::Failure::Of(db::kNoRows).Wrap("get org").Wrap("load");
  EXPECT_EQ(*AsError(notFound(no_rows, "org")), *AsError(ErrNotFound("org")));
  const base::Failure other("disk I/O error");
  EXPECT_EQ(notFound(other, "org").message(), "disk I/O error");
  EXPECT_EQ(AsError(notFound(other, "org")), nullptr);

  const base::Failure unique("create org: UNIQUE constraint failed: orgs.slug");
  EXPECT_EQ(*AsError(uniqueErr(unique, "slug_taken", "slug is already in use")),
            (Error{409, "slug_taken", "slug is already in use", ""}));
  const base::Failure foreign("create org: FOREIGN KEY constraint failed");
  EXPECT_EQ(uniqueErr(foreign, "slug_taken", "x").message(), foreign.message());
  EXPECT_EQ(AsError(uniqueErr(foreign, "slug_taken", "x")), nullptr);

  base::Result<int> ok = 3;
  EXPECT_EQ(*uniqueErr(ok, "slug_taken", "x"), 3);
  EXPECT_EQ(*notFound(ok, "org"), 3);
}

}  // namespace
}  // namespace kestramar::core
