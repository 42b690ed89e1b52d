#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kestramar::process {
namespace {

// A descriptor closed with its holder.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void Signal(int efd) {
  const std::uint64_t one = 1;
  static_cast<void>(::write(efd, &one, sizeof one));
}

void Drain(int efd) {
  std::uint64_t v;
  static_cast<void>(::read(efd, &v, sizeof v));
}

std::string HowEnded(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status == 0 ? "" : "exit status " + std::to_string(info.si_status);
  std::string name = ::strsignal(info.si_status);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return "signal: " + name;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  // Absolute, as the program may be started in another working directory.
  const auto absolute = [](std::string p) {
    if (p.starts_with('/')) return p;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : p;
  };
  const auto usable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return usable(p) ? std::optional(absolute(p)) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string p = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (usable(p)) return absolute(p);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

void Tail::Append(std::span<const char> bytes) {
  const std::size_t cap = ring_.size();
  if (cap == 0) return;
  if (bytes.size() >= cap) {
    std::copy(bytes.end() - static_cast<std::ptrdiff_t>(cap), bytes.end(), ring_.begin());
    next_ = 0;
    full_ = true;
    return;
  }
  for (char c : bytes) {
    ring_[next_] = c;
    next_ = (next_ + 1) % cap;
    if (next_ == 0) full_ = true;
  }
}

std::string Tail::Text() const {
  if (!full_) return std::string(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  std::string out(ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  out.append(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

Ended Run(const base::Context& ctx, const base::Clock& clock, const Command& cmd, Tail& output,
          const std::function<void(pid_t)>& on_start, std::chrono::nanoseconds grace) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Ended{std::string("pipe: ") + std::strerror(errno)};
  Fd rd(p[0]), wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.Reset();
  if (err != 0) return Ended{std::string("fork/exec ") + cmd.path + ": " + std::strerror(err)};
  if (on_start) on_start(pid);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd kill_now(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
  std::optional<base::Context::Registration> on_cancel;
  if (cancel.fd >= 0) on_cancel.emplace(ctx.OnCancel([fd = cancel.fd] { Signal(fd); }));
  base::Timer kill_timer;
  bool terminating = false;
  char buf[4096];
  const auto read_output = [&] {
    for (;;) {
      const ssize_t n = ::read(rd.fd, buf, sizeof buf);
      if (n > 0) {
        output.Append(std::span<const char>(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) rd.Reset();  // every writer is gone
      return;
    }
  };
  siginfo_t info{};
  for (;;) {
    pollfd fds[4] = {{pidfd.fd, POLLIN, 0}, {cancel.fd, POLLIN, 0}, {kill_now.fd, POLLIN, 0}, {rd.fd, POLLIN, 0}};
    if (pidfd.fd < 0) {
      // Without a process descriptor (an old kernel), the exit is noticed
      // when the pipe closes.
      if (rd.fd < 0) break;
    }
    const int n = ::poll(fds, rd.fd >= 0 ? 4 : 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[3].revents != 0) read_output();
    if (fds[1].revents != 0) {
      Drain(cancel.fd);
      if (!terminating) {
        terminating = true;
        ::kill(-pid, SIGTERM);
        kill_timer = clock.After(grace, [fd = kill_now.fd] { Signal(fd); });
      }
    }
    if (fds[2].revents != 0) {
      Drain(kill_now.fd);
      ::kill(-pid, SIGKILL);
    }
    if (fds[0].revents != 0) break;
  }
  if (rd.fd >= 0) read_output();
  // Reaped here while the group still has its leader, so the signals above
  // could only reach the program's own group.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  kill_timer = base::Timer();
  on_cancel.reset();
  return Ended{HowEnded(info), true, pid};
}

}  // namespace kestramar::process
