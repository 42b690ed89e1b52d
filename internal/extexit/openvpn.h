#pragma once
// The OpenVPN external exit: one `openvpn` process per tunnel, making a
// kernel TUN interface of the caller's name, told to install no route and
// to ignore the gateway redirection, routes, DHCP options and DNS blocking
// the server pushes, so the host's routing stays as it is. Connections enter
// the tunnel only through Dial, from host sockets bound to the interface
// and to its IPv4 address. The process is started again whenever it ends,
// after a pause that grows from 1 s to 60 s, until Close.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/extexit/tunnel.h"
#include "platform/base/clock.h"
#include "platform/http/dial.h"

namespace kestramar::extexit {

inline constexpr std::size_t kOutputTail = 400;

struct OpenVPNEnv {
  const base::Clock* clock = nullptr;  // the pauses; the system clock when none
  // Where `openvpn` is looked for; the process's PATH when empty.
  std::string search_path;
};

// Checks the configuration, finds the program, writes the configuration
// unchanged to DIR/DEV.conf (0600, the directory 0700 with its parents)
// and starts the restart loop. Nothing is written when the check fails or
// the program is missing ("openvpn is not installed on the gateway").
base::Result<std::unique_ptr<Tunnel>> StartOpenVPN(std::string_view config, const std::string& dir,
                                                   const std::string& dev, LogFunc logf, OpenVPNEnv env = {});

// The program's arguments for a configuration file and an interface name.
std::vector<std::string> openVPNArgs(const std::string& config_path, const std::string& dev);

// The interface's first IPv4 address: "the external tunnel is not up" when
// there is no such interface, "the external tunnel has no address" when it
// has none.
base::Result<netip::Addr> tunnelLocal(const std::string& dev);

// Sets SO_BINDTODEVICE to `dev` on a socket before it connects.
http::SocketHook bindToDevice(std::string dev);

}  // namespace kestramar::extexit
