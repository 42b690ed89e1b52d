// Where the stub's flights get their answers: the control server, the
// organisation's DNS-over-HTTPS upstreams and the host's resolvers.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/dns.h"
#include "internal/controlclient/client.h"
#include "platform/base/task_group.h"
#include "platform/base/wakeup.h"

namespace kestramar::agent {

// Answers one DNS question for the stub by trying sources in an order that depends on the name.
// Names outside the split go to the host's resolvers and then the upstreams; others go to the
// control server first, and the fallbacks are reached only for names that are not internal and
// have no old entry. useSources must run first, since it sets the sources and hooks resolve into
// the stub. Answers are stored before they are returned, and dead ends go through failed. The
// marks slow and dohDown, guarded by mu, let later questions skip a source that recently failed.
bool IsServerSlow(const base::Failure& f) { return f.Find<errServerSlow>() != nullptr; }

void dnsStub::useSources(dnsSources s) {
  src_ = std::move(s);
  setResolver([this](std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct,
                     dns::Message request, const cacheEntry* e) {
    return resolve(std::move(f), std::move(name), qtype, direct, std::move(request), e);
  });
}

// With split on and routes holding only corp.test, news.example is outside and app.corp.test is
// not. The lock is needed because setSplit can change both values while questions are in progress.
bool dnsStub::outsideSplit(const std::string& name) {
  std::lock_guard lock(mu);
  return split && !under(name, routes);
}

bool dnsStub::internal(const std::string& name) { return src_.zones && under(name, src_.zones()); }

// The entry e is a raw pointer used after several awaits, so the caller must keep it alive until
// the task ends.
base::Task<dns::Message> dnsStub::resolve(std::shared_ptr<flight> f, std::string name, std::uint16_t qtype,
                                          bool direct, dns::Message request, const cacheEntry* e) {
  const base::Context ctx = base::Context::Background().WithTimeout(kDNSResolveLimit, *d_.clock);
  // Read before the first await, so store receives the generation the flight had when its question
  // began.
  const std::uint64_t generation = f->gen;

  if (!direct && outsideSplit(name)) {
    std::optional<dns::Message> reply = co_await host(ctx, request);
    if (!reply) reply = co_await upstream(ctx, request);
    if (reply) {
      store(generation, name, qtype, direct, *reply, source::srcOutside, false);
      co_return std::move(*reply);
    }
    co_return co_await failed(f, name, qtype, direct, request, rcode(request, dns::kServFail), e, true);
  }

  base::Result<dns::Message> asked = co_await ask(ctx, request, direct);
  if (asked) {
    dns::Message reply = std::move(*asked);
    const bool forwarded = takeOpt(reply, kOptForwarded);
    // SERVFAIL from the server counts as its answer: failed decides what the asker gets, and
    // neither upstream nor host is tried.
    if (reply.rcode == dns::kServFail) {
      co_return co_await failed(f, name, qtype, direct, request, std::move(reply), e, false);
    }
    const source from = forwarded ? source::srcForwarded : source::srcServer;
    // The second pass runs with direct set, which makes this condition false, so a question is
    // redirected at most once.
    if (!direct && src_.routedDirect && src_.routedDirect(reply)) {
      store(generation, name, qtype, direct, reply, from, true);
      co_return co_await query(ctx, request, true);
    }
    store(generation, name, qtype, direct, reply, from, false);
    co_return reply;
  }

  const base::Failure& why = asked.error();
  if (IsServerSlow(why) && src_.inView && src_.inView(name)) {
    co_return co_await failed(f, name, qtype, direct, request, std::nullopt, e, false);
  }
  // An old entry wins over the fallbacks, so an expired public name is not looked up elsewhere
  // while the server is away.
  if (e != nullptr) co_return co_await failed(f, name, qtype, direct, request, std::nullopt, e, true);
  // Must stay ahead of the fallbacks: it keeps internal names from being sent to the upstreams or
  // the host's resolvers.
  if (internal(name)) {
    co_return co_await failed(f, name, qtype, direct, request, rcode(request, dns::kServFail), nullptr, true);
  }
  std::optional<dns::Message> reply = co_await upstream(ctx, request);
  if (!reply) reply = co_await host(ctx, request);
  if (reply) {
    store(generation, name, qtype, direct, *reply, source::srcFallback, false);
    co_return std::move(*reply);
  }
  co_return co_await failed(f, name, qtype, direct, request, rcode(request, dns::kServFail), nullptr, true);
}

base::Task<base::Result<dns::Message>> dnsStub::ask(base::Context ctx, dns::Message request, bool direct) {
  dnsSources::Exchanger c = src_.client ? src_.client() : dnsSources::Exchanger{};
  if (!c) co_return base::Fail("not connected");
  {
    std::lock_guard lock(mu);
    // A zero time means no slowness was recorded. The comparison is strict, so the server is asked
    // again once exactly kDNSSlowFor has passed.
    if (slow != base::TimePoint{} && d_.clock->Now() - slow < kDNSSlowFor) {
      co_return base::Fail(base::Failure("server slow").Carrying(errServerSlow{}));
    }
  }
  // The options go on this coroutine's own copy, so the request resolve later hands to the
  // fallbacks carries neither.
  addOpt(request, kOptForwarded);
  if (direct) addOpt(request, kOptDirect);
  std::vector<std::uint8_t> packed;
  if (base::Status st = dns::Pack(request, packed); !st) co_return std::unexpected(st.error());
  const base::Context limited = ctx.WithTimeout(kDNSServerLimit, *d_.clock);
  base::Result<std::string> body = co_await c(limited, std::string(packed.begin(), packed.end()));
  // Read before Cancel, which would itself end the limited context. True only when the server's
  // share of time ran out while the whole resolution still had some left.
  const bool ranOut = limited.Done() && !ctx.Done();
  limited.Cancel();
  if (!body) {
    if (ranOut && !controlclient::IsWaitingFailure(body.error())) {
      {
        std::lock_guard lock(mu);
        slow = d_.clock->Now();
      }
      co_return base::Fail(body.error().Wrap("server slow").Carrying(errServerSlow{}));
    }
    co_return std::unexpected(body.error());
  }
  dns::Message reply;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
  if (base::Status st = dns::Parse(std::span<const std::uint8_t>(bytes, body->size()), reply); !st) {
    co_return std::unexpected(st.error());
  }
  co_return reply;
}

base::Task<std::optional<dns::Message>> dnsStub::upstream(base::Context ctx, dns::Message request) {
  const std::vector<std::string> ups = src_.upstreams ? src_.upstreams() : std::vector<std::string>{};
  if (ups.empty() || !src_.doh) co_return std::nullopt;
  {
    std::lock_guard lock(mu);
    if (dohDown != base::TimePoint{} && d_.clock->Now() - dohDown < kDNSUpstreamDownFor) co_return std::nullopt;
  }
  const base::Context limited = ctx.WithTimeout(kDNSUpstreamLimit, *d_.clock);
  base::Result<dns::Message> reply = co_await src_.doh(limited, ups, std::move(request));
  limited.Cancel();
  if (!reply) {
    // Only a failed exchange starts the pause; a SERVFAIL reply below yields nothing but leaves
    // the upstreams in use.
    std::lock_guard lock(mu);
    dohDown = d_.clock->Now();
    co_return std::nullopt;
  }
  if (reply->rcode == dns::kServFail) co_return std::nullopt;
  co_return std::move(*reply);
}

namespace {

// The race of the host's resolvers: the first usable reply, or nothing once
// every one has answered.
struct hostRace {
  explicit hostRace(boost::asio::any_io_executor ex, std::size_t n) : done(std::move(ex)), left(n) {}
  std::mutex mu;
  base::Wakeup done;
  std::size_t left;
  std::optional<dns::Message> winner;
};

base::Task<void> askOne(std::shared_ptr<hostRace> race, base::Task<base::Result<dns::Message>> exchange) {
  base::Result<dns::Message> r = co_await std::move(exchange);
  // A refusal or SERVFAIL must not beat a slower resolver that has a real answer.
  const bool usable = r && r->rcode != dns::kServFail && r->rcode != dns::kRefused;
  std::lock_guard lock(race->mu);
  if (usable && !race->winner) {
    race->winner = std::move(*r);
    race->done.Notify();
  }
  // With three resolvers, two failures bring left from 3 to 1 and host keeps waiting; a third
  // brings it to 0 and wakes host with no winner.
  if (--race->left == 0) race->done.Notify();
}

}  // namespace

base::Task<std::optional<dns::Message>> dnsStub::host(base::Context ctx, dns::Message request) {
  if (src_.pipe || (src_.allTraffic && src_.allTraffic()) || !src_.base || !src_.hostExchange) {
    co_return std::nullopt;
  }
  auto [resolvers, dial] = src_.base();
  if (resolvers.empty()) co_return std::nullopt;
  const base::Context racing = ctx.WithCancel();
  auto race = std::make_shared<hostRace>(d_.executor, resolvers.size());
  std::size_t started = 0;
  for (const netip::AddrPort& ns : resolvers) {
    if (group_->Spawn("dns host resolver", askOne(race, src_.hostExchange(racing, dial, ns, request)))) ++started;
  }
  {
    std::lock_guard lock(race->mu);
    // Exchanges that could not be spawned never count themselves down. With 3 resolvers and 2
    // started, 1 is taken off here; with none started, left reaches 0 and the wait below ends at
    // once.
    race->left -= resolvers.size() - started;
    if (race->left == 0) race->done.Notify();
  }
  base::IgnoreFailure(co_await race->done.Wait(ctx), "the resolution's time ran out: nothing");
  racing.Cancel();
  // Still needed after the cancel, since a losing exchange may be finishing and touching the race.
  std::lock_guard lock(race->mu);
  co_return std::move(race->winner);
}

}  // namespace kestramar::agent
