// The device routes of the control server at load, without the channel's
// encryption: "/dns" for mesh names from 1,000 connections of 1,000
// devices, "/entry/check" of one entry session by an entry node (for a
// domain without and one with identity assertions), all
// served through the inner route table by concurrent requests on the
// benchmark's threads (run it pinned: taskset -c 0,1), and one tunnel
// stream's bytes from the server to the device through a real HTTP/2
// server and client over an in-memory pipe.
//
// Aims: "/dns" 40,000 queries a second with p99 under 5 ms; "/entry/check"
// 10,000 a second; one tunnel stream 200 MB/s.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <latch>
#include <thread>
#include <vector>

#include "bench/domain_fixture.h"
#include "internal/control/control_server.h"
#include "internal/control/db_writer.h"
#include "internal/controlproto/keys.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/message.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "internal/core/certificates.h"

namespace kestramar::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kDevices = 1000;
constexpr int kConcurrency = 256;  // requests in flight

std::string Fixture() {
  std::string devices;
  for (int i = 0; i < kDevices; ++i)
    devices += fmt::format(R"({{"id": "d{}", "owner": "u1", "addrs": ["100.64.{}.{}"]}},)", i, 1 + i / 200,
                           1 + i % 200);
  return fmt::format(R"({{
  "org": {{"id": "o1", "slug": "shop", "name": "Shop"}},
  "users": [{{"id": "u1", "email": "u1@shop.test", "name": "U"}}],
  "networks": {{"n1": "hq"}},
  "devices": [{}
    {{"id": "edge", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.9.1"],
     "flags": ["entry"], "caps": ["entry"]}},
    {{"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.9.2"]}}],
  "orgNodes": {{"edge": {{"regionId": 900, "region": "hq", "hostname": "edge.shop.test", "entryEnabled": true}}}},
  "apps": [{{"id": "a-web", "hostDevice": "srv", "ports": ["http=tcp/80:http"]}}],
  "rules": [{{"id": "r-web", "subject": "user:u1", "app": "a-web"}}],
  "domains": [{{"id": "d-web", "fqdn": "web.shop.test", "external": true, "verified": true, "app": "a-web",
               "port": "http"}},
              {{"id": "d-id", "fqdn": "id.shop.test", "external": true, "verified": true, "app": "a-web",
               "port": "http", "injectHeaders": true}}],
  "zones": ["shop.internal"]
}})",
                     devices);
}

struct World {
  bench::DomainFixture fx{"km-ctrl-device-bench"};
  base::WorkerPool pool{2};
  asio::io_context io;  // the requests; run by the benchmark's threads
  std::unique_ptr<ControlServer> srv;
  http::Handler mux;
  std::vector<base::Context> conns;  // one per device
  base::Context edge = base::Context::Background();
  std::string token;     // of web.shop.test
  std::string id_token;  // of id.shop.test, which gets identity assertions
  std::vector<std::string> queries;

  World() {
    const auto ctx = base::Context::Background();
    bench::Check(fx.svc->EnsureInstance(ctx));
    bench::Check(testing::WriteFixture(ctx, *fx.store, Fixture()));
    auto conn = [&](const std::string& device) {
      const auto m = controlproto::NewMachinePrivate();
      fx.Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {m.Public().String(), device});
      return ctx.WithValue(ctxKey, peerInfo{m.Public(), "192.0.2.1", std::make_shared<connDevice>(), false});
    };
    for (int i = 0; i < kDevices; ++i) conns.push_back(conn("d" + std::to_string(i)));
    edge = conn("edge");
    Options o;
    o.io = &io;
    o.pool = &pool;
    srv = bench::Check(New(ctx, *fx.svc, base::Logger(), std::move(o)));
    mux = http::AsHandler(srv->mux);
    const std::string code = bench::Check(fx.svc->Certificates().IssueEntryCode(ctx, "o1", "u1", "d-web"));
    const std::string id_code = bench::Check(fx.svc->Certificates().IssueEntryCode(ctx, "o1", "u1", "d-id"));
    for (int i = 0; i < kDevices; ++i) {
      dns::Message q;
      q.id = static_cast<std::uint16_t>(i);
      q.rd = true;
      auto& question = q.question.Add();
      question.name = fmt::format("d{}.shop.internal.", (i * 7) % kDevices);
      question.type = dns::kTypeA;
      std::vector<std::uint8_t> wire;
      bench::Check(dns::Pack(q, wire));
      queries.emplace_back(wire.begin(), wire.end());
    }
    // Warm: every connection's device cache and the organisation's worker.
    Serve(kDevices, [&](int i) { return Call(conns[i], "/dns", queries[i]); });
    token = Redeem(code, "web.shop.test");
    id_token = Redeem(id_code, "id.shop.test");
  }
  // The session token a redemption of `code` for `domain` gives.
  std::string Redeem(const std::string& code, const std::string& domain) {
    auto r = asio::co_spawn(
        io, Call(edge, "/entry/redeem", fmt::format(R"({{"code":"{}","domain":"{}"}})", code, domain)),
        asio::use_future);
    io.run();
    io.restart();
    const std::string body = r.get();
    const auto at = body.find(R"("token":")");
    if (at == std::string::npos) {
      std::fprintf(stderr, "redeem failed: %s\n", body.c_str());
      std::abort();
    }
    return body.substr(at + 9, body.find('"', at + 9) - at - 9);
  }
  ~World() {
    srv->Close();
    srv.reset();
  }

  // One request through the route table; the reply's body.
  http::Task<std::string> Call(base::Context c, std::string path, std::string body) {
    http::Request req("POST", std::move(path), {}, std::move(body));
    req.SetContext(std::move(c));
    http::Recorder w;
    co_await mux(w, req);
    if (w.status() != 200) {
      std::fprintf(stderr, "status %d: %s\n", w.status(), w.body().c_str());
      std::abort();
    }
    co_return w.body();
  }

  // `n` requests made by `make(i)`, kConcurrency at a time, on two
  // threads; the latency of each.
  template <class Make>
  std::vector<std::chrono::nanoseconds> Serve(int n, Make make) {
    std::vector<std::chrono::nanoseconds> lat(n);
    std::atomic<int> next{0};
    for (int k = 0; k < std::min(n, kConcurrency); ++k) {
      asio::co_spawn(asio::make_strand(io),
                     [&]() -> http::Task<void> {
                       for (int i = next++; i < n; i = next++) {
                         const auto t0 = std::chrono::steady_clock::now();
                         (void)co_await make(i);
                         lat[i] = std::chrono::steady_clock::now() - t0;
                       }
                     },
                     asio::detached);
    }
    std::thread other([this] { io.run(); });
    io.run();
    other.join();
    io.restart();
    return lat;
  }
};

// CPU seconds of the whole process (every thread), so that a figure per
// core can be given beside wall time.
double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Built on first use; destroyed at exit, which removes its database.
World& W() {
  static World w;
  return w;
}

void Report(benchmark::State& state, std::vector<std::chrono::nanoseconds> lat, double seconds) {
  std::sort(lat.begin(), lat.end());
  state.counters["per_second"] = static_cast<double>(lat.size()) / seconds;
  state.counters["p50_us"] = lat[lat.size() / 2].count() / 1e3;
  state.counters["p99_us"] = lat[lat.size() * 99 / 100].count() / 1e3;
}

// Runs `n` requests of `make` per iteration and reports them.
template <class Make>
void Measure(benchmark::State& state, int n, Make make) {
  World& w = W();
  for (auto _ : state) {
    const double cpu0 = ProcessCPU();
    const auto t0 = std::chrono::steady_clock::now();
    auto lat = w.Serve(n, make);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["cpu_s"] = ProcessCPU() - cpu0;
    Report(state, std::move(lat), s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_DNSMeshNames(benchmark::State& state) {
  World& w = W();
  Measure(state, 50'000, [&](int i) { return w.Call(w.conns[i % kDevices], "/dns", w.queries[i % kDevices]); });
}
BENCHMARK(BM_DNSMeshNames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EntryCheck(benchmark::State& state) {
  World& w = W();
  const std::string body = fmt::format(R"({{"token":"{}","domain":"web.shop.test"}})", w.token);
  Measure(state, 20'000, [&](int) { return w.Call(w.edge, "/entry/check", body); });
}
BENCHMARK(BM_EntryCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same for a domain that injects identity headers: each check carries
// an assertion, signed once a second.
void BM_EntryCheckWithAssertion(benchmark::State& state) {
  World& w = W();
  const std::string body = fmt::format(R"({{"token":"{}","domain":"id.shop.test"}})", w.id_token);
  Measure(state, 20'000, [&](int) { return w.Call(w.edge, "/entry/check", body); });
}
BENCHMARK(BM_EntryCheckWithAssertion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One tunnel: the server writes 64 MiB in 64 KiB writes, the device's
// HTTP/2 client reads them as they come.
void BM_TunnelToDevice(benchmark::State& state) {
  World& w = W();
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  const std::string chunk(64 << 10, 'x');
  w.srv->Tunnel = [&](http::ByteStreamPtr conn, const std::string&, const std::string&) {
    auto ex = conn->get_executor();
    asio::co_spawn(ex,
                   [&chunk, conn = std::shared_ptr<http::ByteStream>(std::move(conn))]() -> http::Task<void> {
                     for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
                       auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(chunk),
                                                                  asio::as_tuple(asio::use_awaitable));
                       if (ec) break;
                     }
                     conn->Close();
                   },
                   asio::detached);
  };
  const base::Context device = w.conns[0];
  http::ServerOptions so;
  so.h2_prior_knowledge = true;
  so.handler = [&w, device](http::ResponseWriter& rw, http::Request& r) -> http::Task<void> {
    r.SetContext(device);
    co_await w.mux(rw, r);
  };
  http::Server server(w.io, so);
  // The server's timers outlive each stream: the threads run until the end.
  auto guard = asio::make_work_guard(w.io);
  std::thread t1([&] { w.io.run(); }), t2([&] { w.io.run(); });
  for (auto _ : state) {
    auto strand = asio::make_strand(w.io);
    auto [client_end, server_end] = http::MakePipe(strand);
    server.ServeConn(http::Conn{std::move(server_end), "192.0.2.1:1", "192.0.2.2:2"});
    auto client = std::make_shared<http::H2Client>(std::move(client_end),
                                                   http::ClientOptions{.stream_window = 4 << 20,
                                                                       .connection_window = 16 << 20});
    std::size_t got = 0;
    const double cpu0 = ProcessCPU();
    const auto t0 = std::chrono::steady_clock::now();
    auto read = asio::co_spawn(
        strand,
        [&]() -> http::Task<void> {
          auto resp = co_await client->Request("POST", "/tunnel/server", "ctrl");
          if (!resp || resp->status != 200) co_return;
          for (;;) {
            auto c = co_await resp->body->Next();
            if (!c || c->empty()) break;
            got += c->size();
          }
          client->Close();
        },
        asio::use_future);
    read.get();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(got) / s / 1e6;
    state.counters["cpu_s"] = ProcessCPU() - cpu0;
    if (got != kTotal) state.SkipWithError("short tunnel");
  }
  server.Close();
  guard.reset();
  w.io.stop();
  t1.join();
  t2.join();
  w.io.restart();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_TunnelToDevice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestramar::control

BENCHMARK_MAIN();
