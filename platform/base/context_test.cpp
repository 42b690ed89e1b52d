#include "platform/base/context.h"

#include <gtest/gtest.h>

namespace kestramar::base {
namespace {

inline const ContextKey<std::string> kRequestId;

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacks) {
  auto root = Context::Background().WithCancel();
  auto child = root.WithValue(kRequestId, std::string("r1")).WithCancel();
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(calls, 1);
  root.Cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_NE(child.Value(kRequestId), nullptr);
  EXPECT_EQ(*child.Value(kRequestId), "r1");
  EXPECT_EQ(root.Value(kRequestId), nullptr);
}

TEST(Context, DeadlineAndDroppedRegistration) {
  auto ctx = Context::Background().WithDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));

  auto live = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = live.OnCancel([&] { ++calls; }); }
  live.Cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestramar::base
