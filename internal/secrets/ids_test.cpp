#include "internal/secrets/ids.h"

#include <gtest/gtest.h>

#include "internal/secrets/random.h"
#include "platform/base/uuid.h"

namespace kestramar::secrets {
namespace {

using namespace std::chrono_literals;

void ExpectVersion7(const std::string& id) {
  auto u = base::Uuid::Parse(id);
  ASSERT_TRUE(u) << id;
  EXPECT_EQ(u->ToString(), id);  // canonical lower-case text
  EXPECT_EQ(u->bytes[6] >> 4, 7) << id;
  EXPECT_EQ(u->bytes[8] >> 6, 2) << id;
}

TEST(Ids, NewIdsAreVersion7AndStrictlyIncreasing) {
  std::string last = NewID();
  ExpectVersion7(last);
  for (int i = 0; i < 2000; ++i) {
    const std::string next = NewID();
    ASSERT_LT(last, next);
    last = next;
  }
  ExpectVersion7(last);
}

TEST(Ids, GeneratorCarriesTimeAndStaysOrderedWhenTheClockStallsOrGoesBack) {
  const auto start = base::FromUnixMillis(1'765'000'000'123) + 512ns;
  auto clock = std::make_shared<base::ManualClock>(start);
  IdGenerator gen(clock);
  const std::string first = gen.Next();
  ExpectVersion7(first);
  // 48 bits of milliseconds, then version 7 and the sequence (512 ns / 256 = 2).
  EXPECT_EQ(first.substr(0, 15), "019af232-b27b-7");
  EXPECT_EQ(first.substr(15, 3), "002");
  const std::string same_instant = gen.Next();
  clock->Advance(-10s);
  const std::string earlier = gen.Next();
  EXPECT_LT(first, same_instant);
  EXPECT_LT(same_instant, earlier);
  EXPECT_EQ(earlier.substr(15, 3), "004");
}

TEST(RandomString, LengthFollowsTheByteCount) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 2}, {10, 16}, {15, 24}, {20, 32}, {32, 52}};
  for (auto [n, len] : cases) {
    const std::string s = RandomString(n);
    EXPECT_EQ(s.size(), len) << n;
    EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  }
  EXPECT_NE(RandomString(32), RandomString(32));
}

}  // namespace
}  // namespace kestramar::secrets
