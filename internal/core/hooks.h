#pragma once
// The functions other components install into the domain service after it
// is built: the control server's view of who is online and what is
// reachable, the built-in gateway's pinger and dialler, and the delivery of
// back-channel logouts. Each is held as an atomically replaced value: it
// may be installed, replaced or removed while requests run, and a reader
// loads it once and calls what it found. An absent hook is a state of its
// own that each reader answers in its documented way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::core {

// What a ping through the built-in gateway found.
struct GatewayPing {
  std::string Endpoint;  // the address the answer came from
  std::string Relay;     // the relay it went through, empty for a direct path
  std::chrono::nanoseconds Latency{0};

  friend bool operator==(const GatewayPing&, const GatewayPing&) = default;
};

// Pings an address of an organisation through the built-in gateway.
using GatewayPinger = std::function<base::Result<GatewayPing>(
    const base::Context& ctx, const std::string& org_id, const std::string& address)>;
// Why each resource of an organisation is unavailable: resource id to reason.
using AvailabilityFunc =
    std::function<std::map<std::string, std::string>(const base::Context& ctx, const std::string& org_id)>;
// The resources a user cannot reach when all of the user's active devices
// are WireGuard devices.
using WireGuardOnlyFunc = std::function<std::set<std::string>(
    const base::Context& ctx, const std::string& org_id, const std::string& user_id)>;
// Opens a connection to a port of a resource through the mesh.
using NetworkDialer = std::function<base::Result<http::ByteStreamPtr>(
    const base::Context& ctx, const std::string& org_id, const std::string& resource_id, std::uint16_t port)>;
// Sends the back-channel logout of one ended OIDC session. It blocks (it
// runs on a worker) and must return soon after `ctx` ends.
using LogoutDelivery = std::function<base::Status(const base::Context& ctx, const std::string& org_id,
                                                  const std::string& session_id)>;

// One hook of type F, replaced whole.
template <class F>
class AtomicHook {
 public:
  // Installs `fn`; an empty function removes the hook.
  void Set(F fn) {
    value_.store(fn ? std::make_shared<const F>(std::move(fn)) : nullptr, std::memory_order_release);
  }
  // The installed hook, or null when none is.
  std::shared_ptr<const F> Get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const F>> value_;
};

}  // namespace kestramar::core
