#pragma once
// The dialler of connections that must leave over the host's own network
// while the tunnel holds the host's routes (its default route among them),
// and the preparation of the mesh's own sockets to the same end.
//
// With the bypass on (the default), a socket is marked so that the
// router's mark rule sends it to the main table; where the mark cannot be
// set (no CAP_NET_ADMIN), it is bound to the interface of the main table's
// route to its destination (without one: the default route's); where
// neither works it stays a plain socket, with one warning.

#include <atomic>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/dial.h"
#include "platform/mesh/log.h"
#include "platform/mesh/netmon.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::mesh {

// Whether the mesh's own sockets bypass the tunnel. Process-wide, on by
// default; engines that change nothing on the host switch it off.
void SetOwnTrafficBypass(bool on);
bool OwnTrafficBypass();

struct HostDialerOptions {
  std::uint32_t mark = 0x4b0000;  // the router's bypass mark
  // Tests switch the mark off to take the fallback a process without
  // CAP_NET_ADMIN takes.
  bool use_mark = true;
  LogFunc log;
};

class HostDialer {
 public:
  // `monitor` (may be null) names the tunnel interface, never bound to; it
  // must outlive the dialler.
  explicit HostDialer(NetMon* monitor, HostDialerOptions options = {});

  // Prepares socket `fd` bound for `destination` (none: not known yet).
  base::Status Prepare(int fd, const std::optional<netip::AddrPort>& destination);
  // Prepare as the traversal socket's hook.
  SocketPrep PrepareFunc();

  // "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6" to "ip:port".
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, std::string address);
  packet::ConnDialFunc AsConnDial();
  http::DialFunc AsHttpDial();

 private:
  // The interface of the main table's best route to `destination`.
  base::Result<std::string> OutgoingInterface(const std::optional<netip::AddrPort>& destination, bool v6);
  void Warn(const std::string& line);

  NetMon* monitor_;
  HostDialerOptions opt_;
  std::atomic<bool> warned_{false};
};

}  // namespace kestramar::mesh
