/*
 * Checks delivery order and reentrancy through handlers that record into locals captured by
 * reference, which works because Publish runs them before it returns.
 */
#include "internal/events/events.h"

#include <gtest/gtest.h>

namespace kestramar::events {
namespace {

TEST(Bus, KindHandlersInOrderThenAllKinds) {
  Bus bus;
  std::vector<std::string> calls;
  // Registered first but expected last below: handlers of the event's own kind go ahead whatever
  // the registration order.
  bus.Subscribe([&](const Event& e) { calls.push_back("all:" + e.Kind); });
  bus.Subscribe([&](const Event&) { calls.push_back("first"); }, {kOrgAccess});
  bus.Subscribe([&](const Event&) { calls.push_back("both"); }, {kOrgAccess, kOrgDevice});
  bus.Subscribe([&](const Event&) { calls.push_back("twice"); }, {kOrgDevice, kOrgDevice});

  bus.Publish({kOrgAccess, "o1", ""});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "both", "all:org.access"}));
  calls.clear();
  bus.Publish({kOrgDevice, "o1", "d1"});
  EXPECT_EQ(calls, (std::vector<std::string>{"both", "twice", "twice", "all:org.device"}));
  calls.clear();
  bus.Publish({kOrgNetworks, "o1", ""});
  EXPECT_EQ(calls, (std::vector<std::string>{"all:org.networks"}));
}

TEST(Bus, HandlerMayPublishAndSubscribeWithoutDeadlock) {
  Bus bus;
  int late = 0, nested = 0;
  bus.Subscribe([&](const Event& e) {
    if (e.Kind == kRelays) {
      bus.Subscribe([&](const Event&) { ++late; }, {kRelays});
      // The nested event has another kind, so it takes the else branch and the recursion stops
      // after one level.
      bus.Publish({kInstanceSettings, "", ""});
    } else {
      ++nested;
    }
  });
  bus.Publish({kRelays, "", ""});
  EXPECT_EQ(late, 0);  // registered during delivery: not called for that event
  EXPECT_EQ(nested, 1);
  bus.Publish({kRelays, "", ""});
  // The second round runs the handler added in the first and adds another, which waits for a
  // third: 1, not 2.
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kestramar::events
