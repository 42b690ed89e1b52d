// Black-box checks of the front: the test server executable on loopback,
// driven with curl and openssl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <thread>

#include "internal/server/test_util.h"

namespace kestramar::server {
namespace {

using namespace std::chrono_literals;
using testutil::Sh;

class FrontProcess {
 public:
  explicit FrontProcess(std::vector<std::string> args) {
    log_path_ = dir_.str() + "/server.log";
    args.insert(args.begin(), {KM_FRONT_SERVER, "--data-dir", dir_.str() + "/data"});
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~FrontProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const {
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits for the "listening" record; false when the process ended first.
  bool WaitListening() {
    for (int i = 0; i < 100; ++i) {
      std::smatch m;
      std::string log = Log();
      if (std::regex_search(log, m, std::regex("msg=listening https=\\S+:(\\d+) http=(\\S*)"))) {
        https_port = std::stoi(m[1]);
        std::string h = m[2];
        if (!h.empty() && h[0] != '"') http_port = std::stoi(h.substr(h.rfind(':') + 1));
        return true;
      }
      if (Exited(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Whether the process ended within `wait`; its exit status in `status`.
  bool Exited(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The descriptors the process holds open.
  int OpenDescriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  int https_port = 0, http_port = 0, status = -1;

 private:
  testutil::TempDir dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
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
  EXPECT_NE(p.Log().find("msg=\"panic in handler\" path=/api/v1/fault"), std::string::npos) << p.Log();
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
  int before = p.OpenDescriptors();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.https_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The server has accepted it once it holds one more descriptor.
  auto accept_deadline = std::chrono::steady_clock::now() + 10s;
  while (p.OpenDescriptors() <= before && std::chrono::steady_clock::now() < accept_deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(p.OpenDescriptors(), before) << "the server never accepted the connection";
  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(10s));
  EXPECT_EQ(p.status, 0) << p.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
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
