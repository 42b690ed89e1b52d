/*
 * Joins a userspace TCP/IP stack to a packet device through one queue link. NewNetTUN builds the
 * device: it attaches the link as the stack's interface, then adds addresses and routes. Packets
 * from outside enter through Write, which injects them into the link by IP version. Packets from
 * the stack wait in the link until AsyncRead or the link's notification hands one to the pending
 * read. The mutex guards that read and the closed flag, while the dial and listen methods go
 * straight to the stack.
 */
#include "internal/extexit/nettun.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/ustack/tcp_conn.h"

namespace kestramar::extexit {

// The protocol follows the address alone: whatever Is4 refuses is labelled kIpv6.
FullAddress convertToFullAddr(netip::AddrPort address) {
  return FullAddress{kNetTunNic, address, address.addr().Is4() ? ustack::kIpv4 : ustack::kIpv6};
}

// Builds the link and the stack side by side, unconnected; NewNetTUN joins them with CreateNic, so
// an object straight from here carries no packets.
netTun::netTun(boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log, int mtu,
               std::vector<netip::Addr> dns)
    : ex_(ex),
      mtu_(mtu),
      dns_servers_(std::move(dns)),
      ep_(std::make_shared<ustack::QueueLink>(kNetTunQueue, mtu)),
      stack_(std::make_unique<ustack::Stack>(ex, clock, std::move(log),
                                             ustack::Options{.ipv4 = true,
                                                             .ipv6 = true,
                                                             .udp = true,
                                                             .tcp = true,
                                                             .icmp = true,
                                                             .handle_local = true})),
      events_(ex) {}

// Close needs a live stack to remove the interface from, so the stack is closed second. An earlier
// call to Close leaves the stack itself open until this point.
netTun::~netTun() {
  Close();
  stack_->Close();
}

// Each early return destroys dev, and the destructor then takes down whatever was set up so far.
base::Result<std::unique_ptr<netTun>> NewNetTUN(boost::asio::any_io_executor ex, const base::Clock& clock,
                                                base::Logger log, const std::vector<netip::Addr>& local,
                                                std::vector<netip::Addr> dns, int mtu) {
  std::unique_ptr<netTun> dev(new netTun(ex, clock, std::move(log), mtu, std::move(dns)));
  dev->stack_->SetSack(true);
  if (!dev->stack_->Sack()) return base::Fail("could not enable TCP SACK: the stack refused");
  netTun* raw = dev.get();
  // Set before the interface exists, so that no packet it queues goes unannounced. The callback
  // holds a plain pointer and does not keep the device alive; the device itself owns a reference
  // to the link.
  dev->ep_->SetNotify([raw] { raw->WriteNotify(); });
  if (auto st = dev->stack_->CreateNic(kNetTunNic, dev->ep_); !st) {
    return base::Fail(fmt::format("CreateNIC: {}", st.error().message()));
  }
  for (const netip::Addr& a : local) {
    // A prefix of the address's full length makes it a host address: /32 for IPv4, /128 for IPv6.
    auto host = netip::Prefix::Make(a, a.BitLen());
    base::Status st = host ? dev->stack_->AddAddress(kNetTunNic, *host) : base::Status(base::Fail(host.error()));
    if (!st) return base::Fail(fmt::format("AddProtocolAddress({}): {}", a.ToString(), st.error().message()));
    (a.Is4() ? dev->has_v4_ : dev->has_v6_) = true;
  }
  // The flag is set only after an address of the family was added, so a device with IPv4 addresses
  // alone gets no IPv6 route.
  if (dev->has_v4_) {
    KM_TRY(dev->stack_->AddRoute(*netip::Prefix::Parse("0.0.0.0/0"), kNetTunNic));
  }
  if (dev->has_v6_) {
    KM_TRY(dev->stack_->AddRoute(*netip::Prefix::Parse("::/0"), kNetTunNic));
  }
  // Pushed last, so a device that failed half way never reports itself up.
  dev->events_.Push(packet::DeviceEvent::kUp);
  return dev;
}

// At most one read is pending at a time. The buffer and slots are kept as spans, not copied, so
// the caller must keep both alive until the handler runs. Refusals also arrive through the
// handler.
void netTun::AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) {
  std::lock_guard lock(mu_);
  if (closed_) return packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
  if (read_done_) return packet::internal::PostRead(ex_, std::move(done), base::Fail("netstack: a read is already pending"));
  // Slot 0 is written without a further check, and the window size is an unsigned subtraction that
  // would wrap for a smaller buffer.
  if (slots.empty() || buffer.size() < packet::kHeadroom + packet::kTailroom) {
    return packet::internal::PostRead(ex_, std::move(done), base::Fail("netstack: the read buffer is too small"));
  }
  read_buffer_ = buffer;
  read_slots_ = slots;
  read_done_ = std::move(done);
  // A packet may have been queued while no read was waiting, and its notification is already
  // spent. Looking now, under the same lock WriteNotify takes, leaves no gap between the check and
  // the wait.
  CompleteReadLocked();
}

void netTun::WriteNotify() {
  std::lock_guard lock(mu_);
  // With no read waiting the packet simply stays in the link's queue for the next AsyncRead.
  if (read_done_) CompleteReadLocked();
}

void netTun::CompleteReadLocked() {
  std::optional<ustack::PacketBuf> p = ep_->ReadOutbound();
  if (!p) return;  // the next notification brings it
  ReadHandler done = std::move(read_done_);
  // A non-empty read_done_ is what marks a read as pending, and a move alone need not empty it. It
  // is cleared before the size check, so an oversized packet ends the read too and the caller has
  // to start another.
  read_done_ = nullptr;
  // The window is the buffer less both margins: if they were 16 bytes each, a 1,532-byte buffer
  // would leave 1,500 bytes starting at 16.
  const std::span<std::uint8_t> window =
      read_buffer_.subspan(packet::kHeadroom, read_buffer_.size() - packet::kHeadroom - packet::kTailroom);
  const std::span<const std::uint8_t> bytes = p->bytes();
  if (bytes.size() > window.size()) {
    // Cutting it would hand on a corrupted packet: it is lost, as on every
    // other device.
    too_large_.fetch_add(1, std::memory_order_relaxed);
    return packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kTooManySegments));
  }
  std::memcpy(window.data(), bytes.data(), bytes.size());
  read_slots_[0].offset = packet::kHeadroom;
  read_slots_[0].size = bytes.size();
  // The result counts packets, not bytes; the length is in the slot. The handler is handed to
  // PostRead because mu_ is held here, and a handler that started the next read would lock it
  // again.
  packet::internal::PostRead(ex_, std::move(done), std::size_t{1});
}

base::Result<std::size_t> netTun::Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) {
  std::size_t n = 0;
  for (const auto& buf : packets) {
    // An offset equal to the size is allowed and gives an empty packet; a larger one would make
    // subspan undefined.
    if (offset > buf.size()) return base::Fail("netstack: offset past the packet's buffer");
    const std::span<const std::uint8_t> p = buf.subspan(offset);
    if (!p.empty()) {
      // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6.
      switch (p[0] >> 4) {
        case 4:
          ep_->Inject(ustack::kIpv4, p);
          break;
        case 6:
          ep_->Inject(ustack::kIpv6, p);
          break;
        default:
          return base::Fail(std::strerror(EAFNOSUPPORT));
      }
    }
    // Empty packets count as well, so on success the result equals the number of packets passed
    // in.
    ++n;
  }
  return n;
}

void netTun::Close() {
  // The handler is taken out under the lock and the rest is done after releasing it: a
  // notification raised during the teardown runs WriteNotify, which locks mu_. It then finds no
  // read and does nothing.
  ReadHandler done;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    done = std::move(read_done_);
    read_done_ = nullptr;
  }
  if (done) packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
  base::IgnoreFailure(stack_->RemoveNic(kNetTunNic), "the interface goes with the device either way");
  events_.Close();
  ep_->Close();
}

// The two parts are read one after the other, not as a single snapshot.
netTun::Stats netTun::stats() const { return Stats{too_large_.load(), ep_->stats()}; }

base::Task<base::Result<std::unique_ptr<ustack::TcpConn>>> netTun::DialContextTCPAddrPort(
    base::Context ctx, netip::AddrPort destination) {
  co_return co_await stack_->DialTcp(std::move(ctx), netip::AddrPort{}, convertToFullAddr(destination).address);
}

base::Task<base::Result<std::unique_ptr<ustack::TcpConn>>> netTun::DialContextTCPFrom(base::Context ctx,
                                                                                     netip::AddrPort source,
                                                                                     netip::AddrPort destination) {
  const FullAddress from = convertToFullAddr(source);
  const FullAddress to = convertToFullAddr(destination);
  // The endpoint's protocol comes from the destination; that of the source is not consulted.
  // Binding precedes connecting so that the connection leaves from the given address and port. On
  // failure the endpoint is freed with conn.
  auto conn = stack_->NewTcpEndpoint(to.protocol);
  if (!conn) co_return base::Fail(conn.error());
  if (auto st = (*conn)->Bind(from.nic, from.address.addr(), from.address.port()); !st) co_return base::Fail(st.error());
  if (auto st = co_await (*conn)->AsyncConnect(std::move(ctx), to.address); !st) co_return base::Fail(st.error());
  co_return std::move(*conn);
}

base::Result<std::unique_ptr<ustack::UdpConn>> netTun::DialUDPAddrPort(netip::AddrPort local, netip::AddrPort remote) {
  return stack_->DialUdp(local, remote);
}

base::Result<std::unique_ptr<ustack::TcpListener>> netTun::ListenTCPAddrPort(netip::AddrPort address) {
  return stack_->ListenTcp(convertToFullAddr(address).address);
}

}  // namespace kestramar::extexit
