#pragma once
// Running an executable of the build as a user would, for the black-box
// tests: its output captured, waited for by text or exit with deadlines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestramar::testutil {

using Env = std::map<std::string, std::string>;

// One run of an executable with its standard output and error captured.
class Process {
 public:
  // Starts `program` with `args` and an environment holding only `env`
  // (and PATH), so the caller's KESTRAMAR_* variables never leak in.
  Process(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(devnull, 0);
      close_range(3, ~0U, 0);  // the child keeps none of the test's descriptors
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  pid_t pid() const { return pid_; }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads output until standard error holds `text` and the rest of its
  // line, or the deadline passes. The whole line, as callers read values
  // from it: output that piled up is read a block at a time, and a block
  // may end in the middle of the line. The default is generous: the
  // sanitizer build of the server alone takes seconds to load before it
  // logs anything, more on a loaded machine.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto complete = [&] {
      const auto at = err_.find(text);
      // From the text's last character: a text may end its line itself.
      return at != std::string::npos && err_.find('\n', at + text.size() - (text.empty() ? 0 : 1)) != std::string::npos;
    };
    while (!complete()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || !Pump(static_cast<int>(left))) return false;
    }
    return true;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Waits for the exit, reading all output. The exit status, or -signal
  // when a signal ended the process; nothing when the deadline passes.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return std::nullopt;
      Pump(static_cast<int>(left));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll round; false once both pipes are at their end.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    std::pair<int*, std::string*> pipes[] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(*pipes[i].first, buf, sizeof buf);
      if (n > 0) {
        pipes[i].second->append(buf, static_cast<size_t>(n));
      } else {
        close(*pipes[i].first);
        *pipes[i].first = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool waited_ = false;
  std::string out_, err_;
};

}  // namespace kestramar::testutil
