// One pass of the resource health checker in real time over many
// organisations, each entry stack scripted to dial loopback services:
//   http   services that answer the probe's request at once (the pass is
//          bound by the checker's own work);
//   raw    services that accept and stay silent (each probe waits out its
//          3 s window, so the pass is bound by the rounds of 64
//          organisations at once).
// Prints the pass's length and how the results came out. Not a Google
// Benchmark program; run it pinned, e.g. on two processors:
//
//   taskset -c 11,12 gateway_health_bench [MODE...] [--orgs N] [--targets N] [--threads N]
//
// (default: "http raw", 1,000 organisations of 10 targets, 2 threads).

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/health.h"
#include "internal/server/scripted_agent_testing.h"
#include "platform/base/asio_context.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/tls_client.h"

namespace asio = boost::asio;
using namespace kestramar;
using namespace std::chrono_literals;

namespace {

// A loopback TCP service: answers the first bytes read with an HTTP status
// line and closes, or holds the connection silent until the peer goes.
class LoopbackService {
 public:
  LoopbackService(asio::io_context& io, bool answers) {
    auto l = http::ListenTcp(io, "127.0.0.1:0");
    if (!l) {
      fmt::print(stderr, "listen: {}\n", l.error().message());
      std::exit(1);
    }
    listener_ = std::shared_ptr<http::Listener>(std::move(*l));
    addr_ = *netip::AddrPort::Parse(listener_->Addr());
    Loop(listener_, answers);
  }
  ~LoopbackService() { listener_->Close(); }
  netip::AddrPort Addr() const { return addr_; }

 private:
  static void Loop(std::shared_ptr<http::Listener> l, bool answers) {
    l->Accept([l, answers](base::Result<http::Conn> c) {
      if (!c) return;
      auto s = std::shared_ptr<http::ByteStream>(std::move(c->stream));
      asio::co_spawn(s->get_executor(), Serve(s, answers), asio::detached);
      Loop(l, answers);
    });
  }
  static http::Task<void> Serve(std::shared_ptr<http::ByteStream> s, bool answers) {
    auto token = asio::as_tuple(asio::use_awaitable);
    char buf[512];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), token);
    if (answers && !ec) {
      static const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*s, asio::buffer(reply), token);
      s->Close();
      co_return;
    }
    while (!ec) std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buf), token);
  }
  std::shared_ptr<http::Listener> listener_;
  netip::AddrPort addr_;
};

struct HealthFigures {
  std::chrono::milliseconds took{0};
  std::map<std::string, std::size_t> outcomes;  // "reachable" or the reason
};

HealthFigures onePass(asio::io_context& io, const std::string& mode, int orgs, int targets) {
  base::SystemClock clock;
  server::testutil::ScriptedAgent agent;
  for (int i = 0; i < orgs; ++i) agent.entry.push_back(fmt::format("org-{:05}", i));
  agent.dial = [&io](base::Context ctx, std::string, netip::AddrPort dst)
      -> base::Task<base::Result<http::ByteStreamPtr>> {
    auto dialled = http::DialTcp(asio::make_strand(io), dst.ToString());
    base::Result<http::ByteStreamPtr> conn = co_await base::WithContext(ctx, std::move(dialled));
    co_return conn;
  };
  // One service per target of an organisation, shared by all of them.
  std::vector<std::unique_ptr<LoopbackService>> services;
  std::vector<policy::HealthTarget> list;
  for (int k = 0; k < targets; ++k) {
    services.push_back(std::make_unique<LoopbackService>(io, mode == "http"));
    list.push_back(policy::HealthTarget{"app-" + std::to_string(k), services.back()->Addr(), mode});
  }

  std::mutex mu;
  HealthFigures f;
  int stored = 0;
  std::promise<void> all_stored;
  server::healthDeps d;
  d.agent = &agent;
  d.targets = [&list](base::Context, std::string) -> base::Task<base::Result<std::vector<policy::HealthTarget>>> {
    co_return list;
  };
  d.store = [&](const std::string&, std::optional<core::OrgHealth> h) {
    std::lock_guard lock(mu);
    for (const auto& [app, r] : h.value_or(core::OrgHealth{})) ++f.outcomes[r.Reachable ? "reachable" : r.Reason];
    if (++stored == orgs) all_stored.set_value();
  };
  d.clock = &clock;
  d.now = [&clock] { return clock.Now(); };
  d.log = base::Logger(std::make_shared<base::FdLogSink>(2), base::LogLevel::kWarn);
  d.tls = *http::TlsClientConfig::New("");

  base::Context ctx = base::Context::Background().WithCancel();
  std::promise<void> ended;
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(asio::make_strand(io), server::checkHealth(ctx, d, server::kHealthPeriod, server::kHealthProbeLimit),
                 [&ended](std::exception_ptr) { ended.set_value(); });
  all_stored.get_future().wait();
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ctx.Cancel();
  ended.get_future().wait();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes;
  int orgs = 1000, targets = 10, threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--orgs" || a == "--targets" || a == "--threads") && i + 1 < argc) {
      const int v = std::atoi(argv[++i]);
      (a == "--orgs" ? orgs : a == "--targets" ? targets : threads) = v;
    } else if (a == "http" || a == "raw") {
      modes.push_back(a);
    } else {
      fmt::print(stderr, "usage: {} [http|raw]... [--orgs N] [--targets N] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  if (modes.empty()) modes = {"http", "raw"};
  // Both ends of up to 64 x 32 probes are open at once.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  for (const auto& mode : modes) {
    HealthFigures f = onePass(io, mode, orgs, targets);
    std::string outcomes;
    for (const auto& [k, n] : f.outcomes) outcomes += fmt::format(" {}={}", k, n);
    fmt::print("{:<5} {} organisations x {} targets, {} threads: pass {:.3f} s;{}\n", mode, orgs, targets, threads,
               static_cast<double>(f.took.count()) / 1000.0, outcomes);
    std::fflush(stdout);
  }
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
