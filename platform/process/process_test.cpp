// The output tail and how a run's end is told.

#include "platform/process/process.h"

#include <gtest/gtest.h>

namespace kestramar::process {
namespace {

TEST(Tail, KeepsTheLastBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"shorter", {"ab", "c"}, "abc"},
      {"exactly full", {"abcd", "e"}, "abcde"},
      {"wraps across appends", {"abc", "def", "g"}, "cdefg"},
      {"one append longer than the ring", {"xy", "0123456789"}, "56789"},
      {"wraps twice", {"abcd", "efgh", "ijk"}, "ghijk"},
  };
  for (const auto& c : cases) {
    Tail t(5);
    for (const auto& a : c.appends) t.Append(a);
    EXPECT_EQ(t.Text(), c.want) << c.name;
  }
}

TEST(ProcessRun, HowTheProgramEnded) {
  base::SystemClock clock;
  struct Case {
    const char* name;
    Command cmd;
    std::string how, output;
    bool started;
  };
  const Case cases[] = {
      {"clean", {"/bin/sh", {"-c", "echo out; echo err >&2"}, ""}, "", "out\nerr\n", true},
      {"status", {"/bin/sh", {"-c", "exit 7"}, ""}, "exit status 7", "", true},
      {"signal", {"/bin/sh", {"-c", "kill -KILL $$"}, ""}, "signal: killed", "", true},
      {"stdin is empty", {"/bin/sh", {"-c", "cat; echo end"}, ""}, "", "end\n", true},
      {"working directory", {"/bin/sh", {"-c", "pwd"}, "/"}, "", "/\n", true},
      {"missing program", {"/nonexistent/prog", {}, ""}, "fork/exec /nonexistent/prog: No such file or directory", "",
       false},
      {"missing directory", {"/bin/sh", {"-c", "true"}, "/nonexistent"}, "fork/exec /bin/sh: No such file or directory",
       "", false},
  };
  for (const auto& c : cases) {
    Tail out(100);
    const Ended e = process::Run(base::Context::Background(), clock, c.cmd, out);
    EXPECT_EQ(e.how, c.how) << c.name;
    EXPECT_EQ(e.started, c.started) << c.name;
    EXPECT_EQ(out.Text(), c.output) << c.name;
  }
}

TEST(LookPath, FindsExecutablesOnly) {
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(LookPath("passwd", "/etc"), std::nullopt);  // a file, not executable
  EXPECT_EQ(LookPath("sh", ""), std::nullopt);
  EXPECT_EQ(LookPath("/bin/sh", ""), "/bin/sh");
}

}  // namespace
}  // namespace kestramar::process
