// Small requests over one HTTP/2 connection, the way a device's control
// channel asks its DNS queries: POST "/dns" with a 45-byte body, read whole
// by a route of a router, answered with a 60-byte body and a content type,
// two requests in flight. Server and client run on one thread over an
// in-memory pipe, so the figures are the HTTP/2 layer's own (both ends),
// without encryption or sockets: allocations a request (both ends) and the
// time of a request on that thread. Run it under callgrind for the
// instructions a request:
//   valgrind --tool=callgrind build/bench/bench/h2_requests_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <string>

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "bench/alloc_counter.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;

constexpr int kInFlight = 2;

Task<void> Caller(H2Client& client, const std::string& body, int calls, int& failed, int& running) {
  for (int i = 0; i < calls; ++i) {
    auto resp = co_await client.Request("POST", "/dns", "control.test", {}, body);
    if (!resp || resp->status != 200) {
      ++failed;
      continue;
    }
    auto text = co_await resp->body->ReadAll();
    if (!text || text->size() != 60) ++failed;
  }
  --running;
}

// Runs the loop until the callers are done (the server's timers keep it
// from running out of work).
void RunUntilDone(asio::io_context& io, const int& running) {
  while (running > 0) io.run_one();
}

void BM_SmallPosts(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  asio::io_context io(1);
  auto router = std::make_shared<Router>();
  const std::string answer(60, 'a');
  router->Post(
      "/dns",
      [&answer](ResponseWriter& w, Request& r) -> Task<void> {
        auto body = co_await r.ReadBody(65535);
        if (!body || body->size() != 45) {
          WriteError(w, 400, "bad body");
          co_return;
        }
        w.Header().Set("Content-Type", "application/dns-message");
        w.WriteHeader(200);
        w.Write(answer);
      },
      RouteOptions{.max_body_bytes = 65535});
  ServerOptions so;
  so.h2_prior_knowledge = true;
  so.max_concurrent_streams = 64;
  so.handler = AsHandler(router);
  Server server(io, so);
  auto strand = asio::make_strand(io);
  auto [client_end, server_end] = MakePipe(strand);
  server.ServeConn(Conn{std::move(server_end), "192.0.2.1:1", "192.0.2.2:2"});
  H2Client client(std::move(client_end));
  const std::string body(45, 'q');
  int failed = 0;
  int running = 1;
  // A first round sets the connection up.
  asio::co_spawn(strand, Caller(client, body, 10, failed, running), asio::detached);
  RunUntilDone(io, running);
  for (auto _ : state) {
    const std::uint64_t a0 = benchutil::allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    running = kInFlight;
    for (int i = 0; i < kInFlight; ++i)
      asio::co_spawn(strand, Caller(client, body, calls / kInFlight, failed, running), asio::detached);
    RunUntilDone(io, running);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["allocs_per_request"] =
        static_cast<double>(benchutil::allocations.load() - a0) / static_cast<double>(calls);
    state.counters["us_per_request"] = s * 1e6 / calls;
  }
  if (failed > 0) state.SkipWithError("failed requests");
  client.Close();
  server.Close();
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_SmallPosts)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestramar::http

BENCHMARK_MAIN();
