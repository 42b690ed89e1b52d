#pragma once
// The bind on the host's UDP sockets: an IPv4 and an IPv6 socket on one
// port (either alone when the host lacks the other family), 4 MiB socket
// buffers where the host allows, batches through recvmmsg and sendmmsg,
// SO_MARK, and the local address each datagram came to kept as the source
// of the replies to it until ClearSrc.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/wireguard/addr_endpoint.h"
#include "platform/wireguard/bind.h"

namespace kestramar::wireguard {

inline constexpr int kUdpBatch = 32;

// An endpoint of the UDP bind: where to send and the local address to send
// from.
class UdpEndpoint final : public AddrEndpoint {
 public:
  explicit UdpEndpoint(netip::AddrPort dst, netip::Addr src = {}, int ifindex = 0)
      : AddrEndpoint(dst), src_(src), ifindex_(ifindex) {}
  void ClearSrc() override;
  std::string SrcToString() const override;
  netip::Addr SrcIP() const override;
  int SrcIfindex() const;

 private:
  mutable std::mutex mu_;
  netip::Addr src_;
  int ifindex_ = 0;
};

class UdpBind final : public Bind {
 public:
  explicit UdpBind(boost::asio::any_io_executor ex);
  ~UdpBind() override;

  base::Result<BindOpened> Open(std::uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(std::uint32_t mark) override;
  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint& to,
                    std::size_t offset) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return kUdpBatch; }

 private:
  struct Socket;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::wireguard
