#pragma once
// DNS over HTTPS (RFC 8484, POST with the wire-format message) to a list of
// resolvers: the first usable reply wins.
//
// Resolvers are started one after another, `Stagger` apart; one that failed
// within the last 30 seconds is started after the others. A SERVFAIL or
// REFUSED reply does not end the exchange: it starts the next resolver at
// once and is returned only when nothing better arrives.
//
// Each started resolver is one request of the HTTP client's DoAsync: on the
// event loop for the guarded client, one job on the worker pool for a
// client that only blocks. Exchange itself waits without blocking its
// thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/netguard/netguard.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/message.h"

namespace kestramar::doh {

inline constexpr std::string_view kMediaType = "application/dns-message";
// Reply bodies are read up to this many bytes; a longer one is cut there.
inline constexpr std::size_t max_body_bytes = 65535;
// How long a failure counts as recent.
inline constexpr std::chrono::seconds kRecentFailure{30};

// The HTTP client the resolvers are reached with: narrow, so that callers
// can hand in a client of their own. Do blocks and may run on many threads.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<netguard::Response> Do(const base::Context& ctx, const netguard::Request& request) = 0;
  // The same request as a task; by default Do runs as one job on `pool`.
  virtual base::Task<base::Result<netguard::Response>> DoAsync(base::Context ctx, netguard::Request request,
                                                               base::WorkerPool& pool);
  virtual void CloseIdleConnections() = 0;
};

// The guarded outbound client as an HTTPClient.
std::shared_ptr<HTTPClient> GuardedHTTP(std::shared_ptr<netguard::Client> client);

class Client {
 public:
  // `pool` runs the requests and `clock` the stagger timer and the failure
  // memory; both must outlive the client.
  Client(std::shared_ptr<HTTPClient> http, base::WorkerPool& pool, const base::Clock& clock);
  // Waits for the requests still running (abandoned ones end as soon as
  // their HTTP request notices the cancelled context).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<HTTPClient> HTTP;
  // Pause between starting one resolver and the next; zero or negative
  // starts them all at once.
  std::chrono::nanoseconds Stagger{0};

  // The first usable reply of the resolvers at `urls`; `query` is not
  // modified. The reply's ID is the upstream's (0).
  base::Task<base::Result<dns::Message>> Exchange(base::Context ctx, const dns::Message& query,
                                                  std::vector<std::string> urls);

  // Forgets every failure and closes the idle connections.
  void Reset();

  // The URLs in the order to try: those without a recent failure, then the
  // recently failed ones, each group in its given order.
  std::vector<std::string> order(const std::vector<std::string>& urls) const;
  // Records a failure of `url` at the current time, or clears it.
  void mark(const std::string& url, bool failed);
  // One POST of the packed query to `url`; blocks.
  base::Result<dns::Message> one(const base::Context& ctx, const std::string& url,
                                 const std::vector<std::uint8_t>& packed) const;
  // The same through HTTP's DoAsync.
  base::Task<base::Result<dns::Message>> oneAsync(base::Context ctx, const std::string& url,
                                                  const std::vector<std::uint8_t>& packed) const;

  mutable std::mutex mu;  // guards down
  std::unordered_map<std::string, base::TimePoint> down;

 private:
  struct Run;
  struct Live;
  // Exchange with a single resolver.
  base::Task<base::Result<dns::Message>> exchangeOne(base::Context ctx, std::string url,
                                                     std::shared_ptr<const std::vector<std::uint8_t>> packed);
  base::Task<void> started(base::Context ctx, std::string url, std::shared_ptr<const std::vector<std::uint8_t>> packed,
                           std::shared_ptr<Run> run, std::unique_ptr<Live> live);

  base::WorkerPool& pool_;
  const base::Clock& clock_;
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::size_t live_ = 0;  // started requests not yet reported
};

// How long `reply` may be cached, and whether it may be at all: NOERROR with
// answers, the smallest answer TTL; NOERROR without answers or NXDOMAIN, the
// first SOA's smaller of TTL and MINIMUM, else `negative`; each capped at
// `longest`. Other codes are not cacheable.
struct Cacheability {
  std::chrono::seconds ttl{0};
  bool cacheable = false;
};
Cacheability TTL(const dns::Message& reply, std::chrono::seconds longest, std::chrono::seconds negative);

// The client of the mesh DNS server: the guarded outbound client with a
// 10-second limit and a 300 ms stagger. One is made per process, so its
// failure memory is shared by every organisation. `options` stay empty
// outside tests.
inline constexpr std::chrono::seconds kDefaultLimit{10};
inline constexpr std::chrono::milliseconds kDefaultStagger{300};
std::shared_ptr<Client> NewDefault(base::WorkerPool& pool, const base::Clock& clock,
                                   netguard::ClientOptions options = {});

}  // namespace kestramar::doh
