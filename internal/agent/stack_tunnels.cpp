// The exit tunnels a hosted stack leaves through: the openvpn program with
// its files under the state directory, or the in-process WireGuard client.

#include "internal/agent/stacks.h"
#include "internal/extexit/config.h"
#include "internal/extexit/openvpn.h"
#include "internal/extexit/wireguard_tunnel.h"

namespace kestramar::agent {

TunnelStarter externalTunnels(boost::asio::any_io_executor ex, const base::Clock* clock, LogFunc logf) {
  return [ex, clock, logf](base::Context ctx,
                           tunnelSpec spec) -> base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>> {
    if (spec.type == "openvpn") {
      auto t = extexit::StartOpenVPN(spec.config, spec.dir, spec.dev, logf);
      if (!t) co_return base::Fail(t.error());
      co_return std::shared_ptr<extexit::Tunnel>(std::move(*t));
    }
    auto wg = extexit::ParseWireGuard(spec.config);
    if (!wg) co_return base::Fail(wg.error());
    extexit::WireGuardEnv env;
    env.executor = ex;
    env.clock = clock;
    auto t = co_await extexit::StartWireGuard(std::move(ctx), *wg, logf, std::move(env));
    if (!t) co_return base::Fail(t.error());
    co_return std::shared_ptr<extexit::Tunnel>(std::move(*t));
  };
}

}  // namespace kestramar::agent
