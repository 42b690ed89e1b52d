#pragma once
// Running an outside program under supervision: found on a search path,
// started with posix_spawn in a working directory of its choosing, with
// standard input from /dev/null, standard output and error into one pipe,
// no other descriptor of ours, default signal handling and a process group
// of its own. Its output is kept as a bounded tail.
//
// Run blocks its thread until the program ends. When the context ends
// first, the program's group gets SIGTERM, then SIGKILL a grace period
// later (counted on the given clock), and Run still waits for it: nothing
// of it is left running when Run returns.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kestramar::process {

// The path of an executable regular file `name` in the ':'-separated
// directories of `search_path` (an empty entry is the current directory),
// made absolute, or nothing.
std::optional<std::string> LookPath(std::string_view name, std::string_view search_path);

// The last `capacity` bytes written to it, in a ring of that size.
class Tail {
 public:
  explicit Tail(std::size_t capacity) : ring_(capacity) {}
  void Append(std::span<const char> bytes);
  std::string Text() const;

 private:
  std::vector<char> ring_;
  std::size_t next_ = 0;  // where the next byte goes
  bool full_ = false;
};

struct Command {
  std::string path;               // the program
  std::vector<std::string> args;  // after the program's own name
  std::string dir;                // the working directory; empty: ours
};

struct Ended {
  // How the program ended, as a caller's "%v" prints it: "" for a clean
  // exit, "exit status N", "signal: NAME", or why it could not start.
  std::string how;
  bool started = false;
  pid_t pid = -1;
};

inline constexpr std::chrono::seconds kKillGrace{5};

// Runs `cmd` until it ends, its output into `output`. `on_start` sees the
// PID once the program runs.
Ended Run(const base::Context& ctx, const base::Clock& clock, const Command& cmd, Tail& output,
          const std::function<void(pid_t)>& on_start = {}, std::chrono::nanoseconds grace = kKillGrace);

}  // namespace kestramar::process
