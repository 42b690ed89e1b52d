#pragma once
// The entry proxy: terminates HTTPS for the public domains of protected
// web applications, signs users in through the server, keeps their checked
// sessions for a while and forwards each request over the mesh to the
// application, with headers that say who the user is.
//
// Routes come from the node's own map and from its hosted entry stacks;
// certificates are obtained and renewed by two certificate managers on one
// cache (one for names proven over HTTP-01 or TLS-ALPN-01, one for DNS-01
// names), kept in the server's storage. The proxy listens on its own ports,
// or in embedded mode (the server's built-in gateway) is handed the
// connections and plain requests that the server's listeners do not keep.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/config.h"
#include "internal/agent/entry_parts.h"
#include "internal/controlproto/entry.h"
#include "internal/controlproto/proto.h"
#include "internal/dataplane/engine.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/single_flight.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::acme {
class Cache;
class Manager;
class Issuer;
class Solver;
class ChallengeStore;
struct ManagedCertificate;
}  // namespace kestramar::acme
namespace kestramar::controlclient {
class Client;
}
namespace kestramar::http {
class Server;
class TlsContext;
class Listener;
}  // namespace kestramar::http

namespace kestramar::agent {

class Agent;

// Names and texts of the sign-in.
inline constexpr std::string_view kEntryCookie = "__Host-kestramar_entry";
inline constexpr std::string_view kStateCookie = "__Host-kestramar_state";
inline constexpr std::string_view kCallbackPath = "/.kestramar/callback";
inline constexpr std::string_view kLogoutPath = "/.kestramar/logout";
inline constexpr std::string_view kHandoffPath = "/auth/entry";
inline constexpr std::string_view kNotServedText = "this domain is not served here";
inline constexpr std::string_view kLoginRequiredText = "login required";
inline constexpr std::string_view kStateMismatchText =
    "the login could not be completed (state mismatch); reload the page";
inline constexpr std::string_view kLoginUnreachableText = "the login service is not reachable; try again later";

// Times and bounds of the session cache.
inline constexpr std::chrono::seconds kDefaultCheckInterval{60};
inline constexpr std::chrono::seconds kCheckWait{5};
inline constexpr std::chrono::seconds kRecheckGap{1};
inline constexpr std::chrono::seconds kGrace{300};
inline constexpr std::chrono::seconds kGraceLogGap{30};
inline constexpr std::chrono::seconds kStateMaxAge{600};
inline constexpr std::size_t kSweepAbove = 10'000;
// The cache never holds more than this: after the sweep, the entry checked
// longest ago makes room.
inline constexpr std::size_t kMaxSessions = 100'000;
// A state cookie longer than this may be dropped by browsers; the request
// URI is then saved as "/".
inline constexpr std::size_t kMaxStateCookie = 3'000;

// What the proxy's session calls report when the agent has no client.
inline const base::FailureKind kNotConnected{"not connected"};

using entrySessionPtr = std::shared_ptr<const controlproto::EntrySession>;

// One checked session.
struct cachedSession {
  entrySessionPtr s;
  base::TimePoint checked{};
  base::TimePoint until{};
  base::TimePoint failed{};  // zero: none since the last success
  base::TimePoint graceEnd() const;
};

// A route: immutable once built, used outside the proxy's lock.
struct entryRoute {
  controlproto::EntryDomain dom;
  std::shared_ptr<dataplane::Engine> eng;
  std::shared_ptr<http::ReverseProxy> proxy;
};

// A server call of the sign-in (check a token, redeem a code) for a domain.
using entrySessionCall = std::function<base::Task<base::Result<controlproto::EntrySession>>(
    base::Context ctx, std::string tokenOrCode, std::string domain)>;

// What the request path needs of its surroundings; the agent fills it in
// at creation, tests with stand-ins.
struct entryEnv {
  LogFunc logf;
  const base::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;  // where rechecks run
  std::chrono::nanoseconds checkInterval{0};
  entrySessionCall checkSession;  // the control client's EntryCheck
  entrySessionCall redeem;        // the control client's EntryRedeem
};

// A hosted stack as the entry proxy sees it: its kind, current map and
// engine (the stacks call syncEntryLocked with theirs).
struct entryStack {
  std::string kind;
  std::shared_ptr<const controlproto::Netmap> netmap;
  std::shared_ptr<dataplane::Engine> engine;
};

// Where the routes come from: the own entry service, the domains by FQDN
// with their engines, and the certificate names.
struct entrySources {
  std::optional<controlproto::EntryService> svc;
  std::map<std::string, controlproto::EntryDomain> routes;
  std::map<std::string, std::shared_ptr<dataplane::Engine>> engines;
  std::vector<std::string> certOnly;
  std::vector<std::string> dns01;
};

// What update handed to the certificate managers.
struct entryManaged {
  std::vector<std::string> magic;
  std::vector<std::string> dns;
};

// An issuer given as Config::EntryIssuer that can prove names by DNS-01
// when given a solver.
class DNS01Issuer {
 public:
  virtual ~DNS01Issuer() = default;
  virtual std::shared_ptr<acme::Issuer> WithDNS01(std::shared_ptr<acme::Solver> solver) = 0;
};

struct entryProxy : std::enable_shared_from_this<entryProxy> {
  explicit entryProxy(entryEnv env);
  ~entryProxy();

  // ---- the request path ----
  base::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void login(http::ResponseWriter& w, const http::Request& r, const std::string& host);
  base::Task<void> callback(http::ResponseWriter& w, http::Request& r, const std::string& host);
  base::Task<base::Result<entrySessionPtr>> check(base::Context ctx, std::string token, std::string host,
                                                  bool strict);
  base::SingleFlight<std::string, entrySessionPtr>::Body recheck(std::string key, std::string token,
                                                                 std::string host);
  void remember(const std::string& token, const std::string& host, entrySessionPtr s);
  void rememberLocked(const std::string& key, entrySessionPtr s);
  void noteGrace(const std::string& host);

  // ---- routes ----
  std::shared_ptr<const entryRoute> route(const std::string& host);
  bool serves(const std::string& name);
  bool coveredLocked(const std::string& name) const;
  base::Status decide(const base::Context& ctx, std::string_view name);

  // ---- lifecycle (entry_proxy.cpp) ----
  // Stops taking connections at once (unpublished, the listener closed)
  // without waiting for anything; close may follow on any thread.
  void stopAccepting();
  // Ends everything and waits for the proxy's tasks: never on the agent's
  // executor, whose thread those tasks may need.
  void close();
  std::optional<std::string> Addr() const;
  entryManaged update(const std::map<std::string, controlproto::EntryDomain>& routes,
                      const std::map<std::string, std::shared_ptr<dataplane::Engine>>& engines,
                      const std::vector<std::string>& certOnly, const std::vector<std::string>& dns01);
  acme::Manager* configFor(std::string_view name, const acme::ManagedCertificate& cert);
  std::shared_ptr<const entryRoute> newRoute(std::shared_ptr<dataplane::Engine> eng,
                                             const controlproto::EntryDomain& dom);
  base::Task<void> accept();
  base::Task<void> handleConn(http::Conn c);
  base::Task<void> serveHTTP(http::ResponseWriter& w, http::Request& r);
  // The DNS-01 solver's one step: publish or withdraw a record.
  base::Status set(const base::Context& ctx, bool present, std::string_view name, std::string_view value);

  // For tests.
  std::size_t cachedSessions();
  std::optional<cachedSession> cached(const std::string& token, const std::string& host);

  entryEnv env;
  std::chrono::nanoseconds interval;
  Agent* a = nullptr;
  std::atomic<std::shared_ptr<const std::string>> server;
  std::string email;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<const entryRoute>> routes;
  std::set<std::string> certOnly;
  std::set<std::string> dns01;
  std::set<std::string> managed;
  std::unordered_map<std::string, cachedSession> sessions;
  // No entry's grace ends before this (a lower bound): until then a sweep
  // would find nothing, and is skipped.
  base::TimePoint graceFloor = base::TimePoint::max();
  std::int64_t graceN = 0;
  base::TimePoint graceAt{};
  base::SingleFlight<std::string, entrySessionPtr> checks;

  // Certificates, TLS and listeners (set by startEntry).
  std::map<std::string, std::string> passthroughs;  // Config::EntryPassthrough
  std::string fallback;                              // Config::EntryFallback
  std::function<std::shared_ptr<controlclient::Client>()> client;
  std::shared_ptr<acme::Cache> cache;
  std::shared_ptr<acme::ChallengeStore> challenges;  // none with a configured issuer
  std::shared_ptr<acme::Manager> magic;
  std::shared_ptr<acme::Manager> dns;
  std::shared_ptr<http::TlsContext> tls;
  std::unique_ptr<http::Listener> ln;
  std::shared_ptr<connListener> conns;
  std::unique_ptr<http::Server> srv;
  std::unique_ptr<http::Server> http;
  http::Handler plain;  // serveHTTP's body: challenges, then redirect or 404
  std::unique_ptr<base::TaskGroup> tasks;
  // Where an embedded proxy is published (the agent's entryP); close
  // clears it when it still holds this proxy.
  std::atomic<std::shared_ptr<entryProxy>>* published = nullptr;
  bool closed_ = false;
};

// The session cache's key: SHA-256 of the host, one zero byte and the
// token (32 raw bytes).
std::string entryCacheKey(const std::string& host, const std::string& token);
// 24 random bytes in unpadded base64url.
std::string randomState();
bool workerPageLoad(const http::Request& r);
void pageTo(http::ResponseWriter& w, const std::string& url);
void stripOwnCookies(http::Request& r);
// Where a finished sign-in returns to: the decoded saved URI when it is a
// local path (not "//", "/\", the callback, nor a control byte), else "/".
std::string returnTarget(std::string_view encoded);

}  // namespace kestramar::agent
