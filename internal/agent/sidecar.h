#pragma once
// The sidecar's certificates and identity assertions: which domain names
// the node serves on which site addresses, the certificate each one wants
// (fetched from the server over the control channel, kept in a private
// local copy, retried with back-off), and the cache of signed assertions
// about callers (renewed in the background, kept through server outages).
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

#include "internal/controlproto/entry.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

inline constexpr std::chrono::seconds kSidecarCertRetry{5};
inline constexpr std::chrono::seconds kSidecarCertRetryCap{300};
inline constexpr std::chrono::seconds kSidecarCertTimeout{30};
inline constexpr std::chrono::seconds kAssertionTimeout{5};
inline constexpr std::chrono::seconds kAssertionWait{5};
inline constexpr std::chrono::seconds kAssertionSlack{30};
inline constexpr std::chrono::seconds kAssertionRetryAfter{1};
inline constexpr std::size_t kMaxAssertions = 10'000;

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
};

// A certificate ready to serve: the chain and key as PEM, and the leaf's
// fingerprint.
struct sidecarCert {
  std::string chainPem;
  std::string keyPem;
  std::string fingerprint;
};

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

  // ---- internal, visible to tests ----
  base::Task<void> fetchCert(std::string name, std::string fp);
  bool wants(const std::string& name, const std::string& fp);
  void install(const std::string& name, const std::string& fp, std::shared_ptr<const sidecarCert> cert,
               const std::string& fileBytes);
  bool localCert(const std::string& name, const std::string& fp);
  base::Task<base::Status> loadCert(std::string name, std::string fp);
  base::Task<std::string> fetchAssertion(std::string peer, std::string domain);
  std::size_t assertionCount();

  sidecarDeps deps;
  base::Context done;  // cancelled by close

 private:
  struct flightGroup;
  std::unique_ptr<flightGroup> flights;  // one assertion fetch per key at a time
  std::mutex mu;
  std::map<netip::Addr, controlproto::SidecarSite> sites;
  std::map<std::string, std::shared_ptr<const sidecarCert>> certs;
  std::map<std::string, std::string> fps;
  std::map<std::string, cachedAssertion> assertions;
};

// The chain and key as a pair that serves, or the reason they do not.
base::Result<std::shared_ptr<const sidecarCert>> parseCertPair(std::string_view chainPem, std::string_view keyPem);

}  // namespace kestramar::agent
