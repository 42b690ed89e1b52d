/*
 * Starts a login shell or command as a given user, on a pseudo-terminal or on three pipes, and
 * hands back the parent's ends with the process. startSSHCommand does all that allocates before
 * the fork; the child then sets up its session, descriptors and identity and execs, reporting a
 * failure through a pipe the parent reads. The unixProc it returns owns the descriptors and a
 * pidfd that shows the end of the process, and Wait() reaps it.
 */
#include "internal/agent/ssh_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>


namespace kestramar::agent {
namespace {

constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t kMaxPasswdLine = 64 * 1024;

// What a child that could not exec reports through its error pipe.
struct childFailure {
  int step;  // 0 chdir, 1 exec, 2 identity, 3 terminal
  int err;
};

// Setting -1 makes a second close harmless, so the close methods can be called in any order and
// again from the destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct userInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Doubles the buffer from 16 KiB to at most 1 MiB while the entry does not fit. The home directory
// is copied into a string because the passwd fields point into the local buffer.
std::optional<userInfo> lookupUser(const std::string& name) {
  struct passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  while (true) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::nullopt;
    return userInfo{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
  }
}

// The user's supplementary groups; none when they cannot be read.
std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  int n = 64;
  std::vector<gid_t> groups(n);
  for (int tries = 0; tries < 4; ++tries) {
    int got = n;
    // When the array is too small, `got` comes back as the number needed, and the next try uses
    // that size. The tries are bounded because the group database may change in between.
    if (::getgrouplist(name.c_str(), gid, groups.data(), &got) >= 0) {
      groups.resize(got);
      return groups;
    }
    if (got <= n) return {};
    n = got;
    groups.resize(n);
  }
  return {};
}

// Go's %q of a plain name: quotes, with backslash escapes for quotes,
// backslashes and control bytes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

// Closes descriptors only; reaping the process is left to Wait().
unixProc::~unixProc() {
  CloseIO();
  closeFd(pidfd);
}

// Closing the terminal's master side hangs up the session on it, which is how a shell learns that
// its client is gone.
void unixProc::CloseIO() {
  closeFd(tty);
  closeFd(in);
  closeFd(out);
  closeFd(err);
}

void unixProc::CloseStdin() { closeFd(in); }

void unixProc::CloseOutput(int& fd) { closeFd(fd); }

void unixProc::Resize(std::uint32_t cols, std::uint32_t rows) {
  // Without a terminal, or once Wait() has closed it, a size change does nothing.
  if (tty < 0) return;
  struct winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(tty, TIOCSWINSZ, &ws);
}

int unixProc::Wait() {
  // The process is reaped once and its status kept, because its number may belong to another
  // process afterwards. Later calls answer from the stored status.
  if (!reaped) {
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    reaped = true;
    status = r < 0 ? -2 : st;
  }
  closeFd(tty);
  // -2 stands for a failed waitpid and gives 255, like an unknown status; an exit gives its own
  // code and death by a signal gives -1.
  if (status == -2) return 255;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1;
  return 255;
}

std::string loginShell(const std::string& user, const std::string& passwdPath) {
  std::ifstream f(passwdPath);
  if (!f) return "/bin/sh";
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > kMaxPasswdLine) return "/bin/sh";
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (true) {
      auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // The shell is the seventh field, index 6. A row that is too short or has a blank shell is
    // passed over, so a later row for the same user can still count.
    if (fields.size() < 7 || fields[0] != user || fields[6].empty()) continue;
    return std::string(fields[6]);
  }
  return "/bin/sh";
}

base::Result<std::unique_ptr<unixProc>> startSSHCommand(const std::string& user, const std::string& command,
                                                        const std::vector<std::string>& env,
                                                        const std::optional<ptyRequest>& pty, uid_t euid) {
  std::optional<userInfo> u = lookupUser(user);
  if (!u) return base::Fail(fmt::format("unknown user {}", quoted(user)));
  const bool root = euid == 0;
  // Without root the process cannot change its identity, so the only account it can serve is its
  // own.
  if (!root && u->uid != euid)
    return base::Fail(fmt::format("cannot log in as {}: kestramard does not run as root", user));
  std::vector<gid_t> groups;
  if (root) groups = groupsOf(user, u->gid);

  const std::string shell = loginShell(user);
  std::vector<std::string> args = {shell};
  if (!command.empty()) {
    args.push_back("-c");
    args.push_back(command);
  } else {
    args.push_back("-l");
  }
  // Everything the child needs is built here, as allocating memory after fork is not
  // async-signal-safe. The pointers below lead into these strings, so neither vector may change
  // once they are taken.
  std::vector<std::string> envs = {"HOME=" + u->home, "USER=" + user, "LOGNAME=" + user, "SHELL=" + shell, kPath};
  envs.insert(envs.end(), env.begin(), env.end());
  if (pty) envs.push_back("TERM=" + pty->Term);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto p = std::make_unique<unixProc>();
  int slave = -1;
  int childIn = -1, childOut = -1, childErr = -1;
  auto closeChildEnds = [&] {
    closeFd(slave);
    closeFd(childIn);
    closeFd(childOut);
    closeFd(childErr);
  };
  if (pty) {
    p->tty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->tty < 0) return base::Fail(fmt::format("open pty: {}", std::strerror(errno)));
    char name[128];
    if (::grantpt(p->tty) != 0 || ::unlockpt(p->tty) != 0 || ::ptsname_r(p->tty, name, sizeof name) != 0)
      return base::Fail(fmt::format("open pty: {}", std::strerror(errno)));
    // O_NOCTTY keeps the terminal from becoming the server's own; the child claims it after
    // setsid.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return base::Fail(fmt::format("open pty: {}", std::strerror(errno)));
    struct winsize ws{};
    ws.ws_row = static_cast<unsigned short>(pty->Rows);
    ws.ws_col = static_cast<unsigned short>(pty->Cols);
    ::ioctl(p->tty, TIOCSWINSZ, &ws);
  } else {
    int fds[3][2];
    for (auto& f : fds) {
      if (::pipe2(f, O_CLOEXEC) != 0) {
        closeChildEnds();
        return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
      }
    }
    childIn = fds[0][0], p->in = fds[0][1];
    p->out = fds[1][0], childOut = fds[1][1];
    p->err = fds[2][0], childErr = fds[2][1];
  }
  // Close-on-exec does the signalling: a successful exec closes the child's end and the parent
  // reads 0 bytes, while a failure sends one childFailure.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    closeChildEnds();
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeChildEnds();
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(fmt::format("fork/exec {}: {}", shell, std::strerror(e)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int step) {
      childFailure f{step, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    sigset_t all;
    // A blocked or ignored signal would stay so across exec, so the mask is emptied and the
    // handlers are reset. The shell must be able to receive the hang-up.
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // Only a session leader without a terminal can take one, so this has to precede TIOCSCTTY.
    if (::setsid() < 0) fail(3);
    if (slave >= 0) {
      if (::ioctl(slave, TIOCSCTTY, 0) != 0) fail(3);
      if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) fail(3);
    } else {
      if (::dup2(childIn, 0) < 0 || ::dup2(childOut, 1) < 0 || ::dup2(childErr, 2) < 0) fail(3);
    }
    if (root) {
      // Groups and gid go first: after setuid the process no longer has the right to change them.
      if (::setgroups(groups.size(), groups.data()) != 0) fail(2);
      if (::setgid(u->gid) != 0) fail(2);
      if (::setuid(u->uid) != 0) fail(2);
    }
    // Done under the new identity, so the user's own permissions decide whether the home can be
    // entered.
    if (::chdir(u->home.c_str()) != 0) fail(0);
    ::execve(shell.c_str(), argv.data(), envp.data());
    fail(1);
  }
  // The parent's copies must go before the read: with report[1] still open it would never see the
  // end. A leftover copy of an output pipe or of the slave side would likewise hide that the
  // session has ended.
  closeChildEnds();
  ::close(report[1]);
  childFailure f{};
  ssize_t n;
  do n = ::read(report[0], &f, sizeof f);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  p->pid = pid;
  if (n == static_cast<ssize_t>(sizeof f)) {
    // The child has already failed and is exiting, so it is reaped at once. Steps 2 and 3 are
    // reported like a failed exec, with the shell's path.
    p->Wait();
    const char* what = f.step == 0 ? "chdir " : "fork/exec ";
    const std::string& where = f.step == 0 ? u->home : shell;
    return base::Fail(fmt::format("{}{}: {}", what, where, std::strerror(f.err)));
  }
  // The child has not been waited for, so its number cannot have been reused and the pidfd surely
  // refers to it.
  p->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd < 0) {
    // Kernels without pidfd: the loop cannot see the end; give up on it.
    int e = errno;
    ::kill(pid, SIGKILL);
    p->Wait();
    return base::Fail(fmt::format("pidfd_open: {}", std::strerror(e)));
  }
  ::fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
  // Just the parent's ends stop blocking; the child's ends are separate open files and keep the
  // blocking mode that ordinary programs expect.
  for (int fd : {p->tty, p->in, p->out, p->err})
    if (fd >= 0) setNonBlocking(fd);
  return p;
}

}  // namespace kestramar::agent
