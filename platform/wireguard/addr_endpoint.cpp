#include "platform/wireguard/addr_endpoint.h"

namespace kestramar::wireguard {

EndpointBytes AddrPortBytes(const netip::AddrPort& ap) {
  if (!ap.IsValid()) return {};
  EndpointBytes out;
  const netip::Addr a = ap.addr();
  if (a.Is4()) {
    const auto b = a.As4();
    out.Append(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  } else {
    const auto& b = a.As16();
    out.Append(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  out.Push(static_cast<char>(ap.port() & 0xff));
  out.Push(static_cast<char>(ap.port() >> 8));
  return out;
}

EndpointBytes AddrEndpoint::DstToBytes() const { return AddrPortBytes(dst_); }

base::Result<netip::AddrPort> ParseEndpointText(std::string_view text) {
  auto ap = netip::AddrPort::Parse(text);
  if (!ap) return base::Fail(ap.error());
  // Only the two plain forms: no zone, no IPv4 written as IPv6.
  if (text.find('%') != std::string_view::npos) return base::Fail("invalid endpoint: zones are not accepted");
  if (ap->addr().Is4In6()) return base::Fail("invalid endpoint: an IPv4 address is written as such");
  return *ap;
}

}  // namespace kestramar::wireguard
