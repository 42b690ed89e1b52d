#pragma once
// The packet device of a WireGuard exit whose packets are those of a
// private userspace TCP/IP stack, and the same object as the source of
// connections inside that stack (NetStack).
//
// As a device (what the WireGuard device reads and writes): Write injects
// decrypted packets into the stack; AsyncRead takes the stack's outbound
// packets one at a time from its link's queue (1,024 packets), placing
// each at kHeadroom with kTailroom free behind it. A packet longer than the
// read window is dropped with kTooManySegments and counted, never cut.
//
// The stack has one interface (number 1) holding the tunnel addresses as
// host addresses, and a route for each family that has one.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/logger.h"
#include "platform/packet/device.h"
#include "platform/packet/device_events.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::extexit {

inline constexpr std::size_t kNetTunQueue = 1024;
inline constexpr ustack::NicId kNetTunNic = 1;

// A stack endpoint address: interface, address and port, and the network
// protocol of the address's family.
struct FullAddress {
  ustack::NicId nic = kNetTunNic;
  netip::AddrPort address;
  std::uint16_t protocol = ustack::kIpv4;
};
FullAddress convertToFullAddr(netip::AddrPort address);

class netTun final : public packet::PacketDevice {
 public:
  struct Stats {
    std::uint64_t too_large = 0;  // outbound packets longer than the read window
    ustack::QueueLink::Stats link;
  };

  ~netTun() override;

  // -- the packet device --
  std::string Name() const override { return "go"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return mtu_; }
  int BatchSize() const override { return 1; }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override;
  // Injects packets[i][offset..] in order; an empty one is skipped. A
  // packet whose version is neither 4 nor 6 fails the call with the text of
  // EAFNOSUPPORT after the packets before it went in.
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override;
  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }
  // Once: a pending read ends with kFileAlreadyClosed, interface 1 goes,
  // the event queue and the link close.
  void Close() override;
  // Run by the link for every packet it queued: hands one to a waiting read.
  void WriteNotify();

  // -- the stack's connections --
  base::Task<base::Result<std::unique_ptr<ustack::TcpConn>>> DialContextTCPAddrPort(base::Context ctx,
                                                                                    netip::AddrPort destination);
  base::Task<base::Result<std::unique_ptr<ustack::TcpConn>>> DialContextTCPFrom(base::Context ctx,
                                                                                netip::AddrPort source,
                                                                                netip::AddrPort destination);
  // Each side is used only when its address is valid or its port is not 0.
  base::Result<std::unique_ptr<ustack::UdpConn>> DialUDPAddrPort(netip::AddrPort local, netip::AddrPort remote);
  base::Result<std::unique_ptr<ustack::TcpListener>> ListenTCPAddrPort(netip::AddrPort address);

  // The configuration's DNS servers: kept with the stack, never used by it.
  const std::vector<netip::Addr>& DnsServers() const { return dns_servers_; }
  bool HasV4() const { return has_v4_; }
  bool HasV6() const { return has_v6_; }
  ustack::Stack& stack() { return *stack_; }
  Stats stats() const;

 private:
  friend base::Result<std::unique_ptr<netTun>> NewNetTUN(boost::asio::any_io_executor, const base::Clock&, base::Logger,
                                                         const std::vector<netip::Addr>&, std::vector<netip::Addr>,
                                                         int);
  netTun(boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log, int mtu,
         std::vector<netip::Addr> dns);
  // With mu_ held and a read pending: the next queued packet, if any.
  void CompleteReadLocked();

  boost::asio::any_io_executor ex_;
  const int mtu_;
  std::vector<netip::Addr> dns_servers_;
  std::shared_ptr<ustack::QueueLink> ep_;
  std::unique_ptr<ustack::Stack> stack_;
  packet::internal::DeviceEvents events_;
  bool has_v4_ = false, has_v6_ = false;

  std::mutex mu_;
  bool closed_ = false;
  std::span<std::uint8_t> read_buffer_;
  std::span<packet::PacketSlot> read_slots_;
  ReadHandler read_done_;
  std::atomic<std::uint64_t> too_large_{0};
};
using NetStack = netTun;

// The device and stack of an exit with these tunnel addresses (each added
// as a host address), DNS servers and MTU; the up event is queued. The
// stack runs on `ex` with `clock`'s timers.
base::Result<std::unique_ptr<netTun>> NewNetTUN(boost::asio::any_io_executor ex, const base::Clock& clock,
                                                base::Logger log, const std::vector<netip::Addr>& local,
                                                std::vector<netip::Addr> dns, int mtu);

}  // namespace kestramar::extexit
