// Interface lookups and sockets bound to an interface.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/extexit/openvpn.h"

namespace kestramar::extexit {

// Takes the first usable address in list order: an IPv4 one, or an IPv4-mapped IPv6 one unwrapped
// to IPv4. Other IPv6 addresses are passed over.
base::Result<netip::Addr> tunnelLocal(const std::string& dev) {
  if (::if_nametoindex(dev.c_str()) == 0) return base::Fail("the external tunnel is not up");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(fmt::format("list interface addresses: {}", std::strerror(errno)));
  std::optional<netip::Addr> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An entry can have a null address, so that is tested before the family is read.
    if (i->ifa_addr == nullptr || dev != i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      // The bytes are copied in network order, which is already the order of the dotted form.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      found = netip::Addr::V4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      const netip::Addr a = netip::Addr::V6(b);
      if (a.Is4In6()) found = a.Unmap();
    }
  }
  ::freeifaddrs(list);
  // `found` holds its own copy, so it stays valid after the list is freed.
  if (!found) return base::Fail("the external tunnel has no address");
  return *found;
}

// The hook owns its copy of the name and can outlive the caller's string. `dev` must not be empty:
// a zero length removes a binding instead of setting one.
http::SocketHook bindToDevice(std::string dev) {
  return [dev = std::move(dev)](int fd) -> base::Status {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.data(), static_cast<socklen_t>(dev.size())) != 0) {
      return base::Fail(fmt::format("bind to device {}: {}", dev, std::strerror(errno)));
    }
    return base::Ok();
  };
}

}  // namespace kestramar::extexit
