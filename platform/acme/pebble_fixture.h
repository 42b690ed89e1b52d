#pragma once
// Tests only: a test CA (pebble, with pebble-challtestsrv as its resolver)
// in a network namespace of its own.
//
// The constructor moves the calling thread into a new network namespace
// with only a loopback interface, and starts the CA there; threads and
// processes started afterwards from this thread share it, so whatever the
// test serves on 127.0.0.1 is what the CA reaches and nothing leaves the
// machine. The destructor stops the CA and moves the thread back. Make the
// fixture before any thread of the test starts.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/shell.h"

namespace kestramar::acme::testing {

// What `cmd` printed; its exit status in `status` when asked for.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  base::testutil::CmdResult r = base::testutil::Sh(cmd);
  if (status) *status = r.status;
  return r.out;
}

class Pebble {
 public:
  struct Options {
    static Options AlwaysValid() {
      Options o;
      o.always_valid = true;
      return o;
    }
    int http_port = 5002;        // where the CA checks HTTP-01
    int tls_port = 5001;         // where the CA checks TLS-ALPN-01
    int validity_seconds = 0;    // 0: the CA's default
    bool always_valid = false;   // every challenge passes unchecked
    int nonce_reject_percent = 0;
    std::vector<std::string> blocklist;  // names the CA refuses
    // The resolver the CA asks ("127.0.0.1:5300"); empty: a challenge test
    // server on 127.0.0.1:8053 that answers every A with 127.0.0.1.
    std::string dns_server;
  };

  // Why the CA cannot run here (empty when it can).
  static std::string SkipReason() {
    if (geteuid() != 0) return "needs root for a network namespace";
    for (const char* bin : {"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv", "/usr/bin/openssl", "/usr/bin/curl"}) {
      if (access(bin, X_OK) != 0) return fmt::format("{} is not installed", bin);
    }
    return {};
  }

  explicit Pebble(Options o) : opts_(std::move(o)) {
    char tmpl[] = "/tmp/km-pebble-XXXXXX";
    if (!mkdtemp(tmpl)) {
      Failed("mkdtemp");
      return;
    }
    dir_ = tmpl;
    saved_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ns_ < 0 || unshare(CLONE_NEWNET) != 0) {
      Failed("unshare network namespace");
      return;
    }
    in_ns_ = true;
    if (!LoopbackUp()) {
      Failed("loopback up");
      return;
    }
    int st = 0;
    std::string out = Shell(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {0}/tls.key -out {0}/tls.crt",
        dir_), &st);
    if (st != 0) {
      Failed("listener certificate: " + out);
      return;
    }
    std::string blocklist;
    for (const auto& b : opts_.blocklist) blocklist += (blocklist.empty() ? "\"" : ",\"") + b + "\"";
    std::ofstream(dir_ + "/pebble.json") << fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:15000",)"
        R"("certificate":"{0}/tls.crt","privateKey":"{0}/tls.key","httpPort":{1},"tlsPort":{2},)"
        R"("ocspResponderURL":"","externalAccountBindingRequired":false,"domainBlocklist":[{3}]{4}}}}})",
        dir_, opts_.http_port, opts_.tls_port, blocklist,
        opts_.validity_seconds > 0 ? fmt::format(",\"certificateValidityPeriod\":{}", opts_.validity_seconds) : "");
    if (opts_.dns_server.empty()) {
      Start("cts", {"/usr/bin/pebble-challtestsrv", "-management", "127.0.0.1:8055", "-dns01", "127.0.0.1:8053",
                    "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv6", ""},
            {});
    }
    const std::string resolver = opts_.dns_server.empty() ? "127.0.0.1:8053" : opts_.dns_server;
    Start("pebble", {"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver", resolver},
          {"PEBBLE_VA_NOSLEEP=1", fmt::format("PEBBLE_WFE_NONCEREJECT={}", opts_.nonce_reject_percent),
           "PEBBLE_AUTHZREUSE=0", opts_.always_valid ? "PEBBLE_VA_ALWAYS_VALID=1" : "PEBBLE_VA_ALWAYS_VALID=0"});
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Shell(fmt::format("curl -sf --max-time 2 --cacert {0}/tls.crt https://127.0.0.1:14000/dir", dir_), &st);
      if (st == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready_) {
      Failed("pebble did not come up: " + Log("pebble"));
      return;
    }
  }

  ~Pebble() {
    for (pid_t p : pids_) kill(p, SIGTERM);
    for (pid_t p : pids_) {
      for (int i = 0; i < 50; ++i) {
        if (waitpid(p, nullptr, WNOHANG) == p) {
          p = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    if (in_ns_) setns(saved_ns_, CLONE_NEWNET);
    if (saved_ns_ >= 0) close(saved_ns_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string DirectoryUrl() const { return "https://127.0.0.1:14000/dir"; }
  // The certificate of the CA's own listener: the root a client of the
  // CA's API trusts.
  std::string ListenerCaPem() const { return Read(dir_ + "/tls.crt"); }
  // The root of the certificates the CA issues (new at every start).
  std::string IssuingRootPem() const {
    return Shell(fmt::format("curl -sf --max-time 5 --cacert {}/tls.crt https://127.0.0.1:15000/roots/0", dir_));
  }
  std::string Log(const std::string& name) const { return Read(dir_ + "/" + name + ".log"); }
  const std::string& dir() const { return dir_; }
  // Starts another peer in the CA's namespace, logging to Log(name); it is
  // stopped with the CA.
  void StartPeer(const std::string& name, std::vector<std::string> args) { Start(name, std::move(args), {}); }

 private:
  void Failed(std::string what) { error_ = what + ": " + std::strerror(errno); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool LoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
  }
  void Start(const std::string& name, std::vector<std::string> args, std::vector<std::string> env) {
    std::string log = dir_ + "/" + name + ".log";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
  }

  Options opts_;
  std::string dir_;
  std::string error_;
  int saved_ns_ = -1;
  bool in_ns_ = false;
  bool ready_ = false;
  std::vector<pid_t> pids_;
};

}  // namespace kestramar::acme::testing
