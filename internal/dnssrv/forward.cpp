// Forwarding with one answer cache for the whole process and a single
// exchange per distinct query at a time.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/dnssrv/server.h"
#include "internal/doh/doh.h"
#include "platform/base/asio_context.h"
#include "platform/base/words.h"

namespace kestramar::dnssrv {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

// The key's hash: each field hashed on its own (the upstream URLs one by
// one, as the segments between line feeds of the joined form) and chained,
// so that a borrowed key hashes like its owner without joining anything.
struct Hasher {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  void Mix(std::uint64_t v) {
    std::uint64_t x = h ^ v;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    h = x;
  }
  // Eight bytes at a time, each word folded in with one multiply; the
  // length and the field's last word (overlapping the one before when the
  // length is not a multiple of eight) go in too, and one full mix ends the
  // field, so that fields do not run into each other.
  void Add(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t a = h ^ (n * 0x9e3779b97f4a7c15ULL);
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) a = Fold(a, base::words::Load(p + i));
      a = Fold(a, base::words::Load(p + n - 8));
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      a = Fold(a, std::uint64_t{hi} << 32 | lo);
    } else if (n > 0) {
      const auto b = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      a = Fold(a, b(0) << 16 | b(n / 2) << 8 | b(n - 1));
    }
    h = a;
    Mix(0);
  }
  static std::uint64_t Fold(std::uint64_t a, std::uint64_t w) {
    a = (a ^ w) * 0xff51afd7ed558ccdULL;
    return a ^ (a >> 29);
  }
};

std::size_t Finish(Hasher& x, std::string_view name, std::uint16_t qtype, std::uint16_t qclass, bool do_, bool cd) {
  x.Add(name);
  x.Mix(std::uint64_t{qtype} << 32 | std::uint64_t{qclass} << 16 | std::uint64_t{do_} << 1 | std::uint64_t{cd});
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
  x.Add(k.org);
  std::string_view rest = k.upstreams;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    x.Add(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return Finish(x, k.name, k.qtype, k.qclass, k.do_, k.cd);
}

std::size_t fwdKeyHash::operator()(const fwdKeyView& k) const { return k.hash; }

fwdKeyView& fwdKeyView::Hashed() {
  Hasher x;
  x.Add(org);
  // An empty list joins to "", which splits into one empty segment.
  if (upstreams->empty()) x.Add(std::string_view());
  for (const std::string& u : *upstreams) x.Add(u);
  hash = Finish(x, name, qtype, qclass, do_, cd);
  return *this;
}

bool fwdKeyEq::operator()(const fwdKeyView& a, const fwdKey& b) const {
  return a.qtype == b.qtype && a.qclass == b.qclass && a.do_ == b.do_ && a.cd == b.cd && a.name == b.name &&
         a.org == b.org && JoinedEquals(b.upstreams, *a.upstreams);
}

fwdKey fwdKeyView::Own() const {
  return fwdKey{std::string(org), Join(*upstreams), std::string(name), qtype, qclass, do_, cd};
}

namespace {

std::size_t Processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return static_cast<std::size_t>(std::clamp<long>(n, 1, 256));
}

}  // namespace

fwdMutex::fwdMutex() : n_(Processors()), slots_(new Slot[n_]) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  for (std::size_t i = 0; i < n_; ++i) {
    pthread_mutex_init(&slots_[i].m, &attr);
    pthread_mutex_init(&slots_[i].pin, &attr);
  }
  pthread_mutexattr_destroy(&attr);
}
fwdMutex::~fwdMutex() {
  for (std::size_t i = 0; i < n_; ++i) {
    pthread_mutex_destroy(&slots_[i].pin);
    pthread_mutex_destroy(&slots_[i].m);
  }
}
void fwdMutex::lock() {
  for (std::size_t i = 0; i < n_; ++i) pthread_mutex_lock(&slots_[i].m);
}
void fwdMutex::unlock() {
  for (std::size_t i = n_; i-- > 0;) pthread_mutex_unlock(&slots_[i].m);
}
bool fwdMutex::try_lock() {
  for (std::size_t i = 0; i < n_; ++i) {
    if (pthread_mutex_trylock(&slots_[i].m) != 0) {
      while (i-- > 0) pthread_mutex_unlock(&slots_[i].m);
      return false;
    }
  }
  return true;
}

fwdMutex::Shared::Shared(fwdMutex& m) : m_(m) {
  // The slot stays the one locked even if the thread moves to another
  // processor before it unlocks.
  const int cpu = ::sched_getcpu();
  slot_ = cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % m_.n_;
  pthread_mutex_lock(&m_.slots_[slot_].m);
}
fwdMutex::Shared::~Shared() { Release(); }

void fwdMutex::Shared::Pin() {
  if (state_ != kLocked) return;
  // Taken before the shared lock is released, so that an exclusive holder
  // that takes a reply out of the tables after this finds the pin held.
  pthread_mutex_lock(&m_.slots_[slot_].pin);
  pthread_mutex_unlock(&m_.slots_[slot_].m);
  state_ = kPinned;
}

void fwdMutex::Shared::Release() {
  if (state_ == kLocked) pthread_mutex_unlock(&m_.slots_[slot_].m);
  if (state_ == kPinned) pthread_mutex_unlock(&m_.slots_[slot_].pin);
  state_ = kReleased;
}

void fwdMutex::Synchronize() {
  for (std::size_t i = 0; i < n_; ++i) {
    pthread_mutex_lock(&slots_[i].pin);
    pthread_mutex_unlock(&slots_[i].pin);
  }
}

const base::Clock& Server::clock() const { return Clock ? *Clock : system_clock_; }

namespace {

// The deep copy of a hit, field by field: most of a record's data fields
// are empty for its type, and clearing an empty field is much cheaper than
// assigning it. The sizes pin the fields copied here: a field added to these
// types must be added to the copy too.
static_assert(sizeof(dns::Opt) == 40 && sizeof(dns::Rdata) == 216 && sizeof(dns::Record) == 256,
              "copy every field of a record in CopyRecord");

void CopyText(std::string& to, const std::string& from) {
  if (from.empty()) {
    to.clear();
  } else {
    to = from;
  }
}

template <class T>
void CopyList(dns::Slots<T>& to, const dns::Slots<T>& from) {
  if (from.empty()) {
    to.Clear();
  } else {
    to = from;
  }
}

void CopyRecord(dns::Record& to, const dns::Record& from) {
  CopyText(to.name, from.name);
  to.type = from.type;
  to.klass = from.klass;
  to.ttl = from.ttl;
  dns::Rdata& t = to.rdata;
  const dns::Rdata& f = from.rdata;
  t.ip = f.ip;
  CopyText(t.target, f.target);
  CopyText(t.mailbox, f.mailbox);
  t.preference = f.preference;
  t.priority = f.priority;
  t.weight = f.weight;
  t.port = f.port;
  t.serial = f.serial;
  t.refresh = f.refresh;
  t.retry = f.retry;
  t.expire = f.expire;
  t.minimum = f.minimum;
  CopyList(t.strings, f.strings);
  CopyText(t.raw, f.raw);
  t.opt.udp_size = f.opt.udp_size;
  t.opt.ext_rcode = f.opt.ext_rcode;
  t.opt.version = f.opt.version;
  t.opt.dnssec_ok = f.opt.dnssec_ok;
  t.opt.other_flags = f.opt.other_flags;
  CopyList(t.opt.options, f.opt.options);
}

// `from`'s records into `to`, each aged by `by` seconds but OPT; `to`'s
// slots are reused.
void CopySection(dns::Slots<dns::Record>& to, const dns::Slots<dns::Record>& from, std::uint32_t by) {
  const std::size_t n = from.size();
  if (to.size() > n) to.Truncate(n);
  for (std::size_t i = 0; i < n; ++i) {
    dns::Record& r = i < to.size() ? to[i] : to.Add();
    CopyRecord(r, from[i]);
    if (by > 0 && r.type != dns::kTypeOPT) r.ttl = r.ttl > by ? r.ttl - by : 0;
  }
}

}  // namespace

void aged(const dns::Message& cached, const dns::Message& query, std::chrono::nanoseconds age, dns::Message& out) {
  static_assert(sizeof(dns::Message) == 144, "copy every field of a message in aged");
  out.id = query.id;
  out.qr = cached.qr;
  out.opcode = cached.opcode;
  out.aa = cached.aa;
  out.tc = cached.tc;
  out.rd = cached.rd;
  out.ra = cached.ra;
  out.ad = cached.ad;
  out.cd = cached.cd;
  out.rcode = cached.rcode;
  out.question = query.question;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  const std::uint32_t by =
      secs <= 0 ? 0 : secs > 0xffffffffLL ? 0xffffffffU : static_cast<std::uint32_t>(secs);
  CopySection(out.answer, cached.answer, by);
  CopySection(out.authority, cached.authority, by);
  CopySection(out.additional, cached.additional, by);
}

namespace {

// How long `reply` may be kept, or nothing when it may not be.
std::optional<std::chrono::seconds> CacheFor(const dns::Message& reply) {
  const doh::Cacheability c = doh::TTL(reply, kLongestCacheTTL, kNegativeCacheTTL);
  if (!c.cacheable || c.ttl <= std::chrono::seconds::zero() || reply.tc) return std::nullopt;
  if (dns::PackedLength(reply) > kLargestCacheable) return std::nullopt;
  return c.ttl;
}

}  // namespace

void Server::storeLocked(std::shared_ptr<const dns::Message> reply, base::TimePoint now, const fwdKey& key) const {
  if (const auto ttl = CacheFor(*reply)) storeLocked(std::move(reply), now, key, *ttl);
}

void Server::storeLocked(std::shared_ptr<const dns::Message> reply, base::TimePoint now, const fwdKey& key,
                         std::chrono::seconds ttl) const {
  if (cache.size() >= kPruneAt) {
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expires < now || cache.size() >= kPruneLiveWhile) {
        retired.push_back(std::move(it->second.msg));
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  }
  fwdEntry& e = cache[key];
  if (e.msg) retired.push_back(std::move(e.msg));
  e.msg = std::move(reply);
  e.stored = now;
  e.expires = now + ttl;
}

namespace {

// What forward found in the tables: a hit already copied into the reply, a
// flight to wait for (with its wake-up registered), or a flight of its own
// (with the owned key).
struct Found {
  bool hit = false;
  bool mine = false;
  std::shared_ptr<fwdFlight> flight;
  std::shared_ptr<Wake> wake;
  fwdKey key;
};

// A query's cache key, borrowing the organisation and the URLs; the
// lower-cased name is held here, on the stack when it fits (a name on the
// wire has at most 255 bytes).
class QueryKey {
 public:
  QueryKey(std::string_view org, const std::vector<std::string>& urls, const dns::Message& query) {
    const std::string& qname = query.question[0].name;
    std::string_view lower;
    if (qname.size() <= buf_.size()) {
      std::memcpy(buf_.data(), qname.data(), qname.size());
      base::words::LowerBytes(buf_.data(), qname.size());
      lower = std::string_view(buf_.data(), qname.size());
    } else {
      long_ = dns::Lower(qname);
      lower = long_;
    }
    view_ = fwdKeyView{org, &urls, lower, query.question[0].type, query.question[0].klass, QueryDO(query), query.cd};
    view_.Hashed();
  }
  QueryKey(const QueryKey&) = delete;  // the view points into this object
  QueryKey& operator=(const QueryKey&) = delete;
  const fwdKeyView& view() const { return view_; }

 private:
  std::array<char, 256> buf_;
  std::string long_;
  fwdKeyView view_;
};

const fwdEntry* Live(const Server& srv, const fwdKeyView& view, base::TimePoint now) {
  if (auto it = srv.cache.find(view); it != srv.cache.end() && now < it->second.expires) return &it->second;
  return nullptr;
}

// 2. A live entry, looked up under the shared lock and copied after it,
// with the slot pinned (the entry's reply is freed only after every pin
// taken before it left the table is released).
bool CopyLive(const Server& srv, const fwdKeyView& view, const dns::Message& query, base::TimePoint now,
              dns::Message& out) {
  fwdMutex::Shared lock(srv.mu);
  const fwdEntry* e = Live(srv, view, now);
  if (!e) return false;
  const dns::Message& hit = *e->msg;
  const base::TimePoint stored = e->stored;
  lock.Pin();
  aged(hit, query, now - stored, out);
  return true;
}

// Steps 1 to 4 up to the exchange, in a plain function: a coroutine keeps
// every local in its heap frame, and one this size would not fit Asio's
// per-thread frame cache, so each query would allocate a frame.
Found Lookup(const Server& srv, const std::vector<std::string>& urls, std::string_view org,
             const dns::Message& query, base::TimePoint now, const asio::any_io_executor& executor,
             dns::Message& out) {
  const QueryKey key(org, urls, query);
  const fwdKeyView& view = key.view();
  Found f;
  if (CopyLive(srv, view, query, now, out)) {
    f.hit = true;
    return f;
  }
  // A miss: again under the exclusive lock, since an exchange may have
  // stored the entry in between.
  std::shared_ptr<const dns::Message> hit;
  base::TimePoint stored;
  {
    std::lock_guard lock(srv.mu);
    if (const fwdEntry* e = Live(srv, view, now)) {
      // Stored since the shared look-up: a hit after all (rare, so it
      // holds a reference rather than a pin).
      hit = e->msg;
      stored = e->stored;
    } else if (auto fl = srv.flights.find(view); fl != srv.flights.end()) {
      // 3. A running exchange to wait for.
      f.flight = fl->second;
      f.wake = std::make_shared<Wake>(executor, 1);
      f.flight->waiters.push_back([wake = f.wake] { (void)wake->try_send(boost::system::error_code{}); });
    } else {
      // 4. Our own exchange.
      f.flight = std::make_shared<fwdFlight>();
      f.key = view.Own();
      srv.flights.emplace(f.key, f.flight);
      f.mine = true;
    }
  }
  if (hit) {
    // The copy is made outside the lock.
    aged(*hit, query, now - stored, out);
    f.hit = true;
  }
  return f;
}

}  // namespace

bool Server::forwardCached(const policy::OrgState& snap, std::string_view org, const dns::Message& query,
                           dns::Message& out) const {
  if (query.question.empty()) return false;
  const QueryKey key(org, snap.upstreams(), query);
  return CopyLive(*this, key.view(), query, clock().Now(), out);
}

base::Task<void> Server::forward(const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                                 const dns::Message& query, dns::Message& out) const {
  if (query.question.empty()) {
    reply(query, dns::kServFail, out);
    co_return;
  }
  const std::vector<std::string>& urls = snap.upstreams();
  Found found = Lookup(*this, urls, org, query, clock().Now(), co_await asio::this_coro::executor, out);
  if (found.hit) co_return;
  if (!found.mine) {
    auto woken = co_await base::WithContext(ctx, found.wake->async_receive(asio::use_awaitable));
    std::shared_ptr<const dns::Message> msg;
    if (woken) {
      fwdMutex::Shared lock(mu);
      msg = found.flight->msg;
    }
    if (msg) {
      aged(*msg, query, std::chrono::nanoseconds::zero(), out);
    } else {
      reply(query, dns::kServFail, out);
    }
    co_return;
  }
  co_await exchange(ctx, urls, query, found.key, found.flight, out);
}

base::Task<void> Server::exchange(const base::Context& ctx, const std::vector<std::string>& urls,
                                  const dns::Message& query, const fwdKey& key,
                                  const std::shared_ptr<fwdFlight>& flight, dns::Message& out) const {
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

  // 5. Out of the table, into the cache, then wake the waiters. The copy
  // and whether it may be kept are settled before the lock, which every
  // thread answering hits takes too.
  std::shared_ptr<const dns::Message> shared;
  std::optional<std::chrono::seconds> ttl;
  base::TimePoint now;
  if (got) {
    shared = std::make_shared<const dns::Message>(*got);
    ttl = CacheFor(*shared);
    now = clock().Now();
  }
  std::vector<std::shared_ptr<const dns::Message>> left;
  {
    std::lock_guard lock(mu);
    flights.erase(key);
    if (shared) {
      flight->msg = shared;
      if (ttl) storeLocked(std::move(shared), now, key, *ttl);
    }
    left.swap(retired);
  }
  if (!left.empty()) {
    // Replies replaced or pruned: freed once no hit can still be copying.
    mu.Synchronize();
    left.clear();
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
