#include "platform/base/failure.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace kestramar::base {
namespace {

const FailureKind kTestSentinel{"no rows"};
struct Payload {
  int status;
};

Result<int> Inner() { return Fail(Failure::Of(kTestSentinel)); }
Result<int> Outer() {
  auto r = Inner();
  if (!r) return Wrap(r, "load");
  return r;
}

TEST(Failure, WrapKeepsIdentityPayloadAndCause) {
  auto r = Outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load: no rows");
  EXPECT_TRUE(r.error().Is(kTestSentinel));
  EXPECT_FALSE(r.error().Is(kCanceled));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "no rows");

  auto p = Failure::WithPayload("bad", Payload{404}).Wrap("api").Wrap("outer");
  ASSERT_NE(p.As<Payload>(), nullptr);
  EXPECT_EQ(p.As<Payload>()->status, 404);
  EXPECT_EQ(p.message(), "outer: api: bad");
  EXPECT_EQ(Failure("x").As<Payload>(), nullptr);
}

Status Chain(bool fail) {
  KM_TRY(fail ? Status(Fail("first")) : Ok());
  KM_ASSIGN_OR_RETURN(int v, Result<int>(3));
  return v == 3 ? Ok() : Fail("unreachable");
}

TEST(Failure, PropagationMacros) {
  EXPECT_TRUE(Chain(false));
  EXPECT_EQ(Chain(true).error().message(), "first");
}

}  // namespace
}  // namespace kestramar::base
