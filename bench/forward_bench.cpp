// Forwarding cache hits: forward() for 1,000 names already in the cache,
// as the answerer calls it per query, on 1 and on 8 threads sharing the one
// cache and its lock. Allocations are counted per hit, with the caller's
// reply message kept warm between queries.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <new>
#include <vector>

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch;
// the counter's operators are where it reports it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "bench/alloc_counter.h"
#include "internal/dnssrv/server.h"
#include "internal/policy/fixture.h"
#include "platform/dns/message.h"


namespace kestramar::dnssrv {
namespace {

const base::TimePoint kStart = base::FromUnixMillis(1'800'000'000'000);

// Answers at once: one A record of TTL 300 and an OPT record.
class InstantUpstream final : public Upstream {
 public:
  base::Task<base::Result<dns::Message>> Exchange(base::Context, const dns::Message& q,
                                                  const std::vector<std::string>&) override {
    dns::Message r;
    r.qr = true;
    r.rd = r.ra = true;
    r.question.Add() = q.question[0];
    r.answer.Add(dns::MakeA(q.question[0].name, 300, {192, 0, 2, 1}));
    dns::Record& opt = r.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.klass = 1232;
    opt.rdata.opt.udp_size = 1232;
    co_return r;
  }
};

struct World {
  base::ManualClock clock{kStart};
  Server srv;
  std::shared_ptr<policy::OrgState> snap = [] {
    auto s = policy::LoadFixture(
        R"({"org": {"id": "o1", "slug": "acme"}, "upstreams": ["https://a.example/dns-query", "https://b.example/dns-query"]})");
    if (!s) std::abort();
    return *s;
  }();
  std::vector<dns::Message> queries;
  World() {
    srv.Clock = &clock;
    srv.Upstream = std::make_shared<InstantUpstream>();
    for (int i = 0; i < 1000; ++i) {
      dns::Message q;
      q.id = static_cast<std::uint16_t>(i);
      q.rd = true;
      q.question.Add() = dns::Question{fmt::format("host-{}.example.com.", i), dns::kTypeA, dns::kClassIN};
      dns::Record& opt = q.additional.Add();
      opt.name = ".";
      opt.type = dns::kTypeOPT;
      opt.klass = 1232;
      opt.rdata.opt.udp_size = 1232;
      queries.push_back(std::move(q));
    }
    Run([&]() -> base::Task<void> {  // warm-up: every name fetched once
      dns::Message out;
      for (const auto& q : queries) co_await srv.forward(base::Context::Background(), *snap, "o1", q, out);
    });
    clock.Advance(std::chrono::seconds(5));  // hits are aged
  }
  template <class F>
  static void Run(F f) {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, f, boost::asio::detached);
    io.run();
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_ForwardHit(benchmark::State& state) {
  World& w = TheWorld();
  std::uint64_t allocs = 0;
  World::Run([&]() -> base::Task<void> {
    dns::Message out;
    const base::Context ctx = base::Context::Background();
    for (const auto& q : w.queries) co_await w.srv.forward(ctx, *w.snap, "o1", q, out);  // warm `out`
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
    const std::uint64_t start = kestramar::benchutil::allocations.load();
    for (auto _ : state) {
      co_await w.srv.forward(ctx, *w.snap, "o1", w.queries[i++ % w.queries.size()], out);
      benchmark::DoNotOptimize(out.answer.size());
    }
    allocs = kestramar::benchutil::allocations.load() - start;
  });
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["hits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ForwardHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kestramar::dnssrv

BENCHMARK_MAIN();
