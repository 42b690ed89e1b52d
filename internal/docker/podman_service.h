#pragma once
// Tests only: podman's Engine API service as the real Engine, on a socket
// in a directory of the test's, with a busybox image imported under the
// run's prefix. Containers run without a network; every container made and
// the image are removed, and the service ended, when the object goes.
// Header-only, so that it links into no production target.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/testing/shell.h"

extern char** environ;

namespace kestramar::docker::testutil {

class PodmanService {
 public:
  // Why the service cannot run here, or empty.
  static std::string Unavailable() {
    if (base::testutil::Sh("command -v podman && command -v runc && test -x /bin/busybox").status != 0) {
      return "podman, runc or busybox-static is not installed";
    }
    return "";
  }

  // `dir` holds the socket, the configuration and the image's files.
  explicit PodmanService(std::string dir) : dir_(std::move(dir)) {
    std::mt19937 rng(std::random_device{}());
    prefix_ = fmt::format("km{:x}{:02x}", ::getpid(), rng() % 256);
    conf_ = dir_ + "/c.conf";
    socket_ = dir_ + "/podman.sock";
  }
  ~PodmanService() {
    for (const auto& name : made_) (void)Podman("podman rm -f -t 0 " + name);
    if (imported_) (void)Podman(fmt::format("podman rmi -f {}", Image()));
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      int st = 0;
      ::waitpid(service_, &st, 0);
    }
  }
  PodmanService(const PodmanService&) = delete;
  PodmanService& operator=(const PodmanService&) = delete;

  // Starts the service and imports the image; empty, or what failed.
  std::string Start() {
    std::ofstream(conf_) << "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=4096:4096\"]\n"
                            "[engine]\nruntime = \"runc\"\n";
    if (!StartService()) return "cannot start podman system service";
    auto image = Podman(fmt::format(
        "sh -c 'mkdir -p {0}/fs/bin && cp /bin/busybox {0}/fs/bin/ && ln -sf busybox {0}/fs/bin/sh && "
        "ln -sf busybox {0}/fs/bin/sleep && tar -C {0}/fs -cf {0}/fs.tar .' && podman import {0}/fs.tar {1}",
        dir_, Image()));
    if (image.status != 0) return image.out;
    imported_ = true;
    return "";
  }

  const std::string& Socket() const { return socket_; }
  // Every container name starts with it.
  const std::string& Prefix() const { return prefix_; }

  base::testutil::CmdResult Podman(const std::string& cmd) const {
    return base::testutil::Sh(fmt::format("CONTAINERS_CONF={} {} 2>&1", conf_, cmd));
  }
  // A container of the image that sleeps, without a network; started when
  // `start`.
  base::testutil::CmdResult Make(const std::string& name, const std::string& flags, bool start) {
    made_.push_back(name);  // removed at the end even when half made
    return Podman(fmt::format("podman {} --network none --name {} {} {} /bin/sleep 600", start ? "run -d" : "create",
                              name, flags, Image()));
  }

 private:
  std::string Image() const { return fmt::format("localhost/{}-busybox:1", prefix_); }

  // The listener is made here and handed to the service (socket
  // activation): a connection made now waits in the backlog until the
  // service takes it, so nothing waits for the service to come up.
  bool StartService() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || socket_.size() >= sizeof addr.sun_path) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = dir_ + "/podman.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);  // the activated listener
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("CONTAINERS_CONF=" + conf_);
    env_strings.push_back("LISTEN_FDS=1");
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    // LISTEN_PID must name the service's own process: the shell sets it and
    // becomes the service.
    const char* argv[] = {"/bin/sh", "-c", "LISTEN_PID=$$ exec podman system service --time=0", nullptr};
    const bool spawned =
        posix_spawn(&service_, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), env.data()) == 0;
    if (!spawned) service_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    return spawned;
  }

  std::string dir_, prefix_, conf_, socket_;
  pid_t service_ = -1;
  bool imported_ = false;
  std::vector<std::string> made_;
};

}  // namespace kestramar::docker::testutil
