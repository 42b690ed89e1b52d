#include "platform/base/heap_trim.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestramar::base {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr auto kInterval = std::chrono::seconds(5);

// Figures given to the trimmer one look at a time (the last one repeats),
// and the looks at which it trimmed.
struct Script {
  std::vector<HeapFigures> looks;
  std::mutex mu;
  std::size_t next = 0;
  std::vector<std::size_t> trimmed_at;
  // A trim gives back the free bytes' worth of resident memory.
  bool trimmed_now = false;

  HeapFigures Read() {
    std::lock_guard lock(mu);
    if (trimmed_now) {
      trimmed_now = false;
      HeapFigures f = looks[std::min(next, looks.size()) - 1];
      f.resident_bytes -= f.free_bytes;
      return f;
    }
    return looks[std::min(next++, looks.size() - 1)];
  }
  void Trim() {
    std::lock_guard lock(mu);
    trimmed_at.push_back(next);
    trimmed_now = true;
  }
};

struct Case {
  std::string name;
  // (free MiB, resident MiB) per look.
  std::vector<std::pair<std::size_t, std::size_t>> looks;
  std::vector<std::size_t> trimmed_at;  // 1-based look numbers
};

TEST(HeapTrimmer, TrimsOnlyMemoryThatStaysFreeAndOnlyWhenResidentMemoryGrew) {
  const std::vector<Case> cases = {
      {"free memory under the threshold is left", {{10, 300}, {31, 300}, {31, 300}}, {}},
      {"free on two looks in a row is trimmed once", {{50, 300}, {200, 300}, {200, 100}, {200, 100}}, {2}},
      {"memory reused between looks is left", {{200, 300}, {5, 300}, {200, 300}, {5, 300}}, {}},
      {"a trim needs two new looks", {{200, 300}, {200, 300}, {200, 400}, {200, 400}}, {2, 4}},
      // The second rise is within the threshold of what the last trim left.
      {"a trim is not repeated before resident memory grows again",
       {{200, 300}, {200, 300}, {200, 110}, {200, 120}, {200, 160}, {200, 160}},
       {2, 5}},
      {"memory freed after a trim is trimmed again", {{200, 300}, {200, 300}, {250, 120}, {250, 120}}, {2, 4}},
      {"a trim is not repeated before more is freed", {{200, 300}, {200, 300}, {220, 110}, {220, 110}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    WorkerPool pool(1);
    ManualClock clock(FromUnixMillis(1'000'000));
    Script script;
    for (auto [free, resident] : c.looks) script.looks.push_back({free * kMiB, resident * kMiB});
    HeapTrimOptions opts;
    opts.interval = kInterval;
    opts.read = [&script] { return script.Read(); };
    opts.trim = [&script] { script.Trim(); };
    auto sink = std::make_shared<MemoryLogSink>();
    HeapTrimmer trimmer(io.get_executor(), clock, pool, Logger(sink, LogLevel::kInfo), opts);
    ASSERT_TRUE(trimmer.Start(Context::Background()));
    // The next sleep is armed only once the look before it is over.
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(30)));
      clock.Advance(kInterval);
    }
    ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(30)));
    trimmer.Close();
    EXPECT_EQ(script.trimmed_at, c.trimmed_at);
    EXPECT_EQ(trimmer.Trims(), c.trimmed_at.size());
    EXPECT_EQ(sink->Lines().size(), c.trimmed_at.size());
    guard.reset();
    loop.join();
  }
}

TEST(HeapTrimmer, CloseEndsItWhileItWaits) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  WorkerPool pool(1);
  ManualClock clock(FromUnixMillis(1'000'000));
  auto sink = std::make_shared<MemoryLogSink>();
  HeapTrimmer trimmer(io.get_executor(), clock, pool, Logger(sink, LogLevel::kDebug));
  ASSERT_TRUE(trimmer.Start(Context::Background()));
  ASSERT_FALSE(trimmer.Start(Context::Background()));
  ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(30)));
  trimmer.Close();
  trimmer.Close();
  EXPECT_EQ(trimmer.Trims(), 0u);
  guard.reset();
  loop.join();
}

// The end of the context it was started with (the server's run ending
// before it closes its parts) ends it as well, and that is no failure. The
// loop is run here, on the test's thread, until the trimmer's task is over,
// so the task ends before Close as it does in the server.
TEST(HeapTrimmer, TheEndOfItsContextIsNoFailure) {
  asio::io_context io;
  WorkerPool pool(1);
  ManualClock clock(FromUnixMillis(1'000'000));
  auto sink = std::make_shared<MemoryLogSink>();
  HeapTrimmer trimmer(io.get_executor(), clock, pool, Logger(sink, LogLevel::kDebug));
  const Context run = Context::Background().WithCancel();
  run.Cancel();
  ASSERT_TRUE(trimmer.Start(run));
  io.run();
  trimmer.Close();
  for (const std::string& line : sink->Lines()) EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestramar::base
