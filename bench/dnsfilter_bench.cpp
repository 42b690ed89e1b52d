// DNS filter lists: Parse and Decode of a hosts list of 2,000,000 names
// (about 50 MB), Verdict of a four-label name, the filter cache's get of a
// loaded list from 1 and 8 threads, and the mesh answerer with two
// subscribed lists of 1,000,000 names beside the same answer unfiltered.
// After the Google Benchmark runs, the decoded set's size is printed.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/alloc_counter.h"
#include "internal/dnsfilter/filter.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/dnssrv/front.h"
#include "internal/dnssrv/server.h"
#include "internal/policy/test_util.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;

using dnssrv::SynthHostsList;

const std::string& Hosts2M() {
  static const std::string s = SynthHostsList(2'000'000, "h");
  return s;
}
const std::string& Stored2M() {
  static const std::string s = dnsfilter::Parse("hosts", Hosts2M())->content;
  return s;
}
const dnsfilter::Set& Set2M() {
  static const dnsfilter::Set s = std::move(*dnsfilter::Decode(Stored2M()));
  return s;
}

void BM_Parse(benchmark::State& state) {
  const std::string& src = Hosts2M();
  for (auto _ : state) {
    auto p = dnsfilter::Parse("hosts", src);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

void BM_Decode(benchmark::State& state) {
  const std::string& stored = Stored2M();
  for (auto _ : state) {
    auto s = dnsfilter::Decode(stored);
    benchmark::DoNotOptimize(s);
  }
  state.counters["stored_MB"] = static_cast<double>(stored.size()) / 1e6;
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

void BM_Verdict(benchmark::State& state) {
  const dnsfilter::Set& set = Set2M();
  // A miss of four labels, and a four-label name below an exact entry.
  const std::string names[] = {"www.shop.cdn.example", fmt::format("www.h1.d{:x}.io", 2654435761u % 0xfffffu)};
  const std::string& name = names[state.range(0)];
  const std::uint64_t before = benchutil::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(set.Verdict(name));
  state.counters["allocs/op"] =
      static_cast<double>(benchutil::allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Verdict)->Arg(0)->Arg(1);

// A cache with one loaded list, and a loop to run its loads.
struct CacheRig {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  base::WorkerPool pool{2};
  base::SystemClock clock;
  std::unique_ptr<dnssrv::FilterCache> cache;
  explicit CacheRig(std::string content) {
    cache = std::make_unique<dnssrv::FilterCache>(io.get_executor(), pool, clock, base::Logger());
    cache->Load = [c = std::move(content)](const base::Context&, const std::string&, const std::string&)
        -> base::Result<std::string> { return c; };
  }
  ~CacheRig() {
    cache.reset();
    guard.reset();
    thread.join();
  }
  void Warm(const std::string& org, const std::string& list) {
    asio::co_spawn(io, cache->Warm(org, list), asio::use_future).get();
  }
};

CacheRig& SmallRig() {
  static CacheRig* rig = [] {
    auto* r = new CacheRig(dnsfilter::Parse("domains", "ads.example\n")->content);
    r->Warm("o1", "ads");
    return r;
  }();
  return *rig;
}

void BM_CacheGet(benchmark::State& state) {
  CacheRig& rig = SmallRig();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto f = rig.cache->lookup(ctx, "o1", "ads");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_CacheGet)->Threads(1)->Threads(8)->UseRealTime();

// The answerer for a device of an organisation that subscribes to two
// lists of 1,000,000 names each, asked for a public name that neither
// lists, answered from the forwarding cache; Arg 0 without the filter
// cache, 1 with it.
class Upstream : public dnssrv::Upstream {
 public:
  base::Task<base::Result<dns::Message>> Exchange(base::Context, const dns::Message& query,
                                                  const std::vector<std::string>&) override {
    dns::Message r = query;
    r.qr = true;
    r.answer.Add(dns::MakeTXT(query.question[0].name, 300, {"upstream"}));
    co_return r;
  }
};

constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann"}],
  "devices": [{"id": "laptop", "owner": "ann", "addrs": ["100.64.0.1"]}],
  "upstreams": ["https://dns.example/dns-query"],
  "subscriptions": [{"list": "one", "scope": "org"}, {"list": "two", "scope": "org"}]
})";

struct AnswerRig {
  std::shared_ptr<policy::OrgState> snap = policy::testing::Load(kOrg);
  dnssrv::Server srv;
  std::unique_ptr<CacheRig> lists;
  AnswerRig() {
    srv.Upstream = std::make_shared<Upstream>();
    std::string a = dnsfilter::Parse("hosts", SynthHostsList(1'000'000, "a"))->content;
    std::string b = dnsfilter::Parse("hosts", SynthHostsList(1'000'000, "b"))->content;
    lists = std::make_unique<CacheRig>("");
    lists->cache->Load = [a, b](const base::Context&, const std::string&, const std::string& list)
        -> base::Result<std::string> { return list == "one" ? a : b; };
    lists->Warm("o1", "one");
    lists->Warm("o1", "two");
  }
};

void BM_Answer(benchmark::State& state) {
  static AnswerRig* rig = new AnswerRig();
  rig->srv.Filters = state.range(0) ? rig->lists->cache.get() : nullptr;
  asio::io_context io{1};
  dns::Message q;
  q.id = 1;
  q.question.Add() = dns::Question{"www.news.example.org.", dns::kTypeA, dns::kClassIN};
  dns::Message out;
  const base::Context ctx = base::Context::Background();
  auto ask = [&] {
    asio::co_spawn(io, rig->srv.Answer(ctx, *rig->snap, "o1", "laptop", q, policy::testing::kNow, out),
                   asio::detached);
    io.restart();
    io.run();
  };
  ask();  // fills the forwarding cache
  for (auto _ : state) ask();
  benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_Answer)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kestramar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const auto& set = kestramar::Set2M();
  std::printf("decoded set of %zu names: %.1f MB held (arena and indexes)\n", set.Len(),
              static_cast<double>(set.MemoryBytes()) / 1e6);
  benchmark::Shutdown();
  return 0;
}
