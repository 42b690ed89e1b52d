#pragma once
// The processes of SSH sessions: a user's login shell, or a command through
// it, in a new session under the user's identity, on a pseudo-terminal or
// on three pipes. The SSH connection's loop moves the bytes; this file only
// starts, resizes and reaps.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::agent {

// Payload of a "pty-req" request (character cells, then pixels).
struct ptyRequest {
  std::string Term;
  std::uint32_t Cols = 0, Rows = 0, Width = 0, Height = 0;
  std::string Modes;
};

// Payload of a "window-change" request.
struct windowChange {
  std::uint32_t Cols = 0, Rows = 0, Width = 0, Height = 0;
};

class sshProc {
 public:
  virtual ~sshProc() = default;
  virtual void Resize(std::uint32_t cols, std::uint32_t rows) = 0;
  // Waits for the process to end; its exit status, -1 after a signal, 255
  // for any other failure.
  virtual int Wait() = 0;
};

// A started process and our ends of its terminal or pipes. Every
// descriptor is non-blocking and close-on-exec; destroying the handle
// closes them (the process is not signalled).
class unixProc final : public sshProc {
 public:
  ~unixProc() override;
  void Resize(std::uint32_t cols, std::uint32_t rows) override;
  // Reaps the process, then closes the terminal.
  int Wait() override;
  // Closes our ends of the terminal and pipes: the process gets the
  // terminal's hang-up, or the end of its input and a broken output.
  void CloseIO();
  void CloseStdin();
  void CloseOutput(int& fd);

  pid_t pid = -1;
  int pidfd = -1;  // readable once the process has ended
  int tty = -1;    // terminal master: input and output
  int in = -1;     // without a terminal: the process's standard input,
  int out = -1;    // output
  int err = -1;    // and error
  bool reaped = false;
  int status = 0;
};

// The shell of `user` in `passwdPath`: the seventh field of the first line
// of at least seven fields naming the user with a non-empty seventh field;
// "/bin/sh" otherwise or when the file cannot be read.
std::string loginShell(const std::string& user, const std::string& passwdPath = "/etc/passwd");

// Starts the user's shell: with `command`, "-c" and it; without, "-l". The
// environment is exactly HOME, USER, LOGNAME, SHELL, PATH, then `env`, then
// TERM with a terminal. `euid` is the agent's effective user id.
base::Result<std::unique_ptr<unixProc>> startSSHCommand(const std::string& user, const std::string& command,
                                                        const std::vector<std::string>& env,
                                                        const std::optional<ptyRequest>& pty, uid_t euid);

}  // namespace kestramar::agent
