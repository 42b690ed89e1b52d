// The entry proxy's session check when the session is cached (every
// request of a signed-in user but one a minute): the cache key's hash, the
// lookup under the proxy's lock and the copy of the entry, among 1 and
// 100,000 cached sessions.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "internal/agent/entry.h"
#include "platform/base/clock.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;

void BM_CachedCheck(benchmark::State& state) {
  asio::io_context io(1);
  base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
  entryEnv env;
  env.clock = &clock;
  env.executor = io.get_executor();
  env.checkInterval = std::chrono::seconds(60);
  auto p = std::make_shared<entryProxy>(env);
  auto session = std::make_shared<const controlproto::EntrySession>(controlproto::EntrySession{
      .token = "", .user = {.id = "u1", .email = "u1@bench.test"}, .groups = {"ops"}, .assertion = "a.b.c",
      .expires = clock.Now() + std::chrono::hours(1)});
  for (int i = 0; i < state.range(0); ++i) p->remember("token-" + std::to_string(i), "app.bench.test", session);
  const std::string token = "token-0", host = "app.bench.test";
  bool failed = false;
  asio::co_spawn(io, [&]() -> base::Task<void> {
    for (auto _ : state) {
      auto got = co_await p->check(base::Context::Background(), token, host, false);
      if (!got) failed = true;
      benchmark::DoNotOptimize(got);
    }
  }, asio::detached);
  io.run();
  if (failed) state.SkipWithError("a check failed");
}
BENCHMARK(BM_CachedCheck)->Arg(1)->Arg(100'000);

}  // namespace
}  // namespace kestramar::agent

BENCHMARK_MAIN();
