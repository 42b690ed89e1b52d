#include "internal/server/hosts.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "platform/base/encoding.h"
#include "platform/http/headers.h"

namespace kestramar::server {

bool isLocalHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string s(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string publicHost(std::string_view public_url) {
  auto u = boost::urls::parse_uri_reference(public_url);
  if (!u) return {};
  std::string host;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    host = u->host_ipv6_address().to_string();
  } else {
    host = u->host();
  }
  return base::ToLower(host);
}

bool ownsName(std::string_view name, std::string_view public_host) {
  return name.empty() || isLocalHost(name) || http::EqualFold(name, public_host);
}

std::string_view HostWithoutPort(std::string_view h) {
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') {
      return h.substr(1, close - 1);
    }
    return h;
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) return h.substr(0, colon);
  return h;
}

}  // namespace kestramar::server
