// Running a program from a coroutine: its joined output and end, and the
// time limit on a manual clock.

#include "platform/process/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::process {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, EndsAndOutput) {
  base::testutil::IoLoop loop;
  base::WorkerPool pool(1);
  base::SystemClock clock;
  struct Case {
    const char* name;
    Command cmd;
    std::string how, output;
    bool started;
  };
  const Case cases[] = {
      {"clean", {"/bin/sh", {"-c", "echo out; echo err >&2; echo more"}, ""}, "", "out\nerr\nmore\n", true},
      {"failing", {"/bin/sh", {"-c", "echo why; exit 3"}, ""}, "exit status 3", "why\n", true},
      {"missing", {"/nonexistent/tool", {}, ""}, "fork/exec /nonexistent/tool: No such file or directory", "", false},
  };
  for (const auto& c : cases) {
    const ProgramResult r = loop.Run(RunProgram(base::Context::Background(), pool, clock, c.cmd, 30s));
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.started, c.started) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
  }
}

// A program that prints, tells the test through a FIFO that it has, and
// then never ends (nor does its child in the same process group); both
// ignore SIGTERM.
struct Stuck {
  base::testutil::TempDir dir{"km-run-"};
  std::string fifo = dir.File("ready");
  int fd = -1;
  Stuck() {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Stuck() { ::close(fd); }
  Command cmd() const {
    return {"/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo begun; echo >" + fifo + "; wait"}, ""};
  }
  // Until the program has written to the FIFO, for at most 30 s.
  bool Ready() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30'000) == 1 && (p.revents & POLLIN);
  }
};

TEST(RunProgram, TheLimitOnTheClockKillsTheGroup) {
  base::testutil::IoLoop loop;
  base::WorkerPool pool(1);
  base::ManualClock clock{base::FromUnixMillis(1'800'000'000'000)};
  Stuck stuck;
  auto running =
      boost::asio::co_spawn(loop.io, RunProgram(base::Context::Background(), pool, clock, stuck.cmd(), 60s),
                            boost::asio::use_future);
  ASSERT_TRUE(stuck.Ready());
  clock.Advance(59s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  const ProgramResult r = running.get();
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.how, "signal: killed");
  EXPECT_EQ(r.output, "begun\n");
}

TEST(RunProgram, TheCallersEndIsNoTimeout) {
  base::testutil::IoLoop loop;
  base::WorkerPool pool(1);
  base::SystemClock clock;
  Stuck stuck;
  base::Context ctx = base::Context::Background().WithCancel();
  auto running = boost::asio::co_spawn(loop.io, RunProgram(ctx, pool, clock, stuck.cmd(), 1h), boost::asio::use_future);
  ASSERT_TRUE(stuck.Ready());
  ctx.Cancel();
  const ProgramResult r = running.get();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.how, "signal: killed");
}

}  // namespace
}  // namespace kestramar::process
