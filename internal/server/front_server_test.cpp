// Black-box checks of the front: the test server executable on loopback,
// driven with curl and openssl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "internal/server/test_util.h"

namespace kestramar::server {
namespace {

using namespace std::chrono_literals;
using testutil::Sh;

// The test server as a child process whose standard error is read as it
// comes, so that tests wait for its records rather than poll for them. The
// limits of the waits only stop a broken run.
class FrontProcess {
 public:
  explicit FrontProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {KM_FRONT_SERVER, "--data-dir", dir_.str() + "/data"});
    // Built before the fork: the child of a process with threads may only
    // make calls that take no locks.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, fd = pipe_fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      grew_.notify_all();
    });
  }
  ~FrontProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) close(pidfd_);
  }
  // What the process wrote to standard error so far; all of it once it has
  // exited.
  std::string Log() {
    std::unique_lock lock(mu_);
    if (exited_) grew_.wait_for(lock, 30s, [&] { return ended_; });
    return log_;
  }
  // Waits for the "listening" record; false when the process ended first.
  bool WaitListening() {
    std::smatch m;
    const std::regex listening("msg=listening https=\\S+:(\\d+) http=(\\S*)");
    std::unique_lock lock(mu_);
    grew_.wait_for(lock, 60s, [&] { return ended_ || std::regex_search(log_, m, listening); });
    if (!std::regex_search(log_, m, listening)) return false;
    https_port = std::stoi(m[1]);
    std::string h = m[2];
    if (!h.empty() && h[0] != '"') http_port = std::stoi(h.substr(h.rfind(':') + 1));
    return true;
  }
  // Waits until the process has written `part`.
  bool WaitLogged(std::string_view part) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, 30s, [&] { return log_.find(part) != std::string::npos; });
  }
  // Whether the process ended within `wait`; its exit status in `status`.
  bool Exited(std::chrono::milliseconds wait) {
    pollfd pfd{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || poll(&pfd, 1, static_cast<int>(wait.count())) != 1) return false;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::lock_guard lock(mu_);
    exited_ = true;
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }

  int https_port = 0, http_port = 0, status = -1;

 private:
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string log_;      // guarded by mu_, as are ended_ and exited_
  bool ended_ = false;   // the pipe reached its end
  bool exited_ = false;  // the process was reaped
  std::thread reader_;
};

TEST(FrontServer, ServesTheFrontOverTlsAndRedirectsPlainHttp) {
  FrontProcess p({"--http", "127.0.0.1:0", "--public-url", "https://access.example.test/", "--fault-route"});
  ASSERT_TRUE(p.WaitListening()) << p.Log();
  const std::string base = fmt::format("https://127.0.0.1:{}", p.https_port);

  auto r = Sh("curl -sk --http2 -D - " + base + "/healthz");
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nok")) << r.out;

  // The four security headers on every kind of answer.
  for (std::string args : {"/healthz", "/nowhere -X POST", "/api/v1", "/scim/x", "/auth/x",
                                  "/api/v1/fault", "/healthz -X POST", "/orgs/a"}) {
    r = Sh("curl -sk --http1.1 -D - -o /dev/null " + base + args);
    for (const char* h : {"Strict-Transport-Security: max-age=31536000", "X-Content-Type-Options: nosniff",
                          "Referrer-Policy: same-origin", "X-Frame-Options: DENY"}) {
      EXPECT_NE(r.out.find(h), std::string::npos) << args << "\n" << r.out;
    }
  }
  r = Sh("curl -sk --http1.1 -o /dev/null -w '%{http_code}' -X POST -D - " + base + "/healthz");
  EXPECT_NE(r.out.find("Allow: GET\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("405")) << r.out;
  r = Sh("curl -sk " + base + "/api/v1/fault");
  EXPECT_EQ(r.out, "internal error\n");
  EXPECT_TRUE(p.WaitLogged("msg=\"panic in handler\" path=/api/v1/fault")) << p.Log();
  EXPECT_EQ(Sh("curl -sk " + base + "/healthz").out, "ok");  // served on after the fault
  r = Sh("curl -sk -D - " + base + "/orgs/acme/devices");
  EXPECT_NE(r.out.find("web console was not built"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cache-control: no-cache"), std::string::npos) << r.out;

  r = Sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{redirect_url}}' 'http://127.0.0.1:{}/a/b?c=1'",
                     p.http_port));
  EXPECT_EQ(r.out, "308 https://access.example.test/a/b?c=1");
  // The target reaches the redirect as the client wrote it.
  for (const auto& [target, want] : {std::pair{"@evil.example/", "400 "},
                                     std::pair{"http://evil.example/a?b", "308 https://access.example.test/a?b"}}) {
    r = Sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{redirect_url}}' --request-target '{}' "
                       "'http://127.0.0.1:{}/'",
                       target, p.http_port));
    EXPECT_EQ(r.out, want) << target;
  }

  auto s_client = [&](const std::string& args) {
    return Sh(fmt::format("echo | timeout 10 openssl s_client -connect 127.0.0.1:{} {}", p.https_port, args));
  };
  r = s_client("-alpn http/1.1");
  EXPECT_NE(r.out.find("ALPN protocol: http/1.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subject=CN = Kestramar instance"), std::string::npos) << r.out;
  EXPECT_NE(s_client("-tls1_1").status, 0);
  // The exit status after a completed handshake depends on how the server
  // ends the connection; judge the handshake by what s_client printed.
  r = s_client("-tls1_2");
  EXPECT_NE(r.out.find("Protocol  : TLSv1.2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Cipher is (NONE)"), std::string::npos) << r.out;
}

TEST(FrontServer, SigtermEndsWithStatusZero) {
  FrontProcess p({});
  ASSERT_TRUE(p.WaitListening()) << p.Log();
  // A connection that never starts its handshake does not hold the
  // shutdown up.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.https_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connections leave the listener's queue in the order they came: once a
  // request on a later one is answered, the server has accepted this one.
  ASSERT_EQ(Sh(fmt::format("curl -sk https://127.0.0.1:{}/healthz", p.https_port)).out, "ok");
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(60s));
  EXPECT_EQ(p.status, 0) << p.Log();
  // A connection that held the shutdown up would run it into its deadline,
  // and the "stopped" record would carry that failure instead of "ok".
  EXPECT_NE(p.Log().find("msg=stopped https=ok"), std::string::npos) << p.Log();
  close(fd);
}

TEST(FrontServer, PortInUseEndsWithError) {
  FrontProcess first({});
  ASSERT_TRUE(first.WaitListening());
  FrontProcess second({"--https", fmt::format("127.0.0.1:{}", first.https_port)});
  ASSERT_TRUE(second.Exited(10s));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.Log().find(fmt::format("error: listen tcp 127.0.0.1:{}: bind: address already in use",
                                          first.https_port)),
            std::string::npos)
      << second.Log();
}

}  // namespace
}  // namespace kestramar::server
