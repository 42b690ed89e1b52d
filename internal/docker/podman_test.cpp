// The client against podman's Engine API as the real Engine: containers
// without a network, named from the run's prefix, removed at the end.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>

#include "internal/docker/client.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"

extern char** environ;

namespace kestramar::docker {
namespace {

namespace asio = boost::asio;
using base::testutil::Sh;
using namespace std::chrono_literals;

class PodmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sh("command -v podman && command -v runc && test -x /bin/busybox").status != 0) {
      GTEST_SKIP() << "podman, runc or busybox-static is not installed";
    }
    std::mt19937 rng(std::random_device{}());
    prefix_ = fmt::format("km{:x}{:02x}", getpid(), rng() % 256);
    conf_ = run_.File("c.conf");
    std::ofstream(conf_) << "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=4096:4096\"]\n"
                            "[engine]\nruntime = \"runc\"\n";
    socket_ = run_.File("podman.sock");
    // The test listens on the socket itself and hands it to the service
    // (socket activation): a connection made now waits in the backlog until
    // the service takes it, so nothing waits for the service to come up.
    ASSERT_TRUE(StartService());
    auto image = Podman(fmt::format(
        "sh -c 'mkdir -p {0}/fs/bin && cp /bin/busybox {0}/fs/bin/ && ln -sf busybox {0}/fs/bin/sh && ln -sf busybox {0}/fs/bin/sleep && "
        "tar -C {0}/fs -cf {0}/fs.tar .' && podman import {0}/fs.tar localhost/{1}-busybox:1",
        run_.path().string(), prefix_));
    ASSERT_EQ(image.status, 0) << image.out;
    imported_ = true;
  }
  void TearDown() override {
    for (const auto& name : made_) IgnoreResult(Podman("podman rm -f -t 0 " + name));
    if (imported_) IgnoreResult(Podman(fmt::format("podman rmi -f localhost/{}-busybox:1", prefix_)));
    if (service_ > 0) {
      kill(service_, SIGTERM);
      int st = 0;
      waitpid(service_, &st, 0);
    }
  }

  static void IgnoreResult(const base::testutil::CmdResult&) {}

  base::testutil::CmdResult Podman(const std::string& cmd) {
    return Sh(fmt::format("CONTAINERS_CONF={} {} 2>&1", conf_, cmd));
  }
  // A container of the imported image that sleeps, without a network.
  void Make(const std::string& name, const std::string& flags, bool start) {
    auto r = Podman(fmt::format("podman {} --network none --name {} {} localhost/{}-busybox:1 /bin/sleep 600",
                                start ? "run -d" : "create", name, flags, prefix_));
    made_.push_back(name);  // removed at the end even when half made
    ASSERT_EQ(r.status, 0) << r.out;
  }

  bool StartService() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || socket_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = run_.File("podman.log");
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

  template <class T>
  T Run(asio::awaitable<T> task) {
    return loop_.Run(std::move(task));
  }

  base::testutil::TempDir run_{"km-podman-"};
  std::string prefix_, conf_, socket_;
  pid_t service_ = -1;
  bool imported_ = false;
  std::vector<std::string> made_;
  base::SystemClock clock_;
  base::testutil::IoLoop loop_;
};

TEST_F(PodmanTest, ListsAndLooksUpRealContainers) {
  const std::string plain = prefix_ + "-plain", web = prefix_ + "-web1", stopped = prefix_ + "-stopped";
  const std::string service = prefix_ + "-web";
  Make(web, "--label com.docker.compose.service=" + service, true);
  Make(plain, "", true);
  Make(stopped, "", false);

  Client client(socket_, clock_);
  auto listed = Run(client.List(base::Context::Background()));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<Container> ours;
  for (auto& c : *listed) {
    if (c.Name.starts_with(prefix_)) ours.push_back(c);
  }
  ASSERT_EQ(ours.size(), 2u);  // the stopped one is not listed
  EXPECT_EQ(ours[0].Name, plain);
  EXPECT_EQ(ours[0].Service, "");
  EXPECT_EQ(ours[1].Name, web);
  EXPECT_EQ(ours[1].Service, service);

  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {web, "the container has no address on the network"},      // found by name
      {service, "the container has no address on the network"},  // found through the filter
      {prefix_ + "-nosuch", "no running container with this name or compose service"},
      {stopped, "no running container with this name or compose service"},
  };
  for (const auto& c : cases) {
    auto got = Run(client.Lookup(base::Context::Background(), c.name, ""));
    ASSERT_FALSE(got) << c.name << ": " << got->ToString();
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestramar::docker
