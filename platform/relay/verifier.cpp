/*
 * Asks an HTTP service whether a key may be admitted and turns every outcome into a Verdict. Check
 * first takes one of a bounded number of places, waiting in a FIFO queue when they are taken, then
 * runs one POST exchange on a strand under a timeout and gives the place back. Exchange reuses
 * kept-alive connections from a small pool and returns those still usable. The counter, queue and
 * pool are shared by concurrent checks and guarded by one mutex, which is never held across a
 * suspension.
 */
#include "platform/relay/verifier.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/netip.h"

namespace kestramar::relay {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct Verifier::Impl : std::enable_shared_from_this<Impl> {
  std::string host_port;
  std::string path;
  asio::any_io_executor strand;
  const base::Clock* clock;
  base::Logger log;
  VerifierLimits limits;
  http::DialFunc dial;

  std::mutex mu;
  // Places taken, including one handed to a waiter that has not resumed yet.
  std::size_t running = 0;
  struct Wake {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> resume;
  };
  std::deque<Wake> waiting;
  std::vector<http::ByteStreamPtr> pool;
  bool closed = false;

  // Takes a place among the checks that run; false when too many wait.
  base::Task<bool> Acquire() {
    {
      std::lock_guard lock(mu);
      if (running < limits.in_flight) {
        ++running;
        co_return true;
      }
      if (waiting.size() >= limits.waiting) co_return false;
    }
    // The lock was dropped above, so a Release may have run since. Checking again under the lock
    // matters: a handler queued when nothing is running would have no Release left to wake it.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, strand);
          std::unique_lock lock(mu);
          if (running < limits.in_flight) {
            ++running;
            lock.unlock();
            // Posted rather than called, so the coroutine never resumes inside its own initiation.
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiting.push_back(Wake{std::move(ex), std::move(handler)});
        },
        asio::use_awaitable);
    co_return true;
  }

  void Release() {
    std::unique_lock lock(mu);
    if (waiting.empty()) {
      --running;
      return;
    }
    // The place passes straight to the oldest waiter, so `running` stays unchanged. Decrementing
    // here would let a newcomer take the place as well, and the limit would be exceeded.
    Wake next = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    asio::post(next.ex, [h = std::move(next.resume)]() mutable { std::move(h)(); });
  }

  http::ByteStreamPtr TakePooled() {
    std::lock_guard lock(mu);
    if (pool.empty()) return nullptr;
    auto s = std::move(pool.back());
    pool.pop_back();
    return s;
  }
  void Keep(http::ByteStreamPtr s) {
    std::lock_guard lock(mu);
    if (!closed && pool.size() < limits.pooled) pool.push_back(std::move(s));
  }

  // One exchange, on the strand; a kept connection that fails before an
  // answer is tried once more on a fresh one.
  base::Task<Verdict> Exchange(base::Context ctx, std::string body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      http::ByteStreamPtr s = TakePooled();
      const bool reused = s != nullptr;
      if (!s) {
        auto dialed = co_await dial(ctx, "tcp", host_port);
        if (!dialed) {
          log.Debug("relay: verifier unreachable", {{"cause", dialed.error().message()}});
          co_return Verdict::kUnavailable;
        }
        s = std::move(*dialed);
      }
      bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
      req.set(bhttp::field::host, host_port);
      req.set(bhttp::field::content_type, "application/json");
      req.keep_alive(true);
      // Copied, not moved, because a second pass sends the same body again.
      req.body() = body;
      req.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(*s, req, asio::as_tuple(asio::use_awaitable));
      if (wec) {
        if (reused) continue;
        log.Debug("relay: verifier write failed", {{"cause", wec.message()}});
        co_return Verdict::kUnavailable;
      }
      boost::beast::flat_buffer buf;
      bhttp::response_parser<bhttp::string_body> parser;
      parser.header_limit(8192);
      parser.body_limit(limits.max_answer);
      auto [rec, rn] = co_await bhttp::async_read(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        // A kept connection may have been closed by the peer while idle, which shows as a failure
        // with no bytes read. Once any byte has arrived an answer had begun, and the request is
        // not repeated.
        if (reused && rn == 0) continue;
        log.Debug("relay: verifier answer unreadable", {{"cause", rec.message()}});
        co_return Verdict::kUnavailable;
      }
      const auto& res = parser.get();
      // Bytes left in `buf` would be lost with it and leave the next exchange out of step, so such
      // a connection is dropped. This comes before the status check: a complete 500 answer still
      // leaves its connection reusable.
      if (res.keep_alive() && buf.size() == 0) Keep(std::move(s));
      if (res.result_int() != 200) {
        log.Debug("relay: verifier answered with a status", {{"status", std::to_string(res.result_int())}});
        co_return Verdict::kUnavailable;
      }
      boost::system::error_code ec;
      auto v = boost::json::parse(res.body(), ec);
      const auto* o = ec ? nullptr : v.if_object();
      const auto* allow = o ? o->if_contains("Allow") : nullptr;
      // Only a JSON boolean counts: {"Allow":false} gives kDeny, while {"Allow":"true"} or a
      // missing member gives kUnavailable.
      if (!allow || !allow->is_bool()) {
        log.Debug("relay: verifier answer without Allow");
        co_return Verdict::kUnavailable;
      }
      co_return allow->as_bool() ? Verdict::kAllow : Verdict::kDeny;
    }
    // Reached only when both passes drew a pooled connection that failed; a fresh one returns its
    // verdict within its pass.
    co_return Verdict::kUnavailable;
  }
};

base::Result<std::unique_ptr<Verifier>> Verifier::New(std::string url, asio::any_io_executor executor,
                                                      const base::Clock& clock, base::Logger log,
                                                      VerifierLimits limits, http::DialFunc dial) {
  constexpr std::string_view kScheme = "http://";
  const auto bad = [&] { return base::Fail("relay: the verify URL must be http://IP:port/path: " + url); };
  if (!std::string_view(url).starts_with(kScheme)) return bad();
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ap = netip::AddrPort::Parse(rest.substr(0, slash));
  if (!ap || ap->port() == 0) return bad();
  auto impl = std::make_shared<Impl>();
  impl->host_port = ap->ToString();
  // The slash stays in the path, so the request target is never empty.
  impl->path = std::string(rest.substr(slash));
  impl->strand = asio::make_strand(executor);
  // Only the address is kept: the clock must outlive the checks that use it.
  impl->clock = &clock;
  impl->log = std::move(log);
  impl->limits = limits;
  if (!dial) {
    // Captures the executor, not `impl`, which will own this function; a shared pointer here would
    // form a cycle and never be freed.
    dial = [ex = impl->strand](base::Context, std::string, std::string address) {
      return http::DialTcp(ex, std::move(address));
    };
  }
  impl->dial = std::move(dial);
  return std::unique_ptr<Verifier>(new Verifier(std::move(impl)));
}

Verifier::~Verifier() { Close(); }

// Streams are swapped out and destroyed after the lock is released. Running checks go on, but
// `closed` makes Keep discard their connections.
void Verifier::Close() {
  std::vector<http::ByteStreamPtr> pool;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    pool.swap(impl_->pool);
  }
  // Pooled connections have no operation outstanding: they close here.
  pool.clear();
}

std::size_t Verifier::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

base::Task<Verdict> Verifier::Check(base::Context ctx, Key key, std::string source_ip) {
  // Keeps the state alive across suspensions even if the Verifier is destroyed meanwhile; Exchange
  // itself holds only a plain `this`.
  auto impl = impl_;
  if (!co_await impl->Acquire()) co_return Verdict::kBusy;
  boost::json::object o;
  o["NodePublic"] = NodeKeyText(key);
  o["Source"] = source_ip;
  // The timeout starts once a place is held, so time spent queued does not count against it.
  auto timed = ctx.WithTimeout(impl->limits.timeout, *impl->clock);
  auto r = co_await asio::co_spawn(impl->strand,
                                   base::WithContext(timed, impl->Exchange(timed, boost::json::serialize(o))),
                                   asio::use_awaitable);
  // Released before the result is examined, so a timed-out check also frees its place.
  impl->Release();
  if (!r) {
    impl->log.Debug("relay: verifier did not answer in time", {{"cause", r.error().message()}});
    co_return Verdict::kUnavailable;
  }
  co_return *r;
}

}  // namespace kestramar::relay
