#pragma once
// An external exit tunnel: the way a stack's egress leaves through a VPN
// service outside the mesh. Dial opens a connection through the tunnel
// ("tcp": a byte stream, "udp": a connected datagram socket); Close ends
// the tunnel once (again does nothing). Close blocks: call it from a thread
// that runs none of the tunnel's executor.

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::extexit {

// Where a tunnel's lines go (the agent's logger); one formatted line a call.
using LogFunc = std::function<void(std::string_view line)>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                                      netip::AddrPort destination) = 0;
  virtual void Close() = 0;
};

// A destination of a family the tunnel holds no address of.
inline constexpr std::string_view kNoAddressOfFamily = "the external exit has no address of this family";

}  // namespace kestramar::extexit
