/*
 * Converts between AddrPort and the kernel's socket address structures, in which ports lie in
 * network byte order and address bytes are copied in that same order.
 */
#include "platform/netip/sockaddr.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace kestramar::netip {

socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& ss, bool v6_socket) {
  std::memset(&ss, 0, sizeof ss);
  const Addr unmapped = ap.addr().Unmap();
  if (!v6_socket && unmapped.Is4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(ap.port());
    const auto b = unmapped.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(ap.port());
  const auto b = ap.addr().As16();
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  return sizeof in6;
}

AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    // V4 takes a host-order number here: the bytes 10, 20, 0, 1 become 0x0a140001 through ntohl.
    return {Addr::V4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return {Addr::V6(b).Unmap(), ntohs(in6.sin6_port)};
  }
  return {};
}

}  // namespace kestramar::netip
