/*
 * Checks ParseDuration on accepted texts, fractions and sums among them, and on refused ones,
 * whose error must quote the text as given.
 */
#include "cmd/kestramard/duration.h"

#include <gtest/gtest.h>

namespace kestramar::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, UnitsAndSums) {
  const struct {
    std::string_view text;
    std::chrono::nanoseconds want;
  } cases[] = {{"3s", 3s}, {"200ms", 200ms}, {"15m", 15min}, {"1h30m", 90min}, {"1.5s", 1500ms}, {"0s", 0s}};
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  // "3" lacks a unit, ".s" lacks a digit, and "99999999999h" is about 3.6e23 ns, past the 9.2e18
  // limit.
  for (std::string_view text : {"", "3", "s", "-1s", "1x", "1.2.3s", ".s", "99999999999h"}) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "invalid duration \"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace kestramar::cmd
