#pragma once
// The services an agent owns beside its lifecycle: relay, hosted stacks,
// entry proxy, sidecar, SSH server, DNS stub, hosting of WireGuard devices,
// exits and the trust store. The lifecycle holds them by these names; each
// service's own file gives it its body.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/exitnames.h"
#include "internal/agent/exits.h"
#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

struct relayRun;
struct relayHandler;
struct stackRun;
struct sharedTunnel;
struct entryProxy;
struct sidecar;
struct sshServer;
struct wgHost;
struct wgSeams;
struct wgHosted;
class wgDone;
class TrustStore;  // truststore.h
class CertIssuer {
 public:
  virtual ~CertIssuer() = default;
};

// The loopback DNS stub of the node (dns.h).
class dnsStub;


// What a test plants in an agent: calls of the services that are not built
// yet are recorded here, and the hooks run at the named points.
struct testHooks {
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  // Run on the worker before and after a delayed save writes.
  std::function<void()> beforeDelayedWrite;
  std::function<void()> afterDelayedWrite;
  // Awaited by the CA and posture tasks as they end, and by a background
  // refresh of bootstrap addresses once it has its result.
  std::function<base::Task<void>()> caEnd;
  std::function<base::Task<void>()> postureEnd;
  std::function<base::Task<void>()> refreshEnd;
  // Called whenever the agent's state, last failure, run or applied map may
  // have changed, so that a test can wait for a condition on them.
  std::function<void()> changed;
  // Reports sent or failed, counted as each reply (or failure) comes.
  std::atomic<int> reportsDone{0};
  // Replaces the platform resolver.
  std::function<base::Task<std::vector<netip::Addr>>(base::Context, std::string)> systemLookup;
};

}  // namespace kestramar::agent
