#pragma once
// Endpoints that are an IP address and a port, and their text form.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/wireguard/bind.h"

namespace kestramar::wireguard {

// An address and port as an endpoint, without a source address.
// An address and port in the binary form of DstToBytes: the address bytes,
// then the port least significant byte first; empty for an invalid one.
EndpointBytes AddrPortBytes(const netip::AddrPort& ap);

class AddrEndpoint : public Endpoint {
 public:
  explicit AddrEndpoint(netip::AddrPort dst) : dst_(dst) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return dst_.IsValid() ? dst_.ToString() : std::string(); }
  EndpointBytes DstToBytes() const override;
  netip::Addr DstIP() const override { return dst_.addr(); }
  netip::Addr SrcIP() const override { return {}; }
  const netip::AddrPort& dst() const { return dst_; }

 private:
  netip::AddrPort dst_;
};

// "a.b.c.d:port" or "[v6]:port" only.
base::Result<netip::AddrPort> ParseEndpointText(std::string_view text);


}  // namespace kestramar::wireguard
