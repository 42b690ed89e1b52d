#pragma once
// The node's DNS stub: a small caching resolver on one loopback port (UDP
// and TCP) that the operating system, the agent's own dialling and the
// local API ask for names.
//
// Every question goes through one bounded cache. Concurrent askers of one
// question share one resolution (a flight); a failed question is answered
// SERVFAIL for 2 s without asking again; an answer the control server
// forwarded keeps being served, with TTL 30, while its sources fail or are
// slow. Questions asked in direct mode (no exit routing of the name) are
// cached apart from the others.
//
// Which source answers a flight is the resolver's business (`resolve`); it
// reports back through `store` and `failed`. Every invalidation raises a
// generation: a flight started under an older one still answers its
// waiters, but its reply is not stored and its failure not remembered.
//
// Locks: `mu` guards the maps and fields below and is never held across a
// wait or an exchange. The agent calls listen, close, setVersion, setSplit
// and forget with its own mutex held; Query, query and lookup wait for
// flights that may need the agent's mutex, so they must not be called with
// it held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::base {
class TaskGroup;
class Wakeup;
}
namespace kestramar::dns {
class Server;
}

namespace kestramar::agent {

class Agent;

// Local EDNS options between the stub and the control server, each with the
// single data byte 1.
inline constexpr std::uint16_t kOptDirect = 65301;     // no exit routing for this question
inline constexpr std::uint16_t kOptForwarded = 65302;  // mark / marked as forwarded

inline constexpr std::size_t kDNSCacheSize = 4096;
inline constexpr std::size_t kDNSErrsSize = 4096;
inline constexpr std::size_t kDNSMaxFlights = 1024;
inline constexpr std::chrono::hours kDNSOldest{24};
inline constexpr std::chrono::seconds kDNSLongest{300};
inline constexpr std::chrono::seconds kDNSDefaultTTL{30};
inline constexpr std::chrono::seconds kDNSFallbackLongest{60};
inline constexpr std::chrono::seconds kDNSErrorMemory{2};
inline constexpr std::uint32_t kDNSStaleTTL = 30;
inline constexpr std::chrono::seconds kDNSStaleRetry{30};
inline constexpr std::chrono::milliseconds kDNSStaleWait{1200};
inline constexpr std::chrono::seconds kDNSServeLimit{10};
inline constexpr std::chrono::seconds kDNSFailedDirectLimit{5};
inline constexpr int kDNSListenAttempts = 10;
inline constexpr std::chrono::seconds kDNSFlightsLogEvery{30};

// Which source gave a cached reply.
enum class source : std::uint8_t {
  srcServer = 0,     // the control server, from the organisation's own data
  srcForwarded = 1,  // the control server, forwarded to the organisation's upstreams
  srcFallback = 2,   // the upstreams or host resolvers after the control server failed
  srcOutside = 3,    // a name outside the split routes, from the host or the upstreams
};

struct cacheKey {
  std::string name;  // lower-cased, trailing dot as asked
  std::uint16_t qtype = 0;
  bool direct = false;
  friend bool operator==(const cacheKey&, const cacheKey&) = default;
};

struct cacheEntry {
  dns::Message msg;
  base::TimePoint stored;
  base::TimePoint expires;
  source src = source::srcServer;
  bool direct = false;   // a marker: answer the name in direct mode
  bool invalid = false;  // stored under an older mesh DNS version
  base::TimePoint retry;
};

// Looks a key up without building one (a lower-cased name in a buffer).
struct keyView {
  std::string_view name;
  std::uint16_t qtype = 0;
  bool direct = false;
};
struct keyHash {
  using is_transparent = void;
  std::size_t operator()(const keyView& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) ^ (std::size_t{k.qtype} << 1) ^ static_cast<std::size_t>(k.direct);
  }
  std::size_t operator()(const cacheKey& k) const noexcept { return (*this)(keyView{k.name, k.qtype, k.direct}); }
};
struct keyEq {
  using is_transparent = void;
  static keyView view(const cacheKey& k) { return keyView{k.name, k.qtype, k.direct}; }
  static keyView view(const keyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const keyView x = view(a);
    const keyView y = view(b);
    return x.qtype == y.qtype && x.direct == y.direct && x.name == y.name;
  }
};

// One resolution in progress; its askers wait for `done`.
struct flight {
  cacheKey key;
  std::uint64_t gen = 0;              // the stub's generation when it started
  std::optional<cacheEntry> entry;    // a copy of the entry it started with
  std::mutex mu;
  bool done = false;
  dns::Message msg;                   // written before `done` is set
  std::vector<std::shared_ptr<base::Wakeup>> waiters;
};

// The failure of a control-server exchange that ran out of its time: the
// server is skipped for a while. Found with IsServerSlow through wraps.
struct errServerSlow {};
bool IsServerSlow(const base::Failure& f);

// What the stub's sources need of the agent and of the network. Each may be
// left empty: no such source (or, for the views, no map).
struct dnsSources {
  // The control server's DNS operation: a packed question in, the packed
  // reply out.
  using Exchanger = std::function<base::Task<base::Result<std::string>>(base::Context, std::string)>;
  // The control server's DNS operation while the agent runs, else empty.
  std::function<Exchanger()> client;
  // The host's resolvers and the dialler that reaches them.
  std::function<std::pair<std::vector<netip::AddrPort>, packet::ConnDialFunc>()> base;
  // One exchange with a host resolver (UDP, TCP when truncated).
  std::function<base::Task<base::Result<dns::Message>>(base::Context, packet::ConnDialFunc, netip::AddrPort,
                                                       dns::Message)>
      hostExchange;
  // The DNS-over-HTTPS upstreams asked at once, and the client's reset.
  std::function<base::Task<base::Result<dns::Message>>(base::Context, std::vector<std::string>, dns::Message)> doh;
  std::function<void()> dohReset;
  // The current map's view.
  std::function<std::vector<std::string>()> upstreams;
  std::function<std::vector<std::string>()> zones;
  std::function<bool(const std::string&)> inView;
  // Whether one of the reply's addresses lies in a prefix routed directly.
  std::function<bool(const dns::Message&)> routedDirect;
  // The node's whole internet traffic goes through an exit (or is blocked).
  std::function<bool()> allTraffic;
  bool pipe = false;  // an in-process packet pipe: no host resolvers
};

inline constexpr std::chrono::seconds kDNSResolveLimit{5};
inline constexpr std::chrono::milliseconds kDNSServerLimit{2500};
inline constexpr std::chrono::seconds kDNSSlowFor{10};
inline constexpr std::chrono::milliseconds kDNSUpstreamLimit{1500};
inline constexpr std::chrono::seconds kDNSUpstreamDownFor{30};

class dnsStub {
 public:
  using LogFunc = std::function<void(std::string_view)>;
  // The resolution of one flight (the sources). It must report every
  // cacheable reply through `store` with the flight's generation and route
  // every failure through `failed`, returning its result.
  using Resolver = std::function<base::Task<dns::Message>(std::shared_ptr<flight> f, std::string name,
                                                          std::uint16_t qtype, bool direct, dns::Message request,
                                                          const cacheEntry* e)>;
  struct Deps {
    boost::asio::any_io_executor executor;  // an io_context's
    const base::Clock* clock = nullptr;
    LogFunc logf;
    Resolver resolve;
    // Runs a job that blocks (closing the listeners waits for their loops)
    // off the event loop; empty: at once, on the caller's thread.
    std::function<void(std::move_only_function<void()>)> offload;
  };

  explicit dnsStub(Deps d);
  // Sets the resolver before the first question (it may need the stub).
  void setResolver(Resolver r) { d_.resolve = std::move(r); }
  // Makes `resolve` below the resolver, over these sources.
  void useSources(dnsSources s);

  // The sources: the control server first; the DNS-over-HTTPS upstreams
  // and the host's resolvers for names kept from it (split mode) and when
  // it cannot be reached.
  base::Task<dns::Message> resolve(std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct,
                                   dns::Message request, const cacheEntry* e);
  base::Task<base::Result<dns::Message>> ask(base::Context ctx, dns::Message request, bool direct);
  base::Task<std::optional<dns::Message>> upstream(base::Context ctx, dns::Message request);
  base::Task<std::optional<dns::Message>> host(base::Context ctx, dns::Message request);
  bool outsideSplit(const std::string& name);
  bool internal(const std::string& name);
  ~dnsStub();
  dnsStub(const dnsStub&) = delete;
  dnsStub& operator=(const dnsStub&) = delete;

  // Listens on 127.0.0.1 (UDP and TCP, one port) if not yet; the address.
  base::Result<netip::AddrPort> listen();
  // Stops listening; cache, errors and flights stay. The listeners end
  // off the caller's thread when an offload is given (the destructor waits
  // for them).
  void close();
  // The address listened on; the zero value when not listening.
  netip::AddrPort address();

  // A client's question: FORMERR for anything but one QUERY question, and
  // no OPT record in the reply when the question carried none.
  base::Task<dns::Message> Query(base::Context ctx, dns::Message request);
  base::Task<dns::Message> query(base::Context ctx, dns::Message request, bool direct);
  // The host's addresses, A before AAAA, following CNAMEs up to 5 names.
  base::Task<base::Result<std::vector<netip::Addr>>> lookup(base::Context ctx, std::string host);

  void setVersion(const std::string& v);
  void setSplit(bool split, const std::vector<std::string>& routes);
  // Drops every entry at or below one of the suffixes (lower case, no
  // trailing dot), in both modes.
  void forget(const std::vector<std::string>& suffixes);
  void networkChanged();
  void serverUp();

  // Reports for the resolver.
  void store(std::uint64_t generation, const std::string& name, std::uint16_t qtype, bool direct,
             const dns::Message& reply, source src, bool marker);
  base::Task<dns::Message> failed(std::shared_ptr<flight> f, std::string name, std::uint16_t qtype, bool direct,
                                  dns::Message request, std::optional<dns::Message> reply, const cacheEntry* e,
                                  bool always);

  // Serves one query that arrived on the listeners: the immediate path
  // (a fresh cache hit or a remembered failure) and the waiting one.
  bool serveNow(dns::Message& request, dns::Message& reply);
  // Both live until the task ends.
  base::Task<bool> serve(base::Context ctx, dns::Message& request, dns::Message& reply);

  // Tests.
  std::size_t cacheSize();
  std::size_t errsSize();
  std::size_t flightsSize();
  std::uint64_t generation();

 private:
  using cacheMap = std::unordered_map<cacheKey, cacheEntry, keyHash, keyEq>;
  using timeMap = std::unordered_map<cacheKey, base::TimePoint, keyHash, keyEq>;
  using flightMap = std::unordered_map<cacheKey, std::shared_ptr<flight>, keyHash, keyEq>;

  std::shared_ptr<flight> startLocked(const cacheKey& key, const dns::Message& request, const cacheEntry* e);
  base::Task<void> runFlight(std::shared_ptr<flight> f, dns::Message request);
  void rememberLocked(const cacheKey& key, base::TimePoint now);
  base::Task<dns::Message> waitFlight(base::Context ctx, std::shared_ptr<flight> f,
                                      std::optional<cacheEntry> stale, dns::Message request);

  Deps d_;
  dnsSources src_;
  std::unique_ptr<base::TaskGroup> group_;
  std::mutex closingMu_;
  std::condition_variable closingCv_;
  std::size_t closing_ = 0;  // listener closes still running (closingMu_)

  std::mutex mu;
  cacheMap cache;
  timeMap errs;
  flightMap flights;
  std::string version;
  bool split = false;
  std::vector<std::string> routes;
  std::vector<std::unique_ptr<dns::Server>> servers;
  netip::AddrPort addr;
  base::TimePoint dohDown;
  base::TimePoint slow;
  std::uint64_t gen = 0;
  base::TimePoint lastFlightsLog;
  bool flightsLogged = false;
};

// The reply to a question that the cache entry answers: its id, every
// record's TTL `fixed` when not 0, else counted down by the entry's age
// (at least 1).
dns::Message fromCache(const cacheEntry& e, const dns::Message& request, base::TimePoint now, std::uint32_t fixed);
void fromCacheInto(const cacheEntry& e, const dns::Message& request, base::TimePoint now, std::uint32_t fixed,
                   dns::Message& out);
// An empty reply with `code` to the request.
dns::Message rcode(const dns::Message& request, std::uint16_t code);
void rcodeInto(const dns::Message& request, std::uint16_t code, dns::Message& out);
// Adds a local option (one data byte 1), adding the OPT record if missing.
void addOpt(dns::Message& m, std::uint16_t code);
// Removes every local option `code`; whether there was any.
bool takeOpt(dns::Message& m, std::uint16_t code);
// `name` (one trailing dot dropped) equal to or below a suffix.
bool under(std::string_view name, const std::vector<std::string>& suffixes);

// The agent's stub over its sources. `extraRootsPEM`: trust roots the
// DNS-over-HTTPS upstreams are checked against besides the system's (only
// tests give any).
std::unique_ptr<dnsStub> newDNSStub(Agent& a, const std::string& extraRootsPEM = {});

}  // namespace kestramar::agent
