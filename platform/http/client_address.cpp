#include "platform/http/client_address.h"

#include <string_view>

namespace kestramar::http {

std::string ClientAddress(const Request& r) {
  std::string_view addr = r.RemoteAddr();
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    return std::string(close == std::string_view::npos ? addr : addr.substr(1, close - 1));
  }
  // One colon: "host:port"; none, or several (a bare IPv6 address): no port.
  const std::size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

}  // namespace kestramar::http
