#pragma once
// The sidecar TLS proxy: which domain names the node serves on which site
// addresses, the certificate each one wants (fetched from the server over
// the control channel, kept in a private local copy, retried with
// back-off), the cache of signed assertions about callers (renewed in the
// background, kept through server outages), and the serving side: each
// intercepted connection is terminated with its domain's certificate and
// its requests forwarded to the application with identity headers, passed
// through raw to the backend, or closed.
//
// What the sidecar takes from its agent comes through sidecarDeps, so that
// it can be driven by tests on the manual clock and filled by the agent
// (the control client's calls, its task group, the node lookup).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/controlproto/entry.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"
#include "platform/netip/netip.h"

namespace kestramar::http {
class Request;
class ResponseWriter;
class ReverseProxy;
class Server;
class TlsContext;
}  // namespace kestramar::http

namespace kestramar::agent {

class connListener;

inline constexpr std::chrono::seconds kSidecarCertRetry{5};
inline constexpr std::chrono::seconds kSidecarCertRetryCap{300};
inline constexpr std::chrono::seconds kSidecarCertTimeout{30};
inline constexpr std::chrono::seconds kAssertionTimeout{5};
inline constexpr std::chrono::seconds kAssertionWait{5};
inline constexpr std::chrono::seconds kAssertionSlack{30};
inline constexpr std::chrono::seconds kAssertionRetryAfter{1};
inline constexpr std::size_t kMaxAssertions = 10'000;
inline constexpr std::chrono::seconds kSidecarHeaderTimeout{30};
inline constexpr std::chrono::seconds kSidecarIdleTimeout{300};
inline constexpr std::chrono::seconds kBackendDialTimeout{10};

struct sidecarDeps {
  std::function<void(std::string_view line)> logf;
  const base::Clock* clock = nullptr;
  // The first retry delay of a certificate; kSidecarCertRetry when zero.
  std::chrono::nanoseconds certRetry{0};
  // The local copy of a domain's certificate, or "" for none.
  std::function<std::string(std::string_view domain)> certPath;
  // Runs a task of the sidecar (on the agent's task group).
  std::function<void(std::string name, base::Task<void> task)> spawn;
  // "/cert" and "/assertion" through the current control client ("not
  // connected" without one).
  std::function<base::Task<base::Result<controlproto::CertResponse>>(base::Context ctx, std::string domain)> getCert;
  std::function<base::Task<base::Result<controlproto::AssertionResponse>>(base::Context ctx, std::string peer,
                                                                          std::string domain)>
      getAssertion;
  // Whether a failure means the server was unreachable or failed itself.
  std::function<bool(const base::Failure&)> unavailable;

  // The loop (an io_context's) of the HTTP server of terminated
  // connections; start needs it.
  boost::asio::any_io_executor executor;
  // The node of the current map that holds an address (WhoIs).
  std::function<base::Result<controlproto::Node>(const netip::Addr&)> whois;
  // The agent runs a userspace network stack: a site without its own
  // backend is served from loopback.
  bool netstack = false;
  // The engine's named dialling; unset while there is no engine.
  std::function<base::Task<base::Result<http::ByteStreamPtr>>(base::Context ctx, netip::AddrPort dst)> dialNamed;
};

// A certificate ready to serve: the chain and key as PEM, the leaf's
// fingerprint, and the TLS that presents it alone (ALPN "h2" then
// "http/1.1", TLS 1.2 at least).
struct sidecarCert {
  std::string chainPem;
  std::string keyPem;
  std::string fingerprint;
  std::shared_ptr<http::TlsContext> tls;
};

// Where a terminated connection came from and went to; it travels in the
// connection's context under ctxMetaKey.
struct sidecarMeta {
  netip::AddrPort src;
  netip::AddrPort dst;
};
inline const base::ContextKey<sidecarMeta> ctxMetaKey;

struct cachedAssertion {
  std::string jwt;
  base::TimePoint refresh{};
  base::TimePoint until{};
  base::TimePoint failed{};
};

// Whether `addr` (unmapped from its IPv4-mapped form) is in `srcs`; an
// empty list admits nobody.
bool admits(const std::vector<controlproto::Prefix>& srcs, const netip::Addr& addr);
// The "groups" member of a JWT's payload (empty when absent), or nothing
// when the payload cannot be read. The signature is not checked.
std::optional<std::vector<std::string>> jwtGroups(std::string_view jwt);

struct sidecar : std::enable_shared_from_this<sidecar> {
  explicit sidecar(sidecarDeps d);
  ~sidecar();

  // Starts the HTTP server of terminated connections on deps.executor.
  base::Status start();
  void update(const std::optional<controlproto::SidecarService>& svc);
  void close();
  // Port 443 of every site address.
  std::vector<netip::AddrPort> ports();
  // The domain names of every site, sorted, each once.
  std::vector<std::string> domains();

  // The certificate installed for `name`, if any.
  std::shared_ptr<const sidecarCert> certFor(const std::string& name);
  // The site at `addr` and, within it, the domain named exactly `name`.
  std::optional<std::pair<controlproto::SidecarSite, controlproto::SidecarDomain>> lookup(const netip::Addr& addr,
                                                                                          std::string_view name);

  // The assertion for (`peer`, `domain`), or "" when none came in time.
  base::Task<std::string> assertion(base::Context ctx, std::string peer, std::string domain);

  // An intercepted connection to port 443 of a site: terminated, passed
  // through raw, or closed. Runs on the connection's executor.
  base::Task<void> handle(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst);
  // A request on a terminated connection.
  base::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // ---- internal, visible to tests ----
  base::Task<void> fetchCert(std::string name, std::string fp);
  bool wants(const std::string& name, const std::string& fp);
  void install(const std::string& name, const std::string& fp, std::shared_ptr<const sidecarCert> cert,
               const std::string& fileBytes);
  bool localCert(const std::string& name, const std::string& fp);
  base::Task<base::Status> loadCert(std::string name, std::string fp);
  base::Task<std::string> fetchAssertion(std::string peer, std::string domain);
  std::size_t assertionCount();
  netip::AddrPort backend(const controlproto::SidecarSite& site, const netip::Addr& dst, std::uint16_t port) const;
  std::shared_ptr<http::ReverseProxy> proxy(netip::AddrPort backend, bool named, bool tls, const std::string& name);
  base::Task<base::Result<http::ByteStreamPtr>> dial(base::Context ctx, netip::AddrPort backend, bool named);
  base::Task<void> identify(http::Request& r, netip::Addr client, std::string domain);
  std::size_t proxyCount();

  sidecarDeps deps;
  base::Context done;  // cancelled by close

 private:
  struct flightGroup;
  std::unique_ptr<flightGroup> flights;  // one assertion fetch per key at a time
  static std::string proxyKey(netip::AddrPort backend, bool named, bool tls, const std::string& name);
  std::optional<controlproto::SidecarSite> siteAt(const netip::Addr& addr);

  std::shared_ptr<connListener> conns;  // terminated connections for srv
  std::unique_ptr<http::Server> srv;
  std::mutex mu;
  std::map<netip::Addr, controlproto::SidecarSite> sites;
  std::map<std::string, std::shared_ptr<http::ReverseProxy>> proxies;
  std::map<std::string, std::shared_ptr<const sidecarCert>> certs;
  std::map<std::string, std::string> fps;
  std::map<std::string, cachedAssertion> assertions;
};

// The chain and key as a pair that serves, or the reason they do not.
base::Result<std::shared_ptr<const sidecarCert>> parseCertPair(std::string_view chainPem, std::string_view keyPem);

}  // namespace kestramar::agent
