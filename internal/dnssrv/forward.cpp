// Forwarding with one answer cache for the whole process and a single
// exchange per distinct query at a time.

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/dnssrv/server.h"
#include "internal/doh/doh.h"
#include "platform/base/asio_context.h"

namespace kestramar::dnssrv {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

// FNV-1a, fed field by field so that a borrowed key hashes like its owner.
struct Hasher {
  std::uint64_t h = 14695981039346656037ULL;
  void Bytes(std::string_view b) {
    for (unsigned char c : b) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
  void Byte(unsigned char c) { Bytes(std::string_view(reinterpret_cast<const char*>(&c), 1)); }
};

std::size_t Finish(Hasher& x, std::uint16_t qtype, std::uint16_t qclass, bool do_, bool cd) {
  x.Byte(0xff);
  x.Byte(static_cast<unsigned char>(qtype >> 8));
  x.Byte(static_cast<unsigned char>(qtype));
  x.Byte(static_cast<unsigned char>(qclass >> 8));
  x.Byte(static_cast<unsigned char>(qclass));
  x.Byte(static_cast<unsigned char>(do_ << 1 | cd));
  return static_cast<std::size_t>(x.h);
}

bool QueryDO(const dns::Message& q) {
  const dns::Record* opt = q.FindOpt();
  return opt && opt->rdata.opt.dnssec_ok;
}

std::string Join(const std::vector<std::string>& urls) {
  std::string out;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out.push_back('\n');
    out += urls[i];
  }
  return out;
}

// Whether `joined` is `urls` joined by line feeds.
bool JoinedEquals(std::string_view joined, const std::vector<std::string>& urls) {
  if (urls.empty()) return joined.empty();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) {
      if (joined.empty() || joined.front() != '\n') return false;
      joined.remove_prefix(1);
    }
    if (!joined.starts_with(urls[i])) return false;
    joined.remove_prefix(urls[i].size());
  }
  return joined.empty();
}

}  // namespace

std::size_t fwdKeyHash::operator()(const fwdKey& k) const {
  Hasher x;
  x.Bytes(k.org);
  x.Byte(0xff);
  x.Bytes(k.upstreams);
  x.Byte(0xff);
  x.Bytes(k.name);
  return Finish(x, k.qtype, k.qclass, k.do_, k.cd);
}

std::size_t fwdKeyHash::operator()(const fwdKeyView& k) const {
  Hasher x;
  x.Bytes(k.org);
  x.Byte(0xff);
  for (std::size_t i = 0; i < k.upstreams->size(); ++i) {
    if (i) x.Byte('\n');
    x.Bytes((*k.upstreams)[i]);
  }
  x.Byte(0xff);
  x.Bytes(k.name);
  return Finish(x, k.qtype, k.qclass, k.do_, k.cd);
}

bool fwdKeyEq::operator()(const fwdKeyView& a, const fwdKey& b) const {
  return a.qtype == b.qtype && a.qclass == b.qclass && a.do_ == b.do_ && a.cd == b.cd && a.name == b.name &&
         a.org == b.org && JoinedEquals(b.upstreams, *a.upstreams);
}

fwdKey fwdKeyView::Own() const {
  return fwdKey{std::string(org), Join(*upstreams), std::string(name), qtype, qclass, do_, cd};
}

const base::Clock& Server::clock() const { return Clock ? *Clock : system_clock_; }

void aged(const dns::Message& cached, const dns::Message& query, std::chrono::nanoseconds age, dns::Message& out) {
  out = cached;
  out.id = query.id;
  out.question = query.question;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (secs <= 0) return;
  const std::uint32_t by = secs > 0xffffffffLL ? 0xffffffffU : static_cast<std::uint32_t>(secs);
  auto age_section = [by](dns::Slots<dns::Record>& rs) {
    for (std::size_t i = 0; i < rs.size(); ++i) {
      dns::Record& r = rs[i];
      if (r.type == dns::kTypeOPT) continue;
      r.ttl = r.ttl > by ? r.ttl - by : 0;
    }
  };
  age_section(out.answer);
  age_section(out.authority);
  age_section(out.additional);
}

void Server::storeLocked(std::shared_ptr<const dns::Message> reply, base::TimePoint now, const fwdKey& key) const {
  const doh::Cacheability c = doh::TTL(*reply, kLongestCacheTTL, kNegativeCacheTTL);
  if (!c.cacheable || c.ttl <= std::chrono::seconds::zero() || reply->tc) return;
  if (dns::PackedLength(*reply) > kLargestCacheable) return;
  if (cache.size() >= kPruneAt) {
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expires < now || cache.size() >= kPruneLiveWhile) {
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  }
  fwdEntry& e = cache[key];
  e.msg = std::move(reply);
  e.stored = now;
  e.expires = now + c.ttl;
}

base::Task<void> Server::forward(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                 const dns::Message& query, dns::Message& out) const {
  if (query.question.empty()) {
    reply(query, dns::kServFail, out);
    co_return;
  }
  // 1. The key and the time. The lower-cased name goes into a buffer on
  // the stack (a name on the wire has at most 255 bytes).
  const std::vector<std::string>& urls = snap.upstreams();
  const std::string& qname = query.question[0].name;
  std::array<char, 256> lower_buf;
  std::string lower_long;
  std::string_view lower;
  if (qname.size() <= lower_buf.size()) {
    std::transform(qname.begin(), qname.end(), lower_buf.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    lower = std::string_view(lower_buf.data(), qname.size());
  } else {
    lower_long = dns::Lower(qname);
    lower = lower_long;
  }
  const fwdKeyView view{org, &urls, lower, query.question[0].type, query.question[0].klass, QueryDO(query),
                        query.cd};
  const base::TimePoint now = clock().Now();
  const auto executor = co_await asio::this_coro::executor;

  fwdKey key;  // owned only for our own exchange
  std::shared_ptr<const dns::Message> hit;
  base::TimePoint stored;
  std::shared_ptr<fwdFlight> flight;
  std::shared_ptr<Wake> wake;
  bool mine = false;
  {
    std::lock_guard lock(mu);
    // 2. A live entry.
    if (auto it = cache.find(view); it != cache.end() && now < it->second.expires) {
      hit = it->second.msg;
      stored = it->second.stored;
    } else if (auto f = flights.find(view); f != flights.end()) {
      // 3. A running exchange to wait for.
      flight = f->second;
      wake = std::make_shared<Wake>(executor, 1);
      flight->waiters.push_back([wake] { (void)wake->try_send(boost::system::error_code{}); });
    } else {
      // 4. Our own exchange.
      flight = std::make_shared<fwdFlight>();
      key = view.Own();
      flights.emplace(key, flight);
      mine = true;
    }
  }
  if (hit) {
    aged(*hit, query, now - stored, out);
    co_return;
  }
  if (!mine) {
    auto woken = co_await base::WithContext(ctx, wake->async_receive(asio::use_awaitable));
    std::shared_ptr<const dns::Message> msg;
    if (woken) {
      std::lock_guard lock(mu);
      msg = flight->msg;
    }
    if (msg) {
      aged(*msg, query, std::chrono::nanoseconds::zero(), out);
    } else {
      reply(query, dns::kServFail, out);
    }
    co_return;
  }

  base::Result<dns::Message> got = base::Fail("no upstream exchanger");
  if (Upstream) {
    // Not the asker's cancellation: the waiters need the reply even when
    // the first asker has gone.
    base::Context ex = ctx.WithoutCancel().WithTimeout(kExchangeTimeout, clock());
    try {
      got = co_await Upstream->Exchange(ex, query, urls);
    } catch (const std::exception& e) {
      got = base::Fail(e.what());  // an exchanger's fault still gets a reply
    }
    ex.Cancel();
  }

  // 5. Out of the table, into the cache, then wake the waiters.
  {
    std::lock_guard lock(mu);
    flights.erase(key);
    if (got) {
      flight->msg = std::make_shared<const dns::Message>(*got);
      storeLocked(flight->msg, clock().Now(), key);
    }
  }
  for (const auto& wake_one : flight->waiters) wake_one();

  // 6. The reply as received, with the query's ID.
  if (got) {
    out = std::move(*got);
    out.id = query.id;
  } else {
    reply(query, dns::kServFail, out);
  }
}

}  // namespace kestramar::dnssrv
