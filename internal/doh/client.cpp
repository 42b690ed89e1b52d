#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/doh/doh.h"
#include "platform/base/offload.h"

namespace kestramar::doh {

namespace asio = boost::asio;

namespace {

class GuardedClient final : public HTTPClient {
 public:
  explicit GuardedClient(std::shared_ptr<netguard::Client> c) : c_(std::move(c)) {}
  base::Result<netguard::Response> Do(const base::Context& ctx, const netguard::Request& request) override {
    return c_->Do(ctx, request);
  }
  base::Task<base::Result<netguard::Response>> DoAsync(base::Context ctx, netguard::Request request,
                                                       base::WorkerPool&) override {
    return c_->DoAsync(std::move(ctx), std::move(request));
  }
  void CloseIdleConnections() override { c_->CloseIdleConnections(); }

 private:
  std::shared_ptr<netguard::Client> c_;
};

bool Usable(const dns::Message& m) { return m.rcode != dns::kServFail && m.rcode != dns::kRefused; }

netguard::Request Post(const std::string& url, const std::vector<std::uint8_t>& packed) {
  netguard::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", std::string(kMediaType)}, {"Accept", std::string(kMediaType)}};
  req.body.assign(packed.begin(), packed.end());
  req.max_body_bytes = max_body_bytes;
  // A DNS message is too small to gain from compression, and setting up the
  // decoders costs libcurl more than the rest of the request does.
  req.accept_compressed = false;
  return req;
}

base::Result<dns::Message> Decode(base::Result<netguard::Response> resp) {
  if (!resp) return base::Fail(std::move(resp).error());
  if (resp->status != 200) return base::Fail(fmt::format("doh: {}", resp->StatusText()));
  dns::Message m;
  const auto* data = reinterpret_cast<const std::uint8_t*>(resp->body.data());
  if (auto st = dns::Parse(std::span<const std::uint8_t>(data, resp->body.size()), m); !st) {
    return base::Fail(std::move(st).error());
  }
  return m;
}

}  // namespace

base::Task<base::Result<netguard::Response>> HTTPClient::DoAsync(base::Context ctx, netguard::Request request,
                                                                  base::WorkerPool& pool) {
  co_return co_await base::Offload(pool, [&] { return Do(ctx, request); });
}

std::shared_ptr<HTTPClient> GuardedHTTP(std::shared_ptr<netguard::Client> client) {
  return std::make_shared<GuardedClient>(std::move(client));
}

std::shared_ptr<Client> NewDefault(base::WorkerPool& pool, const base::Clock& clock, netguard::ClientOptions options) {
  auto c = std::make_shared<Client>(
      GuardedHTTP(std::make_shared<netguard::Client>(kDefaultLimit, std::move(options))), pool, clock);
  c->Stagger = kDefaultStagger;
  return c;
}

// What the waiting Exchange receives, on its strand: a resolver's result,
// the stagger timer (with the arming it belongs to) or the end of the
// derived context.
struct Event {
  enum Kind { kResult, kTick, kEnded } kind = kResult;
  std::optional<base::Result<dns::Message>> result;
  std::uint64_t arming = 0;
};

using Strand = asio::strand<asio::any_io_executor>;
using Channel = asio::experimental::channel<Strand, void(boost::system::error_code, Event)>;

struct Client::Run {
  Run(Strand s, std::size_t capacity) : strand(s), events(s, capacity) {}
  Strand strand;
  Channel events;  // touched only on the strand
  void Post(Event e) {
    asio::post(strand, [self = this, e = std::move(e), keep = keep_alive.lock()]() mutable {
      (void)keep;
      (void)self->events.try_send(boost::system::error_code{}, std::move(e));
    });
  }
  std::weak_ptr<Run> keep_alive;
};

// Counts a started request from its start to its report, so that the
// client outlives it.
struct Client::Live {
  explicit Live(Client& c) : c_(c) {
    std::lock_guard lock(c_.live_mu_);
    ++c_.live_;
  }
  ~Live() {
    std::lock_guard lock(c_.live_mu_);
    if (--c_.live_ == 0) c_.live_cv_.notify_all();
  }
  Client& c_;
};

Client::Client(std::shared_ptr<HTTPClient> http, base::WorkerPool& pool, const base::Clock& clock)
    : HTTP(std::move(http)), pool_(pool), clock_(clock) {}

Client::~Client() {
  std::unique_lock lock(live_mu_);
  live_cv_.wait(lock, [&] { return live_ == 0; });
}

std::vector<std::string> Client::order(const std::vector<std::string>& urls) const {
  const base::TimePoint now = clock_.Now();
  std::vector<std::string> out;
  std::vector<std::string> failed;
  out.reserve(urls.size());
  std::lock_guard lock(mu);
  for (const std::string& u : urls) {
    auto it = down.find(u);
    if (it != down.end() && now - it->second < kRecentFailure) {
      failed.push_back(u);
    } else {
      out.push_back(u);
    }
  }
  out.insert(out.end(), failed.begin(), failed.end());
  return out;
}

void Client::mark(const std::string& url, bool failed) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu);
  if (failed) {
    down[url] = now;
  } else {
    down.erase(url);
  }
}

void Client::Reset() {
  {
    std::lock_guard lock(mu);
    down.clear();
  }
  if (HTTP) HTTP->CloseIdleConnections();
}

base::Result<dns::Message> Client::one(const base::Context& ctx, const std::string& url,
                                       const std::vector<std::uint8_t>& packed) const {
  return Decode(HTTP->Do(ctx, Post(url, packed)));
}

base::Task<base::Result<dns::Message>> Client::oneAsync(base::Context ctx, const std::string& url,
                                                        const std::vector<std::uint8_t>& packed) const {
  co_return Decode(co_await HTTP->DoAsync(ctx, Post(url, packed), pool_));
}

base::Task<void> Client::started(base::Context ctx, std::string url,
                                 std::shared_ptr<const std::vector<std::uint8_t>> packed, std::shared_ptr<Run> run,
                                 std::unique_ptr<Live> live) {
  base::Result<dns::Message> r = co_await oneAsync(ctx, url, *packed);
  // A failure after the exchange ended (another reply won, or the caller
  // gave up) says nothing about the resolver.
  if (r) {
    mark(url, false);
  } else if (!ctx.Done()) {
    mark(url, true);
  }
  Event e;
  e.kind = Event::kResult;
  e.result.emplace(std::move(r));
  (void)run->events.try_send(boost::system::error_code{}, std::move(e));
  live.reset();
}

base::Task<base::Result<dns::Message>> Client::exchangeOne(base::Context ctx, std::string url,
                                                           std::shared_ptr<const std::vector<std::uint8_t>> packed) {
  // With nothing to arbitrate, the request is awaited in place: no strand,
  // no channel, no hops between them. The derived context still ends the
  // request on every way out, and the caller's ending comes back as its
  // error (the request ends with it, as the HTTP client honours contexts).
  const base::Context derived = ctx.WithCancel();
  struct Exit {
    const base::Context& c;
    ~Exit() { c.Cancel(); }
  } on_exit{derived};
  Live live(*this);
  base::Result<dns::Message> r = co_await oneAsync(derived, url, *packed);
  if (auto err = derived.Err()) {
    // Ended by the caller: a failure says nothing about the resolver.
    if (!r) co_return base::Fail(*err);
  }
  mark(url, !r);
  co_return r;
}

base::Task<base::Result<dns::Message>> Client::Exchange(base::Context ctx, const dns::Message& query,
                                                        std::vector<std::string> urls) {
  if (urls.empty()) co_return base::Fail("no upstream resolvers");
  auto packed = std::make_shared<std::vector<std::uint8_t>>();
  {
    dns::Message copy = query;
    copy.id = 0;
    if (auto st = dns::Pack(copy, *packed); !st) co_return base::Fail(std::move(st).error());
  }
  urls = order(urls);
  const std::size_t n = urls.size();
  if (n == 1) co_return co_await exchangeOne(std::move(ctx), urls[0], std::move(packed));

  // Everything below runs on one strand: the channel is not thread-safe,
  // and the pool jobs, the timer and the context report from other threads.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Room for every result, every tick and the end of the context, so no
  // sender ever waits.
  auto run = std::make_shared<Run>(strand, 2 * n + 2);
  run->keep_alive = run;

  auto body = [this, ctx, urls = std::move(urls), packed, run, n]() -> base::Task<base::Result<dns::Message>> {
    const base::Context derived = ctx.WithCancel();
    base::Timer timer;
    std::uint64_t arming = 0;
    struct Exit {
      const base::Context& c;
      base::Timer& t;
      ~Exit() {
        t.Cancel();
        c.Cancel();
      }
    } on_exit{derived, timer};
    base::Context::Registration ended = derived.OnCancel([run] {
      Event e;
      e.kind = Event::kEnded;
      run->Post(std::move(e));
    });

    std::size_t next = 0;
    std::size_t reported = 0;
    auto start = [&] {
      // Counted from here, so the client outlives a request that has not
      // begun to run when Exchange returns.
      asio::co_spawn(run->strand, started(derived, urls[next], packed, run, std::make_unique<Live>(*this)),
                     asio::detached);
      ++next;
    };
    auto arm = [&] {
      timer.Cancel();
      if (Stagger <= std::chrono::nanoseconds::zero() || next >= n) return;
      const std::uint64_t a = ++arming;
      timer = clock_.After(Stagger, [run, a] {
        Event e;
        e.kind = Event::kTick;
        e.arming = a;
        run->Post(std::move(e));
      });
    };

    start();
    if (Stagger <= std::chrono::nanoseconds::zero()) {
      while (next < n) start();
    } else {
      arm();
    }

    std::optional<dns::Message> fallback;
    std::optional<base::Failure> last;
    while (reported < next) {
      auto [ec, e] = co_await run->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail(fmt::format("doh: {}", ec.message()));
      // The caller gave up: its error, and nothing more starts, whichever
      // event came first (a request the ending cut short reports a failure
      // that may arrive before the ending itself).
      if (auto err = derived.Err()) co_return base::Fail(*err);
      switch (e.kind) {
        case Event::kEnded:
          break;
        case Event::kTick:
          if (e.arming == arming && next < n) {
            start();
            arm();
          }
          break;
        case Event::kResult: {
          ++reported;
          base::Result<dns::Message>& r = *e.result;
          if (r && Usable(*r)) co_return std::move(*r);
          if (r) {
            fallback = std::move(*r);
          } else {
            last = std::move(r).error();
          }
          if (next < n) {
            start();
            arm();
          }
          break;
        }
      }
    }
    if (fallback) co_return std::move(*fallback);
    co_return base::Fail(std::move(*last));
  };
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace kestramar::doh
