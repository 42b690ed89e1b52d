// The node's DNS stub answering a cached question on its immediate path (as
// its loopback listeners do for every fresh hit): the time per answer and
// the allocations per answer, which should be none once the messages have
// seen a reply of that shape.
//
// With "--serve SECONDS" it instead listens on loopback for that long, with
// a source that answers every name at once (4 A records, TTL 300), and
// prints "listening PORT": a target for dnsperf, whose questions are all
// cache hits after the first of each name. "--serve-miss SECONDS" serves
// the same answers 1 ms after each question and stores none of them, so
// every question is a miss (identical questions in flight together still
// share one).

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/alloc_counter.h"
#include "internal/agent/dns.h"
#include "platform/base/asio_context.h"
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

int Serve(int seconds, bool miss) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  base::SystemClock clock;
  dnsStub stub(dnsStub::Deps{.executor = io.get_executor(), .clock = &clock});
  stub.setResolver([&stub, &clock, miss](std::shared_ptr<flight> f, std::string name, std::uint16_t qtype,
                                         bool direct, dns::Message request,
                                         const cacheEntry*) -> base::Task<dns::Message> {
    dns::Message reply = rcode(request, dns::kNoError);
    for (std::uint8_t i = 1; i <= 4; ++i) reply.answer.Add(dns::MakeA(request.question[0].name, 300, {10, 0, 0, i}));
    if (miss) {
      base::IgnoreFailure(co_await base::Sleep(base::Context::Background(), clock, std::chrono::milliseconds(1)),
                          "a background context never ends");
      co_return reply;
    }
    stub.store(f->gen, name, qtype, direct, reply, source::srcServer, false);
    co_return reply;
  });
  auto at = stub.listen();
  if (!at) {
    std::fprintf(stderr, "%s\n", at.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(at->port()));
  std::fflush(stdout);
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    work.reset();
    stub.close();
    io.stop();
  });
  io.run();
  stop.join();
  return 0;
}

}  // namespace
}  // namespace kestramar::agent

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return kestramar::agent::Serve(std::stoi(argv[2]), false);
  if (argc == 3 && std::strcmp(argv[1], "--serve-miss") == 0) {
    return kestramar::agent::Serve(std::stoi(argv[2]), true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
