#include "platform/wireguard/addr_endpoint.h"

namespace kestramar::wireguard {

std::string AddrEndpoint::DstToBytes() const {
  if (!dst_.IsValid()) return {};
  std::string out;
  const netip::Addr a = dst_.addr();
  if (a.Is4()) {
    const auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    const auto& b = a.As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<char>(dst_.port() & 0xff));
  out.push_back(static_cast<char>(dst_.port() >> 8));
  return out;
}

base::Result<netip::AddrPort> ParseEndpointText(std::string_view text) {
  auto ap = netip::AddrPort::Parse(text);
  if (!ap) return base::Fail(ap.error());
  // Only the two plain forms: no zone, no IPv4 written as IPv6.
  if (text.find('%') != std::string_view::npos) return base::Fail("invalid endpoint: zones are not accepted");
  if (ap->addr().Is4In6()) return base::Fail("invalid endpoint: an IPv4 address is written as such");
  return *ap;
}

}  // namespace kestramar::wireguard
