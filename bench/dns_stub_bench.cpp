// The node's DNS stub answering a cached question on its immediate path (as
// its loopback listeners do for every fresh hit): the time per answer and
// the allocations per answer, which should be none once the messages have
// seen a reply of that shape.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/alloc_counter.h"
#include "internal/agent/dns.h"
#include "platform/base/clock.h"

namespace kestramar::agent {
namespace {

dns::Message Question(std::uint16_t id) {
  dns::Message q;
  q.id = id;
  q.rd = true;
  q.question.Add(dns::Question{.name = "App.Corp.Example.", .type = dns::kTypeA, .klass = dns::kClassIN});
  return q;
}

void BM_CacheHit(benchmark::State& state) {
  boost::asio::io_context io;
  base::SystemClock clock;
  dnsStub stub(dnsStub::Deps{.executor = io.get_executor(), .clock = &clock});
  dns::Message reply = rcode(Question(1), dns::kNoError);
  for (std::uint8_t i = 1; i <= 4; ++i) reply.answer.Add(dns::MakeA("App.Corp.Example.", 300, {10, 0, 0, i}));
  stub.store(stub.generation(), "app.corp.example.", dns::kTypeA, false, reply, source::srcServer, false);

  dns::Message q = Question(2);
  dns::Message out;
  if (!stub.serveNow(q, out) || out.answer.size() != 4) {
    state.SkipWithError("not answered from the cache");
    return;
  }
  const std::uint64_t before = benchutil::allocations.load();
  std::uint16_t id = 0;
  for (auto _ : state) {
    q.id = ++id;
    out.Reset();
    benchmark::DoNotOptimize(stub.serveNow(q, out));
  }
  state.counters["allocs_per_hit"] =
      static_cast<double>(benchutil::allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CacheHit);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
