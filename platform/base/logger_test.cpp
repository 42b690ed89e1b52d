/*
 * Checks logging end to end by writing through a Logger into a MemoryLogSink and comparing the
 * stored text, along with the parsing of level names.
 */
#include "platform/base/logger.h"

#include <gtest/gtest.h>

namespace kestramar::base {
namespace {

TEST(Logger, LineFormatLevelsAndQuoting) {
  // FormatLogTime writes local time, so the zone is pinned to get "Z"; localtime_r need not notice
  // a changed TZ without tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  auto sink = std::make_shared<MemoryLogSink>();
  auto clock = std::make_shared<ManualClock>(FromUnixMillis(1765770926123));
  Logger log(sink, LogLevel::kInfo, clock);
  log.Debug("hidden");
  // Component's pair comes before the call's own. The values cover a space, an empty text, an
  // integer and an equals sign; only the integer stays unquoted.
  log.Component("backup").Warn("sync failed", {{"error", "a b"}, {"empty", ""}, {"n", 3}, {"eq", "x=y"}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "time=2025-12-15T03:55:26.123Z level=WARN msg=\"sync failed\" component=backup error=\"a b\" "
            "empty=\"\" n=3 eq=\"x=y\"");
}

TEST(Logger, ParseLevel) {
  EXPECT_EQ(*ParseLogLevel("DeBuG"), LogLevel::kDebug);
  EXPECT_EQ(*ParseLogLevel("warn"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("verbose").error().message(), "invalid log level \"verbose\"");
}

TEST(Logger, LineAdapterLogsAtFixedLevel) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::kDebug);
  log.Component("acme").LineAdapter(LogLevel::kDebug)("obtained certificate\n");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("level=DEBUG msg=\"obtained certificate\" component=acme"), std::string::npos);
}

}  // namespace
}  // namespace kestramar::base
