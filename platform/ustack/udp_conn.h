#pragma once
// A UDP endpoint of a stack, as a datagram connection. Unconnected, it
// reads from and writes to any peer (ReadFrom, WriteTo); connected, it
// takes only its peer's datagrams. Writes never wait: a datagram the link
// cannot queue is dropped as a full network would drop it. At most 256
// datagrams or 256 KiB of data wait to be read; more are dropped and
// counted. An ICMP error that names a connected endpoint fails its next
// read ("connection refused" for a closed port). One read at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/packet/datagram_conn.h"
#include "platform/netip/netip.h"
#include "platform/ustack/stack.h"

namespace kestramar::ustack {

inline const base::FailureKind kConnectionRefused{"connection refused"};
inline const base::FailureKind kConnClosed{"use of closed network connection"};

namespace internal {
struct UdpEndpoint;
}

class UdpConn final : public packet::DatagramConn {
 public:
  struct From {
    std::size_t size = 0;
    netip::AddrPort source;
  };

  ~UdpConn() override;

  // `nic` 0 and an invalid or unspecified address take any; port 0 picks a
  // free port of 32768 to 60999.
  base::Status Bind(NicId nic, netip::Addr address, std::uint16_t port);
  base::Status Connect(netip::AddrPort remote);
  netip::AddrPort Local() const;
  netip::AddrPort Remote() const;

  base::Task<base::Result<std::size_t>> Read(base::Context ctx, std::span<std::uint8_t> buf) override;
  base::Task<base::Status> Write(base::Context ctx, std::span<const std::uint8_t> datagram) override;
  base::Task<base::Result<From>> ReadFrom(base::Context ctx, std::span<std::uint8_t> buf);
  base::Task<base::Status> WriteTo(base::Context ctx, std::span<const std::uint8_t> datagram, netip::AddrPort to);

  // Without waiting: a datagram if one is there.
  base::Result<std::optional<From>> TryReadFrom(std::span<std::uint8_t> buf);
  base::Status Send(std::span<const std::uint8_t> datagram);
  base::Status SendTo(std::span<const std::uint8_t> datagram, netip::AddrPort to);

  std::string RemoteAddress() const override;
  std::string LocalAddress() const override;
  void Close() override;
  base::Task<base::Status> WaitReadable(base::Context ctx) override;

 private:
  friend class internal::StackCore;
  UdpConn(std::shared_ptr<internal::StackCore> core, std::shared_ptr<internal::UdpEndpoint> ep)
      : core_(std::move(core)), ep_(std::move(ep)) {}
  std::shared_ptr<internal::StackCore> core_;
  std::shared_ptr<internal::UdpEndpoint> ep_;
};

}  // namespace kestramar::ustack
