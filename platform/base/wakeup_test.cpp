#include "platform/base/wakeup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/base/asio_context.h"
#include "platform/base/testing/io_loop.h"

namespace kestramar::base {
namespace {

TEST(Wakeup, HoldsOneSignalAndNotifyNeverWaits) {
  testutil::IoLoop loop;
  Wakeup w(loop.io.get_executor());
  EXPECT_FALSE(w.Pending());
  // Many signals while nobody waits collapse into one.
  for (int i = 0; i < 100; ++i) w.Notify();
  EXPECT_TRUE(w.Pending());
  EXPECT_TRUE(loop.Run(w.Wait(Context::Background())));
  EXPECT_FALSE(w.Pending());
  // With nothing pending a wait ends with its context, and a later signal
  // is still kept for the next wait.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Status st = loop.Run(w.Wait(ctx));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  w.Notify();
  EXPECT_TRUE(loop.Run(w.Wait(Context::Background())));
}

TEST(Wakeup, AWaiterIsWokenFromAnotherThread) {
  testutil::IoLoop loop;
  Wakeup w(loop.io.get_executor());
  auto waiting = boost::asio::co_spawn(loop.io, w.Wait(Context::Background()), boost::asio::use_future);
  std::thread notifier([&] { w.Notify(); });
  notifier.join();
  EXPECT_TRUE(waiting.get());
  // A waiter whose context is cancelled while it waits ends with it.
  Context ctx = Context::Background().WithCancel();
  auto cancelled = boost::asio::co_spawn(loop.io, w.Wait(ctx), boost::asio::use_future);
  ctx.Cancel();
  Status st = cancelled.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
}

}  // namespace
}  // namespace kestramar::base
