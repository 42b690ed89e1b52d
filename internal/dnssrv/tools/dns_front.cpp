// km-dns-front: the mesh DNS answerer behind the DNS transport, with a fixed
// snapshot and asking device, for dig, kdig and dnsperf. Not the server.
//
//   km-dns-front [--listen 127.0.0.1:5300] (--fixture FILE --device ID | --synth N)
//                [--queries FILE] [--unbound FILE]
//                [--upstream URL --ca FILE [--workers N]] [--filter-names N]
//                [--udp-loops N] [--udp-batch N] [--threads N]
//
// --synth N builds an organisation of N devices and asks as its client
// laptop; --queries writes the workload's "name TYPE" lines for dnsperf;
// --unbound writes unbound server settings that answer the same names the
// same way from local data (the benchmark's reference server).
// --upstream makes the synthetic organisation forward to that DoH URL through
// a client built like the server's default one, but trusting the CA file
// --ca and allowed to reach loopback (its requests run on the event loop;
// --workers sizes the worker pool, default 16). --filter-names N subscribes
// the synthetic organisation to two filter lists of N names each (hosts
// format, names the workload never asks), loaded into a filter cache before
// the front serves, so that every answer asks both lists' verdicts.
// --udp-loops sets how many UDP queries are answered at once (default 8;
// forwarded misses wait on their upstream); --udp-batch how many datagrams
// a loop takes per system call (default 16); --threads how many threads run
// the event loop (default 1).
// Prints "listening ADDRESS" once serving; ends on SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/controlproto/time.h"
#include "internal/dnsfilter/filter.h"
#include "internal/dnssrv/doh_upstream.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/dnssrv/front.h"
#include "internal/doh/doh.h"
#include "internal/policy/dns.h"
#include "internal/policy/fixture.h"

using namespace kestramar;

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5300", fixture, device, queries, unbound, upstream, ca;
  int synth = 0, workers = 16, udp_loops = 8, udp_batch = 16, filter_names = 0, threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    else if (flag == "--fixture") fixture = argv[i + 1];
    else if (flag == "--device") device = argv[i + 1];
    else if (flag == "--queries") queries = argv[i + 1];
    else if (flag == "--unbound") unbound = argv[i + 1];
    else if (flag == "--synth") synth = std::atoi(argv[i + 1]);
    else if (flag == "--upstream") upstream = argv[i + 1];
    else if (flag == "--ca") ca = argv[i + 1];
    else if (flag == "--workers") workers = std::atoi(argv[i + 1]);
    else if (flag == "--udp-loops") udp_loops = std::atoi(argv[i + 1]);
    else if (flag == "--udp-batch") udp_batch = std::atoi(argv[i + 1]);
    else if (flag == "--filter-names") filter_names = std::atoi(argv[i + 1]);
    else if (flag == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "km-dns-front: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const base::TimePoint now = *controlproto::ParseTime("2026-03-01T12:00:00Z");
  dnssrv::FrontSetup setup;
  dnssrv::FrontWorkload work;
  if (synth > 0) {
    std::vector<std::string> upstreams;
    if (!upstream.empty()) upstreams.push_back(upstream);
    std::vector<std::string> lists;
    if (filter_names > 0) lists = {"one", "two"};
    work = dnssrv::SynthWorkload(synth, now, std::move(upstreams), std::move(lists));
    setup = work.setup;
  } else {
    std::ifstream in(fixture);
    std::stringstream text;
    text << in.rdbuf();
    auto snap = policy::LoadFixture(text.str());
    if (!snap) {
      std::fprintf(stderr, "km-dns-front: %s\n", snap.error().message().c_str());
      return 1;
    }
    setup.snapshot = *snap;
    setup.org = setup.snapshot->org().ID;
    setup.device = device;
    setup.now = now;
  }
  if (!queries.empty()) {
    std::ofstream out(queries);
    for (const auto& [name, type] : work.queries) out << name << (type == dns::kTypeA ? " A\n" : " AAAA\n");
  }
  if (!unbound.empty()) {
    std::ofstream out(unbound);
    out << "  local-zone: \"corp.internal.\" static\n  local-zone: \"blocked.test.\" static\n";
    for (const std::string& name : work.answered) {
      policy::Verdict v = policy::Resolve(*setup.snapshot, setup.device, name, now, false, nullptr);
      for (const netip::Addr& a : v.addrs) {
        out << "  local-data: \"" << name << " 60 IN " << (a.Is4() ? "A " : "AAAA ") << a.ToString() << "\"\n";
      }
    }
    for (const std::string& name : work.blocked) out << "  local-data: \"" << name << " 60 IN A 0.0.0.0\"\n";
  }
  base::SystemClock clock;
  dnssrv::Server answerer;
  answerer.TunnelHost = [] { return std::string("ctrl.kestramar.test"); };
  answerer.Clock = &clock;
  std::unique_ptr<base::WorkerPool> pool;
  if (!upstream.empty() || filter_names > 0) {
    pool = std::make_unique<base::WorkerPool>(static_cast<unsigned>(std::max(1, workers)));
  }
  if (!upstream.empty()) {
    answerer.Upstream = std::make_shared<dnssrv::DohUpstream>(doh::NewDefault(
        *pool, clock, {.address_check_for_tests = [](const netip::Addr&) { return true; }, .ca_file_for_tests = ca}));
  }
  boost::asio::io_context io(threads);
  std::unique_ptr<dnssrv::FilterCache> filters;
  if (filter_names > 0 && synth > 0) {
    std::map<std::string, std::string> stored;
    for (const char* list : {"one", "two"}) {
      auto parsed = dnsfilter::Parse("hosts", dnssrv::SynthHostsList(static_cast<std::size_t>(filter_names), list));
      if (!parsed) {
        std::fprintf(stderr, "km-dns-front: %s\n", parsed.error().message().c_str());
        return 1;
      }
      stored[list] = std::move(parsed->content);
    }
    filters = std::make_unique<dnssrv::FilterCache>(io.get_executor(), *pool, clock, base::Logger());
    filters->Load = [stored = std::move(stored)](const base::Context&, const std::string&,
                                                 const std::string& list) -> base::Result<std::string> {
      return stored.at(list);
    };
    for (const char* list : {"one", "two"}) {
      auto warm = boost::asio::co_spawn(io, filters->Warm(setup.org, list), boost::asio::use_future);
      while (warm.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
      warm.get();
    }
    io.restart();
    answerer.Filters = filters.get();
  }
  dns::ServerOptions opts;
  opts.address = listen;
  opts.udp_loops = static_cast<std::size_t>(std::max(1, udp_loops));
  opts.udp_batch = static_cast<std::size_t>(std::max(1, udp_batch));
  dns::Server server(io, clock, base::Logger(), dnssrv::FrontHandler(answerer, setup), opts);
  if (auto st = server.Start(base::Context::Background()); !st) {
    std::fprintf(stderr, "km-dns-front: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.Addr().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (std::thread& t : more) t.join();
  // Close needs the loop running to join the server's tasks.
  io.restart();
  std::thread closer([&] {
    server.Close();
    filters.reset();
    io.stop();
  });
  io.run();
  closer.join();
  answerer.Upstream.reset();  // waits for its client's requests before the pool goes
  return 0;
}
