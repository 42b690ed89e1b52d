/*
 * Answers DNS questions in two stages. serveNow replies from a fresh entry or a remembered failure
 * without suspending; what it declines goes through serve and Query to query, which may switch to
 * direct mode, serve a stale entry or wait for a flight. startLocked registers a flight, and
 * runFlight calls the resolver, publishes the reply and wakes the waiters, so the resolver must be
 * set before the first question. setVersion, setSplit and forget raise gen, which keeps results of
 * earlier flights out of the cache and the remembered failures.
 */
#include "internal/agent/dns.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "internal/doh/doh.h"
#include "internal/localapi/error.h"
#include "platform/base/logger.h"
#include "platform/base/task_group.h"
#include "platform/base/timer.h"
#include "platform/base/wakeup.h"
#include "platform/dns/server.h"

namespace kestramar::agent {

namespace {

// Longest question name the immediate path lowers on the stack; longer
// (escaped) names take the waiting path.
constexpr std::size_t kNameBuffer = 1100;

bool WellFormed(const dns::Message& request) {
  return request.question.size() == 1 && request.opcode == dns::kOpQuery;
}

void StripOpt(dns::Message& m) {
  for (std::size_t i = m.additional.size(); i > 0; --i) {
    if (m.additional[i - 1].type == dns::kTypeOPT) m.additional.Erase(i - 1);
  }
}

std::string WithoutDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

// ---- replies and options ----

void fromCacheInto(const cacheEntry& e, const dns::Message& request, base::TimePoint now, std::uint32_t fixed,
                   dns::Message& out) {
  out = e.msg;
  out.id = request.id;
  // Whole seconds: a TTL of 60 read 45 s after storing becomes 15, and from 60 s on it is 1. A
  // negative age, from a clock set back, counts as 0.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count();
  for (dns::Slots<dns::Record>* s : {&out.answer, &out.authority, &out.additional}) {
    for (dns::Record& r : *s) {
      // In an OPT record the TTL field holds flags and the extended response code, not a lifetime
      // to count down.
      if (r.type == dns::kTypeOPT) continue;
      if (fixed != 0) {
        r.ttl = fixed;
      } else if (age < 0 || static_cast<std::int64_t>(r.ttl) > age) {
        r.ttl = static_cast<std::uint32_t>(static_cast<std::int64_t>(r.ttl) - std::max<std::int64_t>(age, 0));
      } else {
        r.ttl = 1;
      }
    }
  }
}

dns::Message fromCache(const cacheEntry& e, const dns::Message& request, base::TimePoint now, std::uint32_t fixed) {
  dns::Message out;
  fromCacheInto(e, request, now, fixed, out);
  return out;
}

void rcodeInto(const dns::Message& request, std::uint16_t code, dns::Message& out) {
  dns::StartReply(request, out);
  out.rcode = code;
  out.ra = true;
}

dns::Message rcode(const dns::Message& request, std::uint16_t code) {
  dns::Message out;
  rcodeInto(request, code, out);
  return out;
}

void addOpt(dns::Message& m, std::uint16_t code) {
  dns::Record* opt = m.FindOpt();
  if (opt == nullptr) {
    dns::Record& r = m.additional.Add();
    r.name = ".";
    r.type = dns::kTypeOPT;
    r.rdata.opt.udp_size = 4096;
    opt = &r;
  }
  opt->rdata.opt.options.Add(dns::Option{.code = code, .data = std::string(1, '\x01')});
}

// Leaves the OPT record in place even when no option remains, so callers can still tell from
// FindOpt that the asker sent one.
bool takeOpt(dns::Message& m, std::uint16_t code) {
  dns::Record* opt = m.FindOpt();
  if (opt == nullptr) return false;
  auto& options = opt->rdata.opt.options;
  bool took = false;
  for (std::size_t i = options.size(); i > 0; --i) {
    if (options[i - 1].code == code) {
      options.Erase(i - 1);
      took = true;
    }
  }
  return took;
}

bool under(std::string_view name, const std::vector<std::string>& suffixes) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (const std::string& s : suffixes) {
    if (name == s) return true;
    // The byte before the suffix must be a dot: a.corp.test is below corp.test, xcorp.test is not.
    // The comparison is exact, so the name must be in lower case like the suffixes.
    if (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.') return true;
  }
  return false;
}

// ---- the stub ----

dnsStub::dnsStub(Deps d) : d_(std::move(d)) {
  if (!d_.logf) d_.logf = [](std::string_view) {};
  group_ = std::make_unique<base::TaskGroup>(d_.executor, base::Logger());
}

dnsStub::~dnsStub() {
  // Without an offload, close() runs on this thread and hands out no new job that captures the
  // stub. Earlier jobs are waited for next, and the flights end last, while the members they use
  // still exist.
  d_.offload = {};
  close();
  {
    std::unique_lock lock(closingMu_);
    closingCv_.wait(lock, [&] { return closing_ == 0; });
  }
  group_->Close();
}

base::Result<netip::AddrPort> dnsStub::listen() {
  std::lock_guard lock(mu);
  if (addr.IsValid()) return addr;
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(d_.executor, boost::asio::execution::context));
  dns::Handlers handlers{
      .now =
          [this](const base::Context&, dns::Message& q, dns::Message& r) {
            return serveNow(q, r) ? dns::Immediate::kReply : dns::Immediate::kLater;
          },
      .later = [this](const base::Context& ctx, dns::Message& q, dns::Message& r) { return serve(ctx, q, r); },
      .batch = {},
  };
  dns::ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.udp_loops = 2;
  opts.udp_fit = dns::UdpFit::kDropFromEnd;
  for (int attempt = 0; attempt < kDNSListenAttempts; ++attempt) {
    auto s = std::make_unique<dns::Server>(io, *d_.clock, base::Logger(), handlers, opts);
    base::Status st = s->Start(base::Context::Background());
    if (st) {
      addr = netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), s->Port());
      servers.push_back(std::move(s));
      return addr;
    }
    // The UDP socket's failure ends the attempts; a TCP side that cannot
    // have the port UDP got is tried again on another one.
    const std::string why = st.error().message();
    // Judged by the text of the error, so rewording the server's messages would end the attempts
    // at the first busy port.
    if (why.find(": bind tcp") == std::string::npos && why.find(": listen:") == std::string::npos) {
      return base::Fail(why);
    }
  }
  return base::Fail("dns: no free loopback port");
}

void dnsStub::close() {
  std::vector<std::unique_ptr<dns::Server>> closing;
  {
    std::lock_guard lock(mu);
    // Taking the servers and clearing addr in one step makes address() report the stub as not
    // listening at once, and lets listen() start new servers while the old ones still close.
    closing = std::move(servers);
    servers.clear();
    addr = netip::AddrPort();
  }
  if (closing.empty()) return;
  // Outside `mu`: the servers' handlers take it, and Close waits for them.
  if (!d_.offload) {
    for (auto& s : closing) s->Close();
    return;
  }
  {
    std::lock_guard lock(closingMu_);
    // Counted before the job is handed over, so the destructor cannot miss one that has not begun.
    ++closing_;
  }
  d_.offload([this, servers = std::move(closing)]() mutable {
    for (auto& s : servers) s->Close();
    servers.clear();
    // Held while notifying, so the destructor cannot wake, finish and destroy the condition
    // variable while this thread still uses it.
    std::lock_guard lock(closingMu_);
    --closing_;
    closingCv_.notify_all();
  });
}

netip::AddrPort dnsStub::address() {
  std::lock_guard lock(mu);
  return addr;
}

bool dnsStub::serveNow(dns::Message& request, dns::Message& reply) {
  takeOpt(request, kOptDirect);
  takeOpt(request, kOptForwarded);
  if (!WellFormed(request)) {
    rcodeInto(request, dns::kFormErr, reply);
    return true;
  }
  const std::string& asked = request.question[0].name;
  if (asked.size() > kNameBuffer) return false;
  std::array<char, kNameBuffer> buf;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const char c = asked[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const keyView key{std::string_view(buf.data(), asked.size()), request.question[0].type, false};
  const base::TimePoint now = d_.clock->Now();
  {
    std::lock_guard lock(mu);
    if (auto it = errs.find(key); it != errs.end()) {
      if (now >= it->second) return false;  // the waiting path forgets it
      rcodeInto(request, dns::kServFail, reply);
      return true;
    }
    auto it = cache.find(key);
    if (it == cache.end()) return false;
    const cacheEntry& e = it->second;
    // An entry that is too old, invalidated, expired or a direct-mode marker needs query, which
    // can drop it, refresh it or redirect the question.
    if (now - e.stored > kDNSOldest || e.invalid || now >= e.expires || e.direct) return false;
    // Refreshes ahead of expiry: a forwarded entry kept for 300 s is asked again once less than 30
    // s are left, and the asker still gets the present entry. A failed refresh moves retry
    // forward, which holds off the next one.
    if (e.src == source::srcForwarded && now >= e.retry && (e.expires - now) < (e.expires - e.stored) / 10 &&
        flights.find(key) == flights.end()) {
      (void)startLocked(it->first, request, &e);
    }
    fromCacheInto(e, request, now, 0, reply);
  }
  if (request.FindOpt() == nullptr) StripOpt(reply);
  return true;
}

base::Task<bool> dnsStub::serve(base::Context sctx, dns::Message& request, dns::Message& reply) {
  const base::Context ctx = sctx.WithTimeout(kDNSServeLimit, *d_.clock);
  takeOpt(request, kOptDirect);
  takeOpt(request, kOptForwarded);
  reply = co_await Query(ctx, request);
  ctx.Cancel();
  co_return true;
}

base::Task<dns::Message> dnsStub::Query(base::Context ctx, dns::Message request) {
  if (!WellFormed(request)) co_return rcode(request, dns::kFormErr);
  dns::Message reply = co_await query(std::move(ctx), request, false);
  if (request.FindOpt() == nullptr) StripOpt(reply);
  co_return reply;
}

base::Task<dns::Message> dnsStub::query(base::Context ctx, dns::Message request, bool direct) {
  if (request.question.empty()) co_return rcode(request, dns::kFormErr);
  cacheKey key{dns::Lower(request.question[0].name), request.question[0].type, direct};
  const base::TimePoint now = d_.clock->Now();

  // What the cache makes of the question, decided under `mu`.
  enum class step { reply, redirect, wait };
  step next = step::reply;
  dns::Message out;
  std::shared_ptr<flight> f;
  std::optional<cacheEntry> stale;
  {
    std::lock_guard lock(mu);
    if (auto it = errs.find(key); it != errs.end()) {
      if (now < it->second) co_return rcode(request, dns::kServFail);
      errs.erase(it);
    }
    auto it = cache.find(key);
    if (it != cache.end() && now - it->second.stored > kDNSOldest) {
      cache.erase(it);
      it = cache.end();
    }
    const cacheEntry* e = it == cache.end() ? nullptr : &it->second;
    if (e != nullptr && !e->invalid && now < e->expires) {
      if (e->src == source::srcForwarded && !flights.contains(key) && now >= e->retry &&
          (e->expires - now) < (e->expires - e->stored) / 10) {
        (void)startLocked(key, request, e);
      }
      // A marker asked in direct mode already is an ordinary entry.
      if (e->direct && !direct) {
        // The second call looks up the direct key and cannot redirect again, so this nests one
        // level at most.
        next = step::redirect;
      } else {
        fromCacheInto(*e, request, now, 0, out);
      }
    } else {
      const bool staleCapable = e != nullptr && e->src == source::srcForwarded && !e->invalid && !e->direct;
      // A refresh failed less than 30 s ago, so the stale answer goes out without asking again.
      if (staleCapable && now < e->retry) {
        fromCacheInto(*e, request, now, kDNSStaleTTL, out);
      } else {
        auto fit = flights.find(key);
        // A flight of an older generation is not joined, since it may answer from settings no
        // longer in force; a new one takes its place in the map.
        if (fit == flights.end() || fit->second->gen != gen) {
          f = startLocked(key, request, e);
        } else {
          f = fit->second;
        }
        // startLocked gives none at the flight limit or when the task group refuses the task. This
        // SERVFAIL is not remembered, so the next asker tries again.
        if (!f) {
          rcodeInto(request, dns::kServFail, out);
        } else {
          next = step::wait;
          if (staleCapable) stale = *e;
        }
      }
    }
  }
  // Both waits start after the lock's scope has ended, and so work on copies and shared pointers
  // rather than on the map's entry.
  if (next == step::redirect) co_return co_await query(std::move(ctx), std::move(request), true);
  if (next == step::wait) co_return co_await waitFlight(std::move(ctx), std::move(f), std::move(stale), request);
  co_return out;
}

base::Task<dns::Message> dnsStub::waitFlight(base::Context ctx, std::shared_ptr<flight> f,
                                             std::optional<cacheEntry> stale, dns::Message request) {
  auto woken = std::make_shared<base::Wakeup>(d_.executor);
  {
    std::lock_guard lock(f->mu);
    // Testing done and adding the waiter happen under the lock that runFlight holds to set done
    // and take the list, so no wake-up is lost between them.
    if (f->done) {
      woken->Notify();
    } else {
      f->waiters.push_back(woken);
    }
  }
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  base::Timer staleTimer;
  if (stale) {
    staleTimer = d_.clock->After(kDNSStaleWait, [woken, timedOut] {
      timedOut->store(true);
      woken->Notify();
    });
  }
  base::IgnoreFailure(co_await woken->Wait(ctx), "the caller gave up: answered below");
  staleTimer.Cancel();
  {
    std::lock_guard lock(f->mu);
    // A finished flight wins over the other reasons to wake, so a reply that arrives right at the
    // stale limit is used. The message is shared by all askers, hence the id set for each.
    if (f->done) {
      dns::Message reply = f->msg;
      reply.id = request.id;
      co_return reply;
    }
  }
  // The timer leads to the stale answer, a cancelled or expired ctx to SERVFAIL. The flight runs
  // on either way and can fill the cache for later askers.
  if (stale && timedOut->load()) co_return fromCache(*stale, request, d_.clock->Now(), kDNSStaleTTL);
  co_return rcode(request, dns::kServFail);
}

std::shared_ptr<flight> dnsStub::startLocked(const cacheKey& key, const dns::Message& request, const cacheEntry* e) {
  if (flights.size() >= kDNSMaxFlights) {
    const base::TimePoint now = d_.clock->Now();
    if (!flightsLogged || now - lastFlightsLog >= kDNSFlightsLogEvery) {
      flightsLogged = true;
      lastFlightsLog = now;
      d_.logf("dns: too many questions in flight");
    }
    return nullptr;
  }
  auto f = std::make_shared<flight>();
  f->key = key;
  f->gen = gen;
  // The resolver gets a pointer to this copy, which stays valid while the cache changes.
  if (e != nullptr) f->entry = *e;
  if (!group_->Spawn("dns flight", runFlight(f, request))) return nullptr;
  // Registered once the task is accepted, as a refused one would leave a flight that nobody
  // finishes.
  flights[key] = f;
  return f;
}

base::Task<void> dnsStub::runFlight(std::shared_ptr<flight> f, dns::Message request) {
  dns::Message reply;
  try {
    reply = co_await d_.resolve(f, f->key.name, f->key.qtype, f->key.direct, request,
                                f->entry ? &*f->entry : nullptr);
  } catch (const std::exception& ex) {
    // An exception is turned into a reply, since the waiters are woken at the end of this function
    // and would otherwise sit until their own limits.
    d_.logf(fmt::format("dns: resolving {}: {}", f->key.name, ex.what()));
    reply = rcode(request, dns::kServFail);
  }
  {
    std::lock_guard lock(mu);
    // A newer flight may hold the key by now and must stay. Removal comes after the resolver has
    // stored its reply, so a later asker finds the flight or, if the reply was cached, the entry.
    if (auto it = flights.find(f->key); it != flights.end() && it->second == f) flights.erase(it);
  }
  std::vector<std::shared_ptr<base::Wakeup>> waiters;
  {
    std::lock_guard lock(f->mu);
    f->msg = std::move(reply);
    f->done = true;
    waiters = std::move(f->waiters);
  }
  for (auto& w : waiters) w->Notify();
}

void dnsStub::store(std::uint64_t generation, const std::string& name, std::uint16_t qtype, bool direct,
                    const dns::Message& reply, source src, bool marker) {
  const doh::Cacheability c = doh::TTL(reply, kDNSLongest, kDNSDefaultTTL);
  if (!c.cacheable) return;
  std::chrono::seconds ttl = std::max(c.ttl, std::chrono::seconds(1));
  // A fallback reply with a TTL of 300 s is kept for 60 s, so the control server is asked again
  // sooner.
  if (src == source::srcFallback) ttl = std::min(ttl, std::chrono::seconds(kDNSFallbackLongest));
  std::lock_guard lock(mu);
  // Tested under the same lock as the insertion, so a generation raised while the flight ran is
  // not missed.
  if (generation != gen) return;
  const base::TimePoint now = d_.clock->Now();
  if (cache.size() >= kDNSCacheSize) {
    // Expired entries first, so that no live one goes while they can.
    std::erase_if(cache, [&](const auto& kv) { return kv.second.expires < now; });
    // Still full after the expired ones went: arbitrary entries go, in the map's own order, until
    // one place is free. With 4096 live entries a single one is dropped.
    for (auto it = cache.begin(); it != cache.end() && cache.size() >= kDNSCacheSize;) it = cache.erase(it);
  }
  cacheKey key{name, qtype, direct};
  errs.erase(key);
  cache.insert_or_assign(std::move(key), cacheEntry{.msg = reply,
                                                    .stored = now,
                                                    .expires = now + ttl,
                                                    .src = src,
                                                    .direct = marker,
                                                    .invalid = false,
                                                    .retry = {}});
}

void dnsStub::rememberLocked(const cacheKey& key, base::TimePoint now) {
  if (errs.size() >= kDNSErrsSize) {
    std::erase_if(errs, [&](const auto& kv) { return kv.second <= now; });
    for (auto it = errs.begin(); it != errs.end() && errs.size() >= kDNSErrsSize;) it = errs.erase(it);
  }
  errs[key] = now + kDNSErrorMemory;
}

// Turns a failed resolution into the best reply left: the entry the flight began with, else the
// resolver's own reply, else SERVFAIL. With always set, an entry serves even when it is
// invalidated or was not forwarded.
base::Task<dns::Message> dnsStub::failed(std::shared_ptr<flight> f, std::string name, std::uint16_t qtype,
                                         bool direct, dns::Message request, std::optional<dns::Message> reply,
                                         const cacheEntry* e, bool always) {
  const base::TimePoint now = d_.clock->Now();
  cacheKey key{std::move(name), qtype, direct};
  bool fromEntry = false;
  {
    std::lock_guard lock(mu);
    if (e != nullptr && (always || (e->src == source::srcForwarded && !e->invalid))) {
      // An equal stored time means the cache still holds the entry the flight began with; a newer
      // one keeps its own retry. The answer comes from the flight's copy even when the cache has
      // lost the entry.
      if (auto it = cache.find(key); it != cache.end() && it->second.stored == e->stored) {
        it->second.retry = now + kDNSStaleRetry;
      }
      fromEntry = true;
    } else if (f && f->gen == gen) {
      rememberLocked(key, now);
    }
  }
  if (fromEntry) {
    if (e->direct && !direct) {
      // No asker's context reaches this point, as one flight serves many, so the direct question
      // gets a limit of its own.
      const base::Context ctx = base::Context::Background().WithTimeout(kDNSFailedDirectLimit, *d_.clock);
      co_return co_await query(ctx, std::move(request), true);
    }
    co_return fromCache(*e, request, now, kDNSStaleTTL);
  }
  if (reply) co_return std::move(*reply);
  co_return rcode(request, dns::kServFail);
}

void dnsStub::setVersion(const std::string& v) {
  std::lock_guard lock(mu);
  if (v == version) return;
  version = v;
  ++gen;
  // Marked rather than erased: query no longer answers from them, but still hands them to the new
  // flight, where failed can fall back on them if always is set.
  for (auto& [k, e] : cache) e.invalid = true;
  errs.clear();
}

void dnsStub::setSplit(bool s, const std::vector<std::string>& r) {
  std::lock_guard lock(mu);
  if (s == split && r == routes) return;  // equal lists join to equal texts
  split = s;
  routes = r;
  // Keeps a running flight from storing a reply chosen under the old split after the outside
  // entries are gone.
  ++gen;
  std::erase_if(cache, [](const auto& kv) { return kv.second.src == source::srcOutside; });
}

void dnsStub::forget(const std::vector<std::string>& suffixes) {
  std::lock_guard lock(mu);
  // Raised even when nothing matches, as a flight for a name under one of the suffixes may be
  // about to store its reply.
  ++gen;
  std::erase_if(cache, [&](const auto& kv) { return under(kv.first.name, suffixes); });
}

void dnsStub::networkChanged() {
  {
    std::lock_guard lock(mu);
    // The zero times withdraw what was learnt on the old network. Cached answers and gen stay, so
    // running flights can still store their replies.
    dohDown = {};
    slow = {};
    errs.clear();
  }
  // Connections of the old network are of no use on the new one.
  if (src_.dohReset) src_.dohReset();
}

void dnsStub::serverUp() {
  std::lock_guard lock(mu);
  slow = {};
}

base::Task<base::Result<std::vector<netip::Addr>>> dnsStub::lookup(base::Context ctx, std::string host) {
  std::string name = dns::Fqdn(host);
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<netip::Addr> addrs;
    std::optional<std::string> cname;
    for (const std::uint16_t qtype : {dns::kTypeA, dns::kTypeAAAA}) {
      dns::Message q;
      q.id = static_cast<std::uint16_t>(randombytes_uniform(65536));
      q.rd = true;
      q.question.Add(dns::Question{.name = name, .type = qtype, .klass = dns::kClassIN});
      const dns::Message r = co_await Query(ctx, std::move(q));
      if (r.rcode == dns::kNXDomain) {
        co_return localapi::Fail(localapi::kNotFound, fmt::format("{} does not exist", WithoutDot(name)));
      }
      for (const dns::Record& rec : r.answer) {
        if (rec.type == dns::kTypeA) {
          addrs.push_back(netip::Addr::V4(rec.rdata.ip[0], rec.rdata.ip[1], rec.rdata.ip[2], rec.rdata.ip[3]));
        } else if (rec.type == dns::kTypeAAAA) {
          addrs.push_back(netip::Addr::V6(rec.rdata.ip).Unmap());
        } else if (rec.type == dns::kTypeCNAME) {
          // The last alias read wins: when a chain from a to b to c is listed in that order and
          // brings no address, c is asked next.
          cname = rec.rdata.target;
        }
      }
    }
    if (!addrs.empty()) co_return addrs;
    if (!cname || pass == 4) break;
    name = dns::Fqdn(*cname);
  }
  co_return localapi::Fail(localapi::kNotFound, fmt::format("{} has no address", WithoutDot(name)));
}

std::size_t dnsStub::cacheSize() {
  std::lock_guard lock(mu);
  return cache.size();
}
std::size_t dnsStub::errsSize() {
  std::lock_guard lock(mu);
  return errs.size();
}
std::size_t dnsStub::flightsSize() {
  std::lock_guard lock(mu);
  return flights.size();
}
std::uint64_t dnsStub::generation() {
  std::lock_guard lock(mu);
  return gen;
}

}  // namespace kestramar::agent
