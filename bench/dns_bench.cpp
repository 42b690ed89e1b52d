// Mesh DNS: the message codec (parse of a typical query, pack of a typical
// reply) and Answer's own work per query (parse, options, reply, pack) on a
// synthetic organisation of 1,000 devices, with the names its client laptop
// asks (peers' A and AAAA, blocked names, names of no device), unfiltered
// (Arg 0) and with the organisation subscribed to two filter lists held in
// a filter cache (Arg 1, the figure to keep within 10% of Arg 0). Allocations
// are counted per query; Resolve's verdict copy is measured on its own
// (BM_ResolveOnly) so that Answer's share can be told apart.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <vector>

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "bench/alloc_counter.h"
#include "internal/controlproto/time.h"
#include "internal/dnsfilter/filter.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/dnssrv/front.h"
#include "internal/policy/dns.h"
#include "platform/dns/message.h"
#include "platform/dns/test_messages.h"


namespace kestramar::dnssrv {
namespace {

const base::TimePoint kNow = *controlproto::ParseTime("2026-03-01T12:00:00Z");

struct Counted {
  std::uint64_t start = kestramar::benchutil::allocations.load();
  void Report(benchmark::State& state) const {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(kestramar::benchutil::allocations.load() - start) / static_cast<double>(state.iterations()));
  }
};

FrontWorkload& Work() {
  static FrontWorkload* w = new FrontWorkload(SynthWorkload(1000, kNow));
  return *w;
}
// The same organisation subscribed to the lists "one" and "two".
FrontWorkload& FilteredWork() {
  static FrontWorkload* w = new FrontWorkload(SynthWorkload(1000, kNow, {}, {"one", "two"}));
  return *w;
}

// The queries' wire form, as a client sends them (RD and an OPT record).
std::vector<std::vector<std::uint8_t>>& Wires() {
  static auto* wires = [] {
    auto* out = new std::vector<std::vector<std::uint8_t>>;
    for (const auto& [name, type] : Work().queries) {
      dns::Message q = dns::testing::SampleQuery(name, type);
      std::vector<std::uint8_t> w;
      if (!dns::Pack(q, w)) std::abort();
      out->push_back(std::move(w));
    }
    return out;
  }();
  return *wires;
}

void BM_ParseQuery(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  if (!dns::Pack(dns::testing::SampleQuery(), wire)) std::abort();
  dns::Message m;
  if (!dns::Parse(wire, m)) std::abort();  // warm the kept message
  Counted c;
  for (auto _ : state) {
    auto st = dns::Parse(wire, m);
    benchmark::DoNotOptimize(st);
  }
  c.Report(state);
}
BENCHMARK(BM_ParseQuery);

void BM_PackReply(benchmark::State& state) {
  dns::Message q = dns::testing::SampleQuery();
  dns::Message r = q;
  r.qr = true;
  r.ra = true;
  r.answer.Add(dns::MakeA("www.example.com.", 60, {192, 0, 2, 1}));
  r.answer.Add(dns::MakeA("www.example.com.", 60, {192, 0, 2, 2}));
  std::vector<std::uint8_t> out;
  if (!dns::Pack(r, out)) std::abort();
  Counted c;
  for (auto _ : state) {
    auto st = dns::Pack(r, out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  c.Report(state);
}
BENCHMARK(BM_PackReply);

// Parse, Answer and pack, as the front does per datagram (AnswerNow, and
// Answer's coroutine only for a query that has to wait); Arg 1 with the
// filter lists (loaded before the loop, as the front's are).
void BM_Answer(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  FrontWorkload& w = filtered ? FilteredWork() : Work();
  auto& wires = Wires();
  Server srv;
  srv.TunnelHost = [] { return std::string("ctrl.kestramar.test"); };
  boost::asio::io_context io(1);
  base::WorkerPool pool(1);
  base::SystemClock clock;
  FilterCache lists(io.get_executor(), pool, clock, base::Logger());
  const std::string content = dnsfilter::Parse("domains", "ads.example\ntracker.example\n")->content;
  lists.Load = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    return content;
  };
  if (filtered) {
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          co_await lists.Warm(w.setup.org, "one");
          co_await lists.Warm(w.setup.org, "two");
        },
        boost::asio::detached);
    io.run();
    io.restart();
    srv.Filters = &lists;
  }
  std::uint64_t allocs = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        dns::Message query, reply;
        std::vector<std::uint8_t> out;
        out.reserve(512);
        std::size_t i = 0;
        // One round over the workload warms every kept buffer.
        const base::Context ctx = base::Context::Background();
        for (const auto& wire : wires) {
          if (!dns::Parse(wire, query)) std::abort();
          reply.Reset();
          if (!srv.AnswerNow(ctx, *w.setup.snapshot, w.setup.org, w.setup.device, query, kNow, reply)) {
            co_await srv.Answer(ctx, *w.setup.snapshot, w.setup.org, w.setup.device, query, kNow, reply);
          }
          if (!dns::Pack(reply, out)) std::abort();
        }
        const std::uint64_t start = kestramar::benchutil::allocations.load();
        for (auto _ : state) {
          const auto& wire = wires[i++ % wires.size()];
          if (!dns::Parse(wire, query)) std::abort();
          reply.Reset();
          if (!srv.AnswerNow(ctx, *w.setup.snapshot, w.setup.org, w.setup.device, query, kNow, reply)) {
            co_await srv.Answer(ctx, *w.setup.snapshot, w.setup.org, w.setup.device, query, kNow, reply);
          }
          if (!dns::Pack(reply, out)) std::abort();
          benchmark::DoNotOptimize(out.data());
        }
        allocs = kestramar::benchutil::allocations.load() - start;
      },
      boost::asio::detached);
  io.run();
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Answer)->Arg(0)->Arg(1);

// The policy's verdict alone for the same queries: Answer's own work is
// BM_Answer less this, and so are its allocations.
void BM_ResolveOnly(benchmark::State& state) {
  FrontWorkload& w = Work();
  std::size_t i = 0;
  Counted c;
  for (auto _ : state) {
    const auto& q = w.queries[i++ % w.queries.size()];
    policy::Verdict v = policy::Resolve(*w.setup.snapshot, w.setup.device, q.first, kNow, false, nullptr);
    benchmark::DoNotOptimize(v);
  }
  c.Report(state);
}
BENCHMARK(BM_ResolveOnly);

}  // namespace
}  // namespace kestramar::dnssrv

BENCHMARK_MAIN();
