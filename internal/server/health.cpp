/*
 * Probes the targets of organisations with a running entry stack, pass after pass, and hands each
 * outcome to a store callback. Control nests: checkHealth spreads organisations over workers that
 * call checkOrg, and checkOrg spreads one organisation's targets over further workers that dial
 * and exchange bytes through holds. Workers take their next item from an index in the parent's
 * frame, so a pass has to stay on one strand and the parent has to outlive its workers. Failures
 * travel as kind and text: closedOr shapes those of an exchange, and healthReason reduces them to
 * the stored word.
 */
#include "internal/server/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <set>
#include <tuple>

#include "internal/server/gateway_agent.h"
#include "internal/server/tunnel.h"
#include "platform/base/asio_context.h"
#include "platform/base/wakeup.h"
#include "platform/http/byte_stream.h"
#include "platform/http/tls_client.h"

namespace kestramar::server {

namespace asio = boost::asio;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

namespace {

// as_tuple hands an error back as a value, where plain use_awaitable would throw it, so bounded
// can weigh it against the deadline. The read ends with the first bytes to arrive and need not
// fill the buffer.
base::Task<IoResult> readOnce(http::ByteStream& s, asio::mutable_buffer b) {
  co_return co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
}

base::Task<IoResult> writeAll(http::ByteStream& s, asio::const_buffer b) {
  co_return co_await asio::async_write(s, b, asio::as_tuple(asio::use_awaitable));
}

// One operation bounded by `deadline`: kNetTimeout once it ended first.
base::Task<base::Status> bounded(const base::Context& deadline, base::Task<IoResult> op) {
  auto r = co_await base::WithContext(deadline, std::move(op));
  // An operation that the deadline aborted reports the deadline.
  if (!r || (deadline.Done() && std::get<0>(*r))) co_return base::Fail(kNetTimeout);
  // An operation that succeeded counts as Ok even if the deadline passed meanwhile, since the test
  // above also asks for an error code.
  const auto& [ec, n] = *r;
  if (ec) co_return base::Fail(ec.message());
  co_return base::Ok();
}

// Runs `n` copies of `worker` on the calling coroutine's executor and
// waits until every one has ended.
base::Task<void> runWorkers(std::size_t n, std::function<base::Task<void>()> worker) {
  // Without workers nobody would call Notify, and the wait below would last for ever.
  if (n == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct join {
    explicit join(asio::any_io_executor ex, std::size_t n) : left(n), done(ex) {}
    std::size_t left;
    base::Wakeup done;
  };
  auto j = std::make_shared<join>(ex, n);
  // A lambda coroutine reaches its captures through its closure, and that closure is the parameter
  // `worker` in this frame. The wait below must therefore outlast the last worker.
  for (std::size_t i = 0; i < n; ++i) {
    // The handler runs whether a worker returns or throws. The exception is dropped but the count
    // still falls, so a failing worker cannot leave the wait hanging.
    asio::co_spawn(ex, worker(), [j](std::exception_ptr) {
      if (--j->left == 0) j->done.Notify();
    });
  }
  auto st = co_await j->done.Wait(base::Context::Background());
  base::IgnoreFailure(st, "the background context never ends");
}

// Fractions of a millisecond are cut off: 12,000 ms gives 12s, 12,345 ms gives 12.345s.
std::string seconds(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:.3f}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

// The replacement text contains the word healthReason looks for, so "End of file" on a live
// context is stored as "refused".
base::Failure closedOr(const base::Context& ctx, base::Failure f) {
  if (ctx.Done() || f.Is(kNetTimeout)) return f;
  return base::Failure("connection refused: closed on connect");
}

// The text is tested before the context, so a refusal stays "refused" even when the deadline has
// passed. Callers must ask before they cancel the context themselves, or the other failures would
// all read as "timeout".
std::string healthReason(const base::Context& ctx, const base::Failure& f) {
  if (f.message().find("refused") != std::string::npos) return "refused";
  if (!ctx.Done() && !f.Is(base::kDeadlineExceeded) && !f.Is(kNetTimeout)) return "failed";
  return "timeout";
}

base::Task<base::Status> holds(base::Context ctx, const dialFunc& dial, std::string mode, const base::Clock& clock,
                               const http::TlsClientConfig* tls) {
  auto dialled = co_await dial(ctx);
  // A failed dial skips closedOr and keeps its own text, which lets healthReason tell a refused
  // port from a stack that is not running.
  if (!dialled) co_return base::Fail(std::move(dialled).error());
  http::ByteStreamPtr conn = std::move(*dialled);
  // The guard points at conn and does not own a stream itself, so it closes whatever conn holds at
  // the end, including the TLS stream that the https branch puts there.
  struct closer {
    http::ByteStreamPtr* c;
    ~closer() { closeConn(std::move(*c)); }
  } close_at_end{&conn};

  if (mode == "http") {
    auto write = writeAll(*conn, asio::buffer(kHealthRequest.data(), kHealthRequest.size()));
    if (auto st = co_await bounded(ctx, std::move(write)); !st) co_return base::Fail(closedOr(ctx, st.error()));
    char c;
    // One byte is enough. The status line is not parsed, so an error reply counts as reachable
    // too.
    auto read = readOnce(*conn, asio::buffer(&c, 1));
    if (auto st = co_await bounded(ctx, std::move(read)); !st) co_return base::Fail(closedOr(ctx, st.error()));
    co_return base::Ok();
  }
  if (mode == "https") {
    // No name (an address sends none) and no check of the certificate:
    // only whether a TLS server answers.
    auto handshake = http::TlsClientStreamUnverified(*tls, std::move(conn), "0.0.0.0");
    auto r = co_await base::WithContext(ctx, std::move(handshake));
    if (!r) co_return base::Fail(closedOr(ctx, r.error()));
    conn = std::move(*r);
    co_return base::Ok();
  }
  // "raw", "ssh": a byte, or silence through the window, both hold.
  base::Context window = ctx;
  const auto deadline = ctx.Deadline();
  if (!deadline || *deadline - std::chrono::steady_clock::now() > kSilentWindow) {
    window = ctx.WithTimeout(kSilentWindow, clock);
  }
  char c;
  auto read = readOnce(*conn, asio::buffer(&c, 1));
  auto st = co_await bounded(window, std::move(read));
  window.Cancel();
  if (st || st.error().Is(kNetTimeout) || ctx.Done()) co_return base::Ok();
  co_return base::Fail("connection refused: closed on connect");
}

base::Task<std::optional<core::OrgHealth>> checkOrg(base::Context ctx, const healthDeps& d, std::string org,
                                                    std::chrono::nanoseconds probe_limit) {
  auto targets = co_await d.targets(ctx, org);
  if (!targets || targets->empty()) co_return std::nullopt;
  // Whatever its probes do, the organisation is done at twice the limit.
  base::Context bound = ctx.WithTimeout(2 * probe_limit, *d.clock);
  const std::string key = "entry:" + org;
  core::OrgHealth out;
  std::size_t next = 0;
  auto probe = [&]() -> base::Task<void> {
    // Every worker runs on this coroutine's strand: `next` and `out` need
    // no lock.
    while (next < targets->size()) {
      // Nothing suspends between the test of `next` and its increment, so two workers cannot take
      // the same target.
      const policy::HealthTarget& t = (*targets)[next++];
      // The probe ends at its own limit or with the organisation, whichever is sooner. With 100
      // hanging targets and a 12 s limit, 32 end at 12 s and 32 at 24 s; the other 36 then start
      // under an ended context and still get an entry.
      base::Context pctx = bound.WithTimeout(probe_limit, *d.clock);
      dialFunc dial = [&d, &key, addr = t.Addr](base::Context c) {
        return d.agent->StackDial(std::move(c), key, addr);
      };
      auto probed = holds(pctx, dial, t.Mode, *d.clock, d.tls.get());
      base::Status st = co_await std::move(probed);
      core::ResourceHealth h;
      h.Reachable = st.has_value();
      if (!st) {
        h.Reason = healthReason(pctx, st.error());
        d.log.Debug(fmt::format("health: {} at {} ({}): {}: {}", t.AppID, t.Addr.ToString(), t.Mode, h.Reason,
                                st.error().message()));
      }
      h.CheckedAt = d.now();
      pctx.Cancel();
      // Targets that share an AppID share one entry, and the probe that finishes last decides it.
      out[t.AppID] = std::move(h);
    }
  };
  co_await runWorkers(std::min(kHealthProbesAtOnce, targets->size()), probe);
  bound.Cancel();
  co_return out;
}

base::Task<void> checkHealth(base::Context ctx, healthDeps d, std::chrono::nanoseconds period,
                             std::chrono::nanoseconds probe_limit) {
  // Organisations whose check has begun in some pass. One that leaves the running list is cleared
  // in the store and erased here, so it is cleared once and not on every pass.
  std::set<std::string> known;
  const auto start = d.clock->Now();
  std::int64_t tick = 0;  // passes start at start + tick * period
  while (!ctx.Done()) {
    const auto began = d.clock->Now();
    std::vector<std::string> orgs = d.agent->StackRefs("entry");
    const std::set<std::string> running(orgs.begin(), orgs.end());
    for (auto it = known.begin(); it != known.end();) {
      if (running.contains(*it)) {
        ++it;
        continue;
      }
      d.store(*it, std::nullopt);
      it = known.erase(it);
    }
    std::size_t next = 0;
    auto check = [&]() -> base::Task<void> {
      while (next < orgs.size() && !ctx.Done()) {
        std::string org = orgs[next++];
        known.insert(org);
        auto checked = checkOrg(ctx, d, org, probe_limit);
        std::optional<core::OrgHealth> result = co_await std::move(checked);
        // A check cut short by the end of `ctx` would report timeouts the services did not cause,
        // so its result is dropped.
        if (ctx.Done()) co_return;
        d.store(org, std::move(result));
      }
    };
    co_await runWorkers(std::min(kHealthOrgsAtOnce, orgs.size()), check);

    const auto now = d.clock->Now();
    const auto took = now - began;
    if (took > period) {
      d.log.Warn(fmt::format("health: pass took {}, longer than the period {}", seconds(took), seconds(period)));
    } else {
      d.log.Debug(fmt::format("health: pass over {} organisations took {}", orgs.size(), seconds(took)));
    }
    // The next tick after now: ticks the pass overran are skipped.
    tick = std::max<std::int64_t>(tick + 1, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) / period + 1);
    // Due times count from `start`, so the length of a pass does not add up to drift. With a 60 s
    // period, a pass that ends at 80 s gives 80 / 60 + 1 = 2, and the next is due at 120 s.
    const auto due = start + std::chrono::duration_cast<base::TimePoint::duration>(tick * period);
    auto wait = base::Sleep(ctx, *d.clock, std::chrono::duration_cast<std::chrono::nanoseconds>(due - now));
    if (!co_await std::move(wait)) co_return;
  }
}

}  // namespace kestramar::server
