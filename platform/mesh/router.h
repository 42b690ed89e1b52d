#pragma once
// The router: what the host's routing must look like for the tunnel. It
// is told the tunnel's own addresses, the prefixes that go into the
// tunnel, and the local networks that stay outside it even when a wider
// route (a default route) would take them in.

#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct RouterConfig {
  std::vector<netip::Prefix> local_addrs;   // the tunnel's own addresses
  std::vector<netip::Prefix> routes;        // into the tunnel
  std::vector<netip::Prefix> local_routes;  // kept out of the tunnel
  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;
};

class Router {
 public:
  virtual ~Router() = default;
  // Brings the interface up and puts in place what every configuration
  // shares; first removes what an earlier run may have left.
  virtual base::Status Up() = 0;
  // Applies `config`; none removes the routes and addresses.
  virtual base::Status Set(const std::optional<RouterConfig>& config) = 0;
  // Removes everything the router put in place.
  virtual void Close() = 0;
};

// For engines without a kernel interface.
class NoopRouter final : public Router {
 public:
  base::Status Up() override { return base::Ok(); }
  base::Status Set(const std::optional<RouterConfig>&) override { return base::Ok(); }
  void Close() override {}
};

}  // namespace kestramar::mesh
