#pragma once
// Resource health checks: while the built-in gateway runs, each
// organisation's resources are probed from inside its network (its entry
// stack) and the results are kept in memory by the core service.
//
// A pass asks for the running entry stacks, checks up to 64 organisations
// at once and, within one, up to 32 probes at once. A probe dials the
// target through the stack and does a short exchange by the port's mode.
// An organisation's check ends at twice the probe limit whatever its
// probes do; probes still open then count as "timeout". Passes start on
// ticks of the period; a pass that outlasts it is logged and the ticks it
// missed are skipped.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/live_state.h"
#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::http {
class TlsClientConfig;
}

namespace kestramar::server {

class gatewayAgent;

inline constexpr std::chrono::seconds kHealthPeriod{60};
inline constexpr std::chrono::seconds kHealthProbeLimit{12};
// Enough organisations at once that a pass over a thousand of them whose
// hosts are all away (every probe running to its limit) still fits the period.
inline constexpr std::size_t kHealthOrgsAtOnce = 256;
inline constexpr std::size_t kHealthProbesAtOnce = 32;
// How long a "raw" or "ssh" service may stay silent and still count as
// holding the connection.
inline constexpr std::chrono::seconds kSilentWindow{3};
inline constexpr std::string_view kHealthRequest = "HEAD / HTTP/1.0\r\n\r\n";

// A read or write of a probe whose deadline passed.
inline const base::FailureKind kNetTimeout{"i/o timeout"};

// What the checker works with.
struct healthDeps {
  gatewayAgent* agent = nullptr;  // StackRefs and StackDial
  // The organisation's targets (none when its checks are off).
  std::function<base::Task<base::Result<std::vector<policy::HealthTarget>>>(base::Context ctx, std::string org)>
      targets;
  // Replaces the organisation's results; none clears them.
  std::function<void(const std::string& org, std::optional<core::OrgHealth> health)> store;
  const base::Clock* clock = nullptr;      // timers and durations
  std::function<base::TimePoint()> now;    // CheckedAt (the store's clock)
  base::Logger log;
  // The client side of "https" probes (TLS 1.2 at least).
  std::shared_ptr<const http::TlsClientConfig> tls;
};

using dialFunc = std::function<base::Task<base::Result<http::ByteStreamPtr>>(base::Context ctx)>;

// Passes until `ctx` ends. Run it on a strand: the pass's tasks share it.
base::Task<void> checkHealth(base::Context ctx, healthDeps d, std::chrono::nanoseconds period,
                             std::chrono::nanoseconds probe_limit);
// One organisation's results; none when it has no targets or they cannot
// be computed.
base::Task<std::optional<core::OrgHealth>> checkOrg(base::Context ctx, const healthDeps& d, std::string org,
                                                    std::chrono::nanoseconds probe_limit);
// None when the resource holds, else why not. `ctx` carries the probe's
// deadline, which bounds every read and write.
base::Task<base::Status> holds(base::Context ctx, const dialFunc& dial, std::string mode, const base::Clock& clock,
                               const http::TlsClientConfig* tls);
// The failure of an exchange to report: a time-out as it is, anything else
// as "connection refused: closed on connect".
base::Failure closedOr(const base::Context& ctx, base::Failure f);
// "refused", "timeout" or "failed".
std::string healthReason(const base::Context& ctx, const base::Failure& f);

}  // namespace kestramar::server
