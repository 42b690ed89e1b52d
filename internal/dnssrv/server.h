#pragma once
// The mesh DNS answerer: one Server answers the queries of every
// organisation's nodes from the organisation's snapshot.
//
// Answer decides, in a fixed order, who answers: a format check, the
// sign-in tunnel host, the policy's verdict (a mesh answer, no such name,
// blocked, or a name mapped through an exit), and otherwise the
// organisation's upstream resolvers. It never fails: every outcome is a
// reply message. It takes no lock; the hooks must be safe for concurrent
// use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"
#include "platform/netip/netip.h"

namespace kestramar::dnssrv {

// Private EDNS options, recognised by code alone.
inline constexpr std::uint16_t kOptNoMapping = 65301;     // query: do not map through an exit
inline constexpr std::uint16_t kOptTellForwarded = 65302;  // query: say whether forwarded

// Fixed values of the answers.
inline constexpr std::uint32_t kAnswerTTL = 60;
inline constexpr std::string_view kSoaMname = "ns.kestramar.invalid.";
inline constexpr std::string_view kSoaRname = "hostmaster.kestramar.invalid.";
inline constexpr netip::Addr kTunnelV4 = netip::Addr::V4(100, 100, 100, 101);
inline const netip::Addr kTunnelV6 = netip::Addr::V6(
    {0xfd, 0x7a, 0x6b, 0x6d, 0x72, 0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01});
inline constexpr std::uint16_t kDefaultPayload = 4096;

// Sends a query to upstream resolvers.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                          const std::vector<std::string>& upstreams) = 0;
};

// The addresses of a name mapped through an exit; an invalid address gives
// no record of its family.
struct MappedAddrs {
  netip::Addr v4;
  netip::Addr v6;
};

// The decoded filter lists of every organisation (the filter cache).
class FilterCache;

// The key of the forwarding cache and of the in-flight table.
struct fwdKey {
  std::string org;
  std::string upstreams;  // the URLs joined by line feeds, in their order
  std::string name;       // the question name lower-cased
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool do_ = false;  // the query's DO bit
  bool cd = false;
  friend bool operator==(const fwdKey&, const fwdKey&) = default;
};
// The same key borrowed from a query, so that a cache hit builds no
// strings: `name` is already lower-cased, `upstreams` not yet joined. Its
// hash is computed once, by Hashed(), before the tables' lock is taken.
struct fwdKeyView {
  std::string_view org;
  const std::vector<std::string>* upstreams = nullptr;
  std::string_view name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool do_ = false;
  bool cd = false;
  std::size_t hash = 0;  // set by Hashed()
  fwdKeyView& Hashed();
  fwdKey Own() const;
};
struct fwdKeyHash {
  using is_transparent = void;
  std::size_t operator()(const fwdKey& k) const;
  std::size_t operator()(const fwdKeyView& k) const;
};
struct fwdKeyEq {
  using is_transparent = void;
  bool operator()(const fwdKey& a, const fwdKey& b) const { return a == b; }
  bool operator()(const fwdKeyView& a, const fwdKey& b) const;
  bool operator()(const fwdKey& a, const fwdKeyView& b) const { return (*this)(b, a); }
};

// One cached reply: immutable, only ever deep-copied out.
struct fwdEntry {
  std::shared_ptr<const dns::Message> msg;
  base::TimePoint stored;
  base::TimePoint expires;
};

// One running exchange, which identical queries wait for. `msg` is written
// under mu before the waiters are woken and read only after; `waiters` (one
// wake-up per waiting query) grows under mu while the flight is in the
// table and is run once the flight has left it.
struct fwdFlight {
  std::shared_ptr<const dns::Message> msg;
  std::vector<std::function<void()>> waiters;
};

// The lock of the forwarding tables. Its critical sections are a look-up
// and a table update, far shorter than putting a thread to sleep and
// waking it. A cache hit only reads the tables, so it takes the lock
// shared; an exclusive holder (a miss, a store) has the tables to itself.
// The shared side is spread over one slot per processor, picked by the
// processor the caller runs on, so that threads answering hits at once
// touch no common line of memory and never hand a lock to one another; the
// exclusive side takes every slot, in order. Each slot spins briefly before
// it sleeps (glibc's adaptive mutex).
//
// A hit copies the cached reply after the lock is released, without
// taking a reference to it (a shared count that every thread answering
// hits would write): before releasing the lock it pins its slot, and a
// reply taken out of the tables is freed only after Synchronize, which
// waits for every pin taken before it.
class fwdMutex {
 public:
  fwdMutex();
  ~fwdMutex();
  fwdMutex(const fwdMutex&) = delete;
  fwdMutex& operator=(const fwdMutex&) = delete;
  // Exclusive.
  void lock();
  void unlock();
  bool try_lock();
  // Returns once every pin taken before the call has been released. Called
  // without holding the lock.
  void Synchronize();

  // Shared, for as long as it lives, or until Pin.
  class Shared {
   public:
    explicit Shared(fwdMutex& m);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    // Pins the slot and releases the shared lock: what was found under it
    // and is only ever freed after Synchronize stays valid until this
    // object ends.
    void Pin();
    // Releases the shared lock (or the pin) early.
    void Release();

   private:
    fwdMutex& m_;
    std::size_t slot_;
    enum { kLocked, kPinned, kReleased } state_ = kLocked;
  };

 private:
  struct alignas(128) Slot {
    pthread_mutex_t m;
    pthread_mutex_t pin;
  };
  std::size_t n_;
  std::unique_ptr<Slot[]> slots_;
};

// Forwarding limits.
inline constexpr std::chrono::seconds kExchangeTimeout{2};
inline constexpr std::chrono::seconds kLongestCacheTTL{300};
inline constexpr std::chrono::seconds kNegativeCacheTTL{30};
inline constexpr std::size_t kLargestCacheable = 4096;  // bytes packed
inline constexpr std::size_t kPruneAt = 10000;           // entries
inline constexpr std::size_t kPruneLiveWhile = 9000;     // entries

class Server {
 public:
  // Sends forwarded queries; none means every forward is answered SERVFAIL.
  std::shared_ptr<dnssrv::Upstream> Upstream;
  // The mapped addresses of a name under an exit's domain route (context,
  // organisation id, app id, name).
  std::function<base::Task<base::Result<MappedAddrs>>(base::Context, std::string, std::string, std::string)> MapName;
  // TTL of mapped answers, in whole seconds on the wire.
  std::chrono::nanoseconds MappingTTL = std::chrono::seconds(300);
  // Source of the organisations' filter lists; none consults no list.
  FilterCache* Filters = nullptr;
  // The host name of the sign-in tunnel; empty or unset: none.
  std::function<std::string()> TunnelHost;
  // Times the forwarding cache and the exchange limit; unset: the system
  // clock. Must outlive the server.
  const base::Clock* Clock = nullptr;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fills `out` with the reply to `query` (asked by the device of the
  // organisation whose snapshot is `snap`). Removes the private options from
  // `query`. The arguments must stay alive until the call completes; the
  // context is borrowed for as long (a copy would be one more shared count
  // touched by every query).
  base::Task<void> Answer(const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                          std::string_view device, dns::Message& query, base::TimePoint now,
                          dns::Message& out) const;
  // Answer when it completes without waiting (a mesh answer, no such name,
  // a blocked name, the tunnel host, a format error, a forwarded name the
  // cache answers): true with `out` complete, in no coroutine. False leaves
  // `query` and `out` as they were, for Answer: a name mapped through an
  // exit, a forwarded name the cache does not answer, a filter list still
  // in its first load, or a private option to take from the query.
  bool AnswerNow(const base::Context& ctx, const policy::OrgState& snap, std::string_view org, std::string_view device,
                 dns::Message& query, base::TimePoint now, dns::Message& out) const;
  // The same, returning the reply.
  base::Task<dns::Message> Answer(base::Context ctx, const policy::OrgState& snap, std::string_view org,
                                  std::string_view device, dns::Message& query, base::TimePoint now) const;

  // The upstream resolvers' reply to `query` for the organisation, with the
  // query's ID, through the answer cache; identical queries share one
  // exchange. SERVFAIL on any failure. Awaited at once by its caller, so
  // the context is borrowed (a copy would be one more shared count that
  // every thread answering hits touches).
  base::Task<void> forward(const base::Context& ctx, const policy::OrgState& snap, std::string_view org,
                           const dns::Message& query, dns::Message& out) const;
  // forward's answer when the cache holds a live reply for `query`: true
  // with `out` complete, in no coroutine; false leaves `out` as it was.
  bool forwardCached(const policy::OrgState& snap, std::string_view org, const dns::Message& query,
                     dns::Message& out) const;
  // The exchange of a query no flight was running for, as forward's steps
  // 4 to 6: the reply or SERVFAIL into `out`, the flight ended and its
  // waiters woken. The arguments outlive it (forward awaits it at once).
  base::Task<void> exchange(const base::Context& ctx, const std::vector<std::string>& urls,
                            const dns::Message& query, const fwdKey& key, const std::shared_ptr<fwdFlight>& flight,
                            dns::Message& out) const;
  // Keeps `reply` for `key` when it may be cached; the caller holds mu.
  void storeLocked(std::shared_ptr<const dns::Message> reply, base::TimePoint now, const fwdKey& key) const;
  // The same for a reply already found cacheable for `ttl` (decided before
  // the lock was taken).
  void storeLocked(std::shared_ptr<const dns::Message> reply, base::TimePoint now, const fwdKey& key,
                   std::chrono::seconds ttl) const;

  // The forwarding cache and the in-flight table, both guarded by mu, which
  // is never held during an exchange.
  mutable fwdMutex mu;
  mutable std::unordered_map<fwdKey, fwdEntry, fwdKeyHash, fwdKeyEq> cache;
  mutable std::unordered_map<fwdKey, std::shared_ptr<fwdFlight>, fwdKeyHash, fwdKeyEq> flights;
  // Replies that left the cache (replaced or pruned) but that a hit may
  // still be copying; guarded by mu, freed after mu.Synchronize().
  mutable std::vector<std::shared_ptr<const dns::Message>> retired;

 private:
  const base::Clock& clock() const;
  mutable base::SystemClock system_clock_;
};

// A reply for `query` made from a cached one into `out`: the query's ID and
// question, every TTL but OPT's reduced by `age` in whole seconds.
void aged(const dns::Message& cached, const dns::Message& query, std::chrono::nanoseconds age, dns::Message& out);

// An empty reply to `query` with `rcode` (see the reply rules in server.cpp).
void reply(const dns::Message& query, std::uint16_t rcode, dns::Message& out);
// Answer records of `name` for `qtype` (A: the IPv4 addresses, AAAA: the
// IPv6 ones, other types none), class IN, in the order given.
void addrRecords(std::string_view name, std::uint16_t qtype, std::span<const netip::Addr> addrs,
                 std::uint32_t ttl, dns::Slots<dns::Record>& out);
// NOERROR with addrRecords of the question; never authoritative.
void addrReply(const dns::Message& query, std::span<const netip::Addr> addrs, std::uint32_t ttl,
               dns::Message& out);
// `reply` with `rcode` and the negative SOA in the authority section.
void negative(const policy::OrgState& snap, const dns::Message& query, std::uint16_t rcode, dns::Message& out);
// Whether the query's OPT record carried option `code`; removes every one.
bool takeOpt(dns::Message& query, std::uint16_t code);
// Appends option `code` with the one data byte 1 to the reply's OPT record,
// adding one (the query's payload size, or 4096) when there is none.
void addOpt(dns::Message& reply, const dns::Message& query, std::uint16_t code);

}  // namespace kestramar::dnssrv
