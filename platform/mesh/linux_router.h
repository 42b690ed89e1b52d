#pragma once
// The router of a kernel TUN on Linux, over rtnetlink.
//
// Its routes live in a table of their own: each route is an entry into the
// TUN, each local route a "throw" entry (the lookup goes on to the main
// table). Policy rules, per family, send traffic there:
//   bypass priority  fwmark MARK/MASK lookup main   the engine's own sockets
//   host priority    from ADDR lookup main          each host address outside
//                                                   the TUN: replies of the
//                                                   host's own connections
//   table priority   lookup TABLE
// The host-address rules follow the network monitor. Changes are applied as
// differences, additions first, so that no packet finds a gap.

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/mesh/log.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/router.h"

namespace kestramar::mesh {

inline constexpr std::uint32_t kBypassMark = 0x4b0000;
inline constexpr std::uint32_t kBypassMarkMask = 0xff0000;

struct LinuxRouterOptions {
  std::uint32_t table = 19277;
  std::uint32_t bypass_priority = 19270;
  std::uint32_t host_priority = 19272;
  std::uint32_t table_priority = 19275;
  std::uint32_t mark = kBypassMark;
  std::uint32_t mark_mask = kBypassMarkMask;
  // At most this many host-address rules; more are left out with a warning.
  std::size_t max_host_rules = 256;
  LogFunc log;
};

class LinuxRouter final : public Router {
 public:
  // A router for the TUN interface `tun_name`, created with `mtu`. `monitor`
  // (may be null) gives the host's addresses and must outlive the router.
  // The router works in the calling thread's network namespace.
  static base::Result<std::unique_ptr<LinuxRouter>> Create(const std::string& tun_name, int mtu, NetMon* monitor,
                                                           LinuxRouterOptions options = {});
  ~LinuxRouter() override;

  base::Status Up() override;
  base::Status Set(const std::optional<RouterConfig>& config) override;
  void Close() override;

  // Brings the host-address rules in step with the monitor's list now.
  base::Status SyncHostRules();

 private:
  struct State;
  explicit LinuxRouter(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kestramar::mesh
