#pragma once
// The WireGuard external exit: the WireGuard client inside the process,
// without a kernel interface and without touching the host's routes. Its
// datagrams travel over the host's UDP sockets to the configured server;
// the decrypted packets go into a private userspace stack (netTun) holding
// the client's tunnel addresses, and every connection through the exit is
// one of that stack's.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/extexit/config.h"
#include "internal/extexit/tunnel.h"
#include "platform/base/clock.h"
#include "platform/base/logger.h"
#include "platform/dns/lookup.h"

namespace kestramar::extexit {

// The host's resolver: the addresses of a name, of either family.
using LookupFunc =
    std::function<base::Task<base::Result<std::vector<netip::Addr>>>(base::Context ctx, std::string host)>;

struct WireGuardEnv {
  // The stack's strand and the WireGuard device's loops run here.
  boost::asio::any_io_executor executor;
  const base::Clock* clock = nullptr;  // the stack's timers; must outlive the tunnel
  base::Logger logger;                 // the stack's own lines
  LookupFunc lookup;                   // for an endpoint given as a name; none: SystemLookup
};

// The host's resolver over `options` (the hosts file, then resolv.conf's
// nameservers); the files are the system's unless the options name others.
LookupFunc SystemLookup(dns::LookupOptions options);

// Starts the exit: resolves the endpoint once (bounded by `ctx`, which
// bounds nothing else), builds the stack, configures and brings up the
// device. Nothing stays running when it fails. The device's error lines go
// to `logf` with "external exit: " in front; its verbose lines are dropped.
base::Task<base::Result<std::unique_ptr<Tunnel>>> StartWireGuard(base::Context ctx, const WireGuard& config,
                                                                 LogFunc logf, WireGuardEnv env);

// The device's configuration text for `config` with the endpoint resolved
// to `endpoint`: keys in lower-case hex, the optional lines only when set.
std::string wireGuardDeviceConfig(const WireGuard& config, netip::AddrPort endpoint);

}  // namespace kestramar::extexit
