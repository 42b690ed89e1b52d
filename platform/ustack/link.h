#pragma once
// A link under one NIC of a stack: it carries the stack's outbound packets
// away and hands inbound ones to the stack. No link-layer addresses: a
// packet is an IP packet and its network protocol (kIpv4, kIpv6).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ustack/packet_buf.h"

namespace kestramar::ustack {

inline constexpr std::uint16_t kIpv4 = 0x0800;
inline constexpr std::uint16_t kIpv6 = 0x86DD;

// The stack's side of an attached link.
class LinkSink {
 public:
  virtual ~LinkSink() = default;
  // One inbound packet, from any thread; queued for the stack's strand.
  virtual void Deliver(std::uint16_t network_protocol, PacketBuf packet) = 0;
  // Runs `fn` on the stack's strand: at once when called there, else later
  // (without wrapping it again, so a notification per packet allocates
  // nothing).
  virtual void OnStrand(std::shared_ptr<const std::function<void()>> fn) = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  virtual int Mtu() const = 0;
  // The stack attaches a link when a NIC is made on it and detaches it when
  // the NIC goes; a link serves one NIC at a time.
  virtual bool Attach(std::shared_ptr<LinkSink> sink) = 0;
  virtual void Detach() = 0;
  // One outbound packet, never longer than Mtu() unless it is a TCP
  // segment for the link to split (PacketBuf::gso_size); from any thread.
  virtual void Send(PacketBuf packet) = 0;
  // The longest TCP segment the link splits itself into packets of the
  // MTU; 0 when it takes none.
  virtual std::size_t MaxSegment() const { return 0; }
};

}  // namespace kestramar::ustack
