#pragma once
// Tests only: real resolvers (unbound, kresd, dnsdist) started inside a
// test's loopback-only namespace, each one ready when it says so on its own
// output, which the test reads through a pipe. Header-only, so that it links
// into no production target.
//
// Ports inside the namespace: unbound answers plain DNS on 5353 and, with
// `https`, DNS over HTTPS on 8443; kresd serves DoH on 8453 and dnsdist on
// 8444, both in front of that unbound. Certificates come from MakeTestCA.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/testing/shell.h"
#include "platform/dns/netns_fixture.h"

extern char** environ;

namespace kestramar::dns::testing {

inline constexpr int kUnboundPort = 5353;
inline constexpr int kUnboundDoHPort = 8443;
inline constexpr int kDnsdistDoHPort = 8444;
inline constexpr int kKresdDoHPort = 8453;
// How long a peer may take to say it is ready before the test gives up: a
// time-out for a broken run, not the expected start time.
inline constexpr std::chrono::seconds kReadyLimit{60};

// Whether every one of the programs is on PATH (sh's "command -v a b" looks
// only at the last one's status).
inline bool HaveTools(std::initializer_list<std::string_view> tools) {
  for (std::string_view t : tools) {
    if (base::testutil::Sh("command -v " + std::string(t) + " >/dev/null").status != 0) return false;
  }
  return true;
}

// A process started inside a namespace; everything it prints on standard
// output and error is collected. Stopped (SIGTERM, then reaped) when the
// object goes, before the namespace is removed.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Runs `argv` as "ip netns exec NAME argv..." with /dev/null as input and
  // no descriptor of the test but the output pipe.
  bool Start(const LoopbackNetns& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns.name()};
    all.insert(all.end(), argv.begin(), argv.end());
    return StartHere(all);
  }

  // The same without entering a namespace: the process shares the calling
  // thread's (for a test whose thread already moved into one of its own).
  // `argv[0]` is looked up on PATH.
  bool StartHere(std::vector<std::string> all) {
    if (all.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
    return true;
  }

  // Waits until the output holds `text`; false when the process ended or
  // the limit passed first.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = kReadyLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
           out_.find(text) != std::string::npos;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Ends the process and returns everything it printed.
  std::string Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      {
        std::lock_guard lock(mu_);
        reaped_ = true;
      }
    }
    if (reader_.joinable()) reader_.join();
    return Output();
  }

 private:
  // Reads until end of file, or, once the process is reaped, until the pipe
  // stays empty (a descendant might keep it open).
  void Read(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        std::lock_guard lock(mu_);
        if (reaped_) break;
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  bool reaped_ = false;
};

// The test's own CA (dir/ca.crt) and a leaf it signed for localhost and
// 127.0.0.1 (dir/tls.key, dir/tls.crt).
inline base::testutil::CmdResult MakeTestCA(const std::string& dir) {
  return base::testutil::Sh(
      "cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca"
      " -keyout ca.key -out ca.crt 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
      " -keyout tls.key -out tls.csr 2>&1"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext"
      " && openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
      " -out tls.crt 2>&1");
}

struct UnboundOptions {
  // Records as unbound's local-data takes them ("app.corp.test. 60 IN A 10.250.1.10").
  std::vector<std::string> local_data;
  // Also DNS over HTTPS on 8443 with dir/tls.key and dir/tls.crt.
  bool https = false;
  // One line per query received, "ADDR NAME TYPE CLASS".
  bool log_queries = false;
  // More lines of the server clause ("local-zone: \"refused.test.\" refuse"),
  // and clauses after it ("stub-zone:\n  name: ..."), as written.
  // (Defaulted explicitly, so that designated initializers may leave them out.)
  std::vector<std::string> server_lines = {};
  std::string clauses = {};
  // Where plain DNS is answered ("127.0.0.1@53"); empty: 127.0.0.1 on kUnboundPort.
  std::string listen = {};
};

// Writes dir/unbound.conf for unbound answering only its local data (it
// never recurses).
inline bool WriteUnboundConf(const std::string& dir, const UnboundOptions& o) {
  {
    std::ofstream conf(dir + "/unbound.conf");
    conf << "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir
         << "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: "
         << (o.listen.empty() ? "127.0.0.1@" + std::to_string(kUnboundPort) : o.listen) << "\n";
    if (o.log_queries) conf << "  log-queries: yes\n";
    if (o.https) {
      conf << "  interface: 127.0.0.1@" << kUnboundDoHPort << "\n  https-port: " << kUnboundDoHPort
           << "\n  http-endpoint: \"/dns-query\"\n  tls-service-key: \"" << dir << "/tls.key\"\n"
           << "  tls-service-pem: \"" << dir << "/tls.crt\"\n";
    }
    conf << "  module-config: \"iterator\"\n  local-zone: \".\" static\n";
    for (const auto& rr : o.local_data) conf << "  local-data: '" << rr << "'\n";
    for (const auto& line : o.server_lines) conf << "  " << line << "\n";
    conf << o.clauses << "remote-control:\n  control-enable: no\n";
    if (!conf) return false;
  }
  return true;
}

// That unbound in `ns`, configured in dir/unbound.conf; ready once it has
// logged "start of service", which it does after opening every listening
// socket.
inline bool StartUnbound(PeerProcess& p, const LoopbackNetns& ns, const std::string& dir, const UnboundOptions& o) {
  return WriteUnboundConf(dir, o) && p.Start(ns, {"unbound", "-d", "-c", dir + "/unbound.conf"}) &&
         p.WaitFor("start of service");
}

// The same in the calling thread's namespace (see PeerProcess::StartHere).
inline bool StartUnboundHere(PeerProcess& p, const std::string& dir, const UnboundOptions& o) {
  return WriteUnboundConf(dir, o) && p.StartHere({"unbound", "-d", "-c", dir + "/unbound.conf"}) &&
         p.WaitFor("start of service");
}

// kresd serving DoH (HTTP/2) on 8453, asking the unbound on 5353 for names
// under corp.test. and refusing everything else; its configuration prints a
// line of its own after the listener is bound.
inline bool StartKresd(PeerProcess& p, const LoopbackNetns& ns, const std::string& dir) {
  {
    std::ofstream conf(dir + "/kresd.conf");
    conf << "net.listen('127.0.0.1', " << kKresdDoHPort << ", {kind='doh2'})\n"
         << "net.tls('" << dir << "/tls.crt', '" << dir << "/tls.key')\n"
         << "modules.load('policy')\n"
         << "policy.add(policy.suffix(policy.STUB('127.0.0.1@" << kUnboundPort << "'), {todname('corp.test.')}))\n"
         << "policy.add(policy.all(policy.REFUSE))\n"
         << "trust_anchors.remove('.')\n"
         << "io.stderr:write('test: kresd listening\\n')\n";
    if (!conf) return false;
  }
  const std::string run = dir + "/kresd";
  if (base::testutil::Sh("mkdir -p " + run).status != 0) return false;
  return p.Start(ns, {"kresd", "-n", "-c", dir + "/kresd.conf", run}) && p.WaitFor("test: kresd listening");
}

// dnsdist serving DoH on 8444 in front of the unbound on 5353; ready once
// its health check has found that unbound up, which follows the binding of
// its listeners.
inline bool StartDnsdist(PeerProcess& p, const LoopbackNetns& ns, const std::string& dir) {
  {
    std::ofstream conf(dir + "/dnsdist.conf");
    conf << "setSecurityPollSuffix('')\n"
         << "addDOHLocal('127.0.0.1:" << kDnsdistDoHPort << "', '" << dir << "/tls.crt', '" << dir
         << "/tls.key', '/dns-query')\n"
         << "newServer({address='127.0.0.1:" << kUnboundPort << "'})\n";
    if (!conf) return false;
  }
  return p.Start(ns, {"dnsdist", "--supervised", "--disable-syslog", "-C", dir + "/dnsdist.conf"}) &&
         p.WaitFor("as 'up'");
}

}  // namespace kestramar::dns::testing
