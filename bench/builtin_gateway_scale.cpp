// The server in this process with the built-in gateway over many
// organisations, each with an enrolled host serving an app on a verified
// external domain, so that the gateway runs one entry stack per
// organisation (a real netstack engine, a map stream, entry routes).
//
//   builtin_gateway_scale --orgs N [--settle SECONDS] [--hold SECONDS] [--keep DIR] [--log FILE] [--exit-after]
//
// Seeds a fresh data directory, serves (HTTPS and plain HTTP on loopback
// ports, public URL "https://localhost:PORT", the built-in gateway's entry
// turned on, as it is for a public host), and waits until every
// organisation's stack is running: its engine has brought its network up
// (which it logs; the gateway's own node, a shared one, runs no engine);
// it says how many did when 90 s pass first, and how many domains the
// entry routes (a plain HTTP request for each name). After --settle
// seconds (default 15) it prints the process's figures (resident and heap
// memory, threads, descriptors, the agent's armed timers), then waits up
// to --hold seconds (default 0) for the first health pass to end (it
// prints the line that gives the pass's length) and closes the server.
// --exit-after ends the process right after the figures instead, so that
// a heap profiler's "leaked" bytes are what was held then. Run it with 0
// organisations for the baseline: the figures per organisation are
// (figure at N - figure at 0) / N. Not a Google Benchmark program; run it
// pinned, e.g. on two processors:
//
//   taskset -c 11,12 builtin_gateway_scale --orgs 1000
//
// Nothing leaves the machine: the entry proxy's certificate issuer is a
// loopback port nobody listens on, and the hosts never connect. --log
// writes every line the server logs, at debug level, to FILE.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/config.h"
#include "internal/config/config.h"
#include "internal/controlproto/keys.h"
#include "internal/core/access_rules.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/networks.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/server/server.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "tests/common/seeded_service.h"

using namespace kestramar;
using namespace std::chrono_literals;

namespace {

// One organisation: its owner, a network with a key, a host enrolled with
// it, and an app on the host that the owner may use, whose external
// domain is verified.
base::Status seedOrg(const base::Context& ctx, core::Service& svc, store::Store& st, int i) {
  const std::string slug = fmt::format("org-{:04}", i);
  KM_ASSIGN_OR_RETURN(const testutil::SeededWebApp app, testutil::SeedWebApp(ctx, svc, st, slug, "host"));
  const testutil::SeededOwner& owner = app.owner;
  const core::ResourceView& resource = app.resource;
  // A published domain is served to those a rule lets in; it names the
  // app's web port: an entry route goes to a port.
  const sqlcgen::Queries q(st.DB.Writer());
  KM_TRY(q.CreateDomain(ctx, {.ID = "dom-" + slug, .OrgID = owner.org, .FQDN = fmt::format("app.{}.example.test", slug),
                              .Kind = "external", .ResourceID = resource.ID, .ResourcePortID = resource.Ports.front().ID,
                              .InternalOnly = 0, .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt,
                              .InjectHeaders = 1, .ZoneID = std::nullopt, .VerificationStatus = "verified",
                              .CreatedAt = 1, .UpdatedAt = 1}));
  return base::Ok();
}

// Keeps the log lines that tell how the gateway and the health checker do.
class WatchingSink final : public base::LogSink {
 public:
  // `all`: where every line goes as well (none: nowhere).
  explicit WatchingSink(std::FILE* all) : all_(all) {}
  void Write(std::string_view line) override {
    if (all_) std::fprintf(all_, "%.*s\n", static_cast<int>(line.size()), line.data());
    if (line.find("msg=\"network up\"") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++networks_;
      cv_.notify_all();
      return;
    }
    const bool error = line.find("level=ERROR") != std::string_view::npos;
    const bool wanted = error || line.find("built-in gateway") != std::string_view::npos ||
                        line.find("health: pass ") != std::string_view::npos ||
                        line.find("level=WARN") != std::string_view::npos;
    if (!wanted) return;
    std::lock_guard lock(mu_);
    if (error) ++errors_;
    if (line.find("built-in gateway enrolled") != std::string_view::npos) enrolled_ = true;
    // The first pass over the organisations' stacks: its length is logged
    // at debug, or as a warning when it overran the period. (A pass before
    // any stack runs checks no organisation.)
    if (pass_line_.empty() && line.find("health: pass ") != std::string_view::npos &&
        line.find("pass over 0 organisations") == std::string_view::npos)
      pass_line_ = std::string(line);
    // The setup token of this throw-away instance is no figure.
    const bool setup = line.find("setup_token") != std::string_view::npos;
    if (!setup && shown_++ < 40) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    cv_.notify_all();
  }
  bool WaitEnrolled(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return enrolled_; });
  }
  std::string WaitPassLine(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !pass_line_.empty(); });
    return pass_line_;
  }
  // Waits until `n` engines (one per stack) have brought their network
  // up; false when `limit` passed first.
  bool WaitNetworks(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return networks_ >= n; });
  }
  int Networks() {
    std::lock_guard lock(mu_);
    return networks_;
  }
  int Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::FILE* all_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool enrolled_ = false;
  int errors_ = 0;
  int networks_ = 0;
  int shown_ = 0;
  std::string pass_line_;
};

// A loopback TCP port free a moment ago, for the plain HTTP listener.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The status of a plain "GET /" for `host` on the loopback port: the
// front hands another name than its own to the gateway's entry, whose
// stack answers 404 for a domain it has no route for. -1 when no answer
// came within 5 s.
int plainStatus(int port, const std::string& host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int status = -1;
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n > 12) {
      buf[n] = '\0';
      if (std::strncmp(buf, "HTTP/1.1 ", 9) == 0) status = std::atoi(buf + 9);
    }
  }
  close(fd);
  return status;
}

struct Figures {
  double rss_mib = 0, heap_mib = 0;
  long threads = 0, fds = 0;
  std::size_t timers = 0;
};

Figures measure(const base::SystemClock& agent_clock) {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(e);
    ++f.fds;
  }
  const struct mallinfo2 mi = mallinfo2();
  f.heap_mib = static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
  f.timers = agent_clock.ArmedTimers();
  return f;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int orgs = -1, settle = 15, hold = 0;
  bool exit_after = false;
  std::string keep, log_file;
  bool bad = false;
  for (int i = 1; i < argc && !bad; ++i) {
    const std::string a = argv[i];
    const bool valued = a == "--orgs" || a == "--settle" || a == "--hold" || a == "--keep" || a == "--log";
    if (a == "--exit-after") exit_after = true;
    else if (!valued || i + 1 >= argc) bad = true;
    else if (a == "--orgs") orgs = std::atoi(argv[++i]);
    else if (a == "--settle") settle = std::atoi(argv[++i]);
    else if (a == "--hold") hold = std::atoi(argv[++i]);
    else if (a == "--log") log_file = argv[++i];
    else keep = argv[++i];
  }
  if (bad) orgs = -1;
  if (orgs < 0) {
    std::fprintf(stderr, "usage: builtin_gateway_scale --orgs N [--settle SECONDS] [--hold SECONDS] [--keep DIR] "
                 "[--log FILE] [--exit-after]\n");
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::string dir = keep;
  if (dir.empty()) {
    char tmpl[] = "/tmp/km-gwscale-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const std::string data = dir + "/data";
  const std::string master = base::Base64Encode(std::string(32, 's'));
  // The public URL names the HTTPS port, so that the stacks' relay is
  // this server's own.
  const int https_port = freePort();
  int http_port = freePort();
  while (http_port == https_port) http_port = freePort();
  const std::string public_url = "https://localhost:" + std::to_string(https_port);

  auto t0 = std::chrono::steady_clock::now();
  auto seeded = testutil::WithService(data, master, public_url,
                                      [&](const base::Context& ctx, core::Service& svc, store::Store& st) -> base::Status {
                                        for (int i = 0; i < orgs; ++i) KM_TRY(seedOrg(ctx, svc, st, i));
                                        // A gateway on a local public host has entry off; on here, so
                                        // that everything stays on loopback.
                                        KM_ASSIGN_OR_RETURN(auto gw, svc.EnsureBuiltinGateway(ctx));
                                        const std::vector<db::Value> args{gw.ID};
                                        KM_TRY(st.DB.Writer().ExecContext(
                                            ctx, "UPDATE shared_gateways SET entry_enabled = 1 WHERE id = ?1", args));
                                        return base::Ok();
                                      });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  std::printf("seeded %d organisations in %.1f s\n", orgs, secondsSince(t0));

  config::Config cfg;
  cfg.DataDir = data;
  cfg.PublicURL = public_url;
  cfg.MasterKey = master;
  cfg.Listen.HTTPS = "127.0.0.1:" + std::to_string(https_port);
  cfg.Listen.HTTP = "127.0.0.1:" + std::to_string(http_port);
  cfg.Gateway = "builtin";
  if (auto st = cfg.validate(); !st) {
    std::fprintf(stderr, "config: %s\n", st.error().message().c_str());
    return 1;
  }
  std::FILE* all = log_file.empty() ? nullptr : std::fopen(log_file.c_str(), "we");
  if (all) std::setvbuf(all, nullptr, _IOLBF, 0);
  auto sink = std::make_shared<WatchingSink>(all);
  // The engines tell that their network is up at debug level.
  const base::Logger log(sink, base::LogLevel::kDebug);
  base::Context run = base::Context::Background().WithCancel();
  auto server = server::Server::New(run, cfg, log);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  // The agent's timers on a clock of our own, to count them.
  base::SystemClock agent_clock;
  (*server)->GatewayConfig = [&agent_clock](agent::Config& c) {
    c.Clock = &agent_clock;
    c.ACMEDirectory = "https://127.0.0.1:9/directory";
    c.WireGuardAddr = "127.0.0.1:0";
  };

  const Figures before = measure(agent_clock);
  t0 = std::chrono::steady_clock::now();
  base::Status ran;
  std::thread serving([&] { ran = (*server)->Run(run); });
  int code = 0;
  if (!sink->WaitEnrolled(120s)) {
    std::fprintf(stderr, "the built-in gateway did not enrol within 120 s\n");
    code = 1;
  } else {
    const double enrolled = secondsSince(t0);
    double all_running = -1;
    if (sink->WaitNetworks(orgs, 90s)) all_running = secondsSince(t0) - enrolled;
    const int running = sink->Networks();
    std::printf("enrolled %.2f s after Run; %d of %d stack engines up", enrolled, running, orgs);
    if (all_running >= 0) std::printf(", all %.2f s after the enrolment\n", all_running);
    else std::printf(" when the wait ended\n");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const Figures after = measure(agent_clock);
    // Every stack has its domain's route: each name is answered (with a
    // redirect to HTTPS), not refused with a 404 (-1: no answer in 5 s).
    if (orgs > 0) {
      std::map<int, int> answers;
      for (int i = 0; i < orgs; ++i) ++answers[plainStatus(http_port, fmt::format("app.org-{:04}.example.test", i))];
      std::printf("entry: %d of %d domains routed; answers:", orgs - answers[404] - answers[-1], orgs);
      for (const auto& [status, n] : answers)
        if (n > 0) std::printf(" %d x%d", status, n);
      std::printf("\n");
    }
    std::printf("%-26s %10s %10s %12s\n", "", "before Run", "running", orgs ? "per org" : "");
    auto row = [&](const char* what, double b, double a, const char* unit) {
      if (orgs) std::printf("%-26s %10.2f %10.2f %12.4f %s\n", what, b, a, (a - b) / orgs, unit);
      else std::printf("%-26s %10.2f %10.2f\n", what, b, a);
    };
    row("resident memory (MiB)", before.rss_mib, after.rss_mib, "MiB");
    row("heap in use (MiB)", before.heap_mib, after.heap_mib, "MiB");
    row("threads", static_cast<double>(before.threads), static_cast<double>(after.threads), "");
    row("descriptors", static_cast<double>(before.fds), static_cast<double>(after.fds), "");
    row("agent's armed timers", static_cast<double>(before.timers), static_cast<double>(after.timers), "");
    std::printf("figures orgs=%d rss_mib=%.2f heap_mib=%.2f threads=%ld fds=%ld timers=%zu running_s=%.2f\n", orgs,
                after.rss_mib, after.heap_mib, after.threads, after.fds, after.timers, all_running);
    std::fflush(stdout);
    // Under a heap profiler, what is still allocated at the end is what
    // the running stacks hold.
    if (exit_after) std::_Exit(0);
    if (hold > 0) {
      const std::string pass = sink->WaitPassLine(std::chrono::seconds(hold));
      std::printf("health: %s\n", pass.empty() ? fmt::format("no pass ended within {} s", hold).c_str() : pass.c_str());
    }
  }
  const auto closing = std::chrono::steady_clock::now();
  run.Cancel();
  serving.join();
  auto closed = (*server)->Close();
  std::printf("closed in %.2f s (run: %s, close: %s); %d error lines logged\n", secondsSince(closing),
              ran ? "ok" : ran.error().message().c_str(), closed ? "ok" : closed.error().message().c_str(),
              sink->Errors());
  server->reset();
  if (keep.empty()) std::filesystem::remove_all(dir);
  return code;
}
