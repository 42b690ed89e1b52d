#pragma once
// The state of one stack and the steps of its packet paths (internal to
// the package). Everything below is guarded by mu_, except the inbound
// queue (in_mu_). Inbound packets are processed on the strand, one at a
// time; outbound packets are built under mu_ and handed to their links
// after it is released, so a link's notification never runs under it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/handler_slot.h"
#include "platform/base/logger.h"
#include "platform/base/task_group.h"
#include "platform/packet/views.h"
#include "platform/ustack/counters.h"
#include "platform/ustack/reassembly.h"
#include "platform/ustack/ring.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_endpoint.h"
#include "platform/ustack/udp_conn.h"
#include "platform/ustack/wakeup.h"

namespace kestramar::ustack::internal {

inline constexpr std::size_t kInboundLimit = 1024;
inline constexpr std::size_t kEndpointDatagrams = 256;
inline constexpr std::size_t kEndpointBytes = 256 * 1024;
inline constexpr std::size_t kMaxFlows = 65536;
inline constexpr std::uint32_t kIcmpErrorsPerSecond = 1000;
inline constexpr std::uint16_t kEphemeralFirst = 32768, kEphemeralLast = 60999;
inline constexpr std::uint8_t kDefaultTtl = 64;

struct Received {
  PacketBuf packet;
  std::uint32_t data_at = 0, data_len = 0;
  netip::AddrPort source;
};

struct UdpEndpoint {
  explicit UdpEndpoint(bool v6) : v6(v6) {}
  const bool v6;
  NicId nic = 0;
  netip::Addr local_addr;  // invalid: any
  std::uint16_t local_port = 0;
  bool bound = false;
  netip::AddrPort remote;
  bool connected = false;
  bool flow = false;  // made for a forwarded flow
  bool closed = false;
  Ring<Received> queue{kEndpointDatagrams};
  std::size_t queued_bytes = 0;
  std::optional<base::Failure> error;  // from an ICMP error, for the next read
  Wakeup reader;
};

// A connected endpoint's key: its family, local and remote address and
// port (an invalid local address stands for any).
struct ConnKey {
  bool v6 = false;
  netip::AddrPort local, remote;
  friend bool operator==(const ConnKey&, const ConnKey&) = default;
};
struct ConnKeyHash {
  std::size_t operator()(const ConnKey& k) const noexcept {
    std::size_t h = k.local.addr().Hash() * 31 + k.remote.addr().Hash();
    return h ^ (std::size_t{k.local.port()} << 17) ^ (std::size_t{k.remote.port()} << 1) ^ (k.v6 ? 1 : 0);
  }
};

struct Nic {
  NicId id = 0;
  std::shared_ptr<Link> link;
  std::shared_ptr<LinkSink> sink;
  int mtu = 0;
  std::vector<netip::Prefix> addresses;
  std::size_t max_segment = 0;  // the link's: 0 when it splits no segments
};

// Packets built under the lock, sent after it: one or two inline, the
// fragments of a large datagram in a vector.
struct Outbox {
  struct Item {
    std::shared_ptr<Link> link;  // none: back into the stack (handle_local)
    NicId nic = 0;
    std::uint16_t protocol = 0;
    PacketBuf packet;
  };
  std::array<Item, 2> inline_items;
  std::size_t inline_count = 0;
  std::vector<Item> more;
  void Add(Item item) {
    if (inline_count < inline_items.size()) {
      inline_items[inline_count++] = std::move(item);
    } else {
      more.push_back(std::move(item));
    }
  }
};

class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(boost::asio::any_io_executor executor, const base::Clock& clock, base::Logger log, Options options);

  // Stack's calls.
  base::Status CreateNic(NicId id, std::shared_ptr<Link> link);
  base::Status RemoveNic(NicId id);
  base::Status AddAddress(NicId nic, netip::Prefix prefix);
  base::Status RemoveAddress(NicId nic, netip::Addr address);
  base::Status AddRoute(netip::Prefix prefix, NicId nic);
  base::Status SetRoutes(std::vector<Route> routes);
  base::Result<std::unique_ptr<UdpConn>> NewUdp(bool v6);
  void SetUdpForwarder(UdpForwarder fn);
  void SetEchoHook(EchoHook fn);
  Counters counters() const;
  void Close();

  // UdpConn's calls.
  base::Status Bind(UdpEndpoint& ep, NicId nic, netip::Addr address, std::uint16_t port);
  base::Status Connect(UdpEndpoint& ep, netip::AddrPort remote);
  base::Status SendUdp(UdpEndpoint& ep, std::span<const std::uint8_t> data, std::optional<netip::AddrPort> to);
  // A waiting datagram, copied into `buf`; nothing when none waits. Fails
  // once the endpoint is closed or with an ICMP error it got.
  base::Result<std::optional<UdpConn::From>> TryRead(UdpEndpoint& ep, std::span<std::uint8_t> buf);
  // Whether TryRead would give something: a datagram, an error, or the
  // failure of a closed endpoint.
  bool UdpReadable(UdpEndpoint& ep);
  void CloseEndpoint(UdpEndpoint& ep);
  netip::AddrPort LocalOf(const UdpEndpoint& ep) const;
  netip::AddrPort RemoteOf(const UdpEndpoint& ep) const;

  // From the links (any thread).
  void Enqueue(NicId nic, std::uint16_t protocol, PacketBuf packet);
  void OnStrand(std::move_only_function<void()> fn);
  void Notify(std::shared_ptr<const std::function<void()>> fn);

  // TcpConn's and TcpListener's calls (tcp.cpp, tcp_app.cpp).
  base::Result<std::unique_ptr<TcpConn>> NewTcp(bool v6);
  base::Result<std::unique_ptr<TcpListener>> ListenTcp(netip::AddrPort local);
  base::Status TcpBind(TcpEndpoint& ep, NicId nic, netip::Addr address, std::uint16_t port);
  // Sends the SYN; AsyncConnect then waits on `connected`.
  base::Status TcpConnect(const std::shared_ptr<TcpEndpoint>& ep, netip::AddrPort remote);
  // Nothing while the handshake goes on, then its outcome.
  std::optional<base::Status> TcpConnectOutcome(TcpEndpoint& ep);
  // A read, wait or write whose caller's cancellation slot fires ends at
  // once with operation_aborted, as a socket's does.
  void TcpRead(const std::shared_ptr<TcpEndpoint>& ep, boost::asio::mutable_buffer buf, TcpEndpoint::IoHandler h);
  void TcpWrite(const std::shared_ptr<TcpEndpoint>& ep, boost::asio::const_buffer buf, TcpEndpoint::IoHandler h);
  void TcpWaitRead(const std::shared_ptr<TcpEndpoint>& ep, TcpEndpoint::WaitHandler h);
  // Ends the pending read (or wait) or write numbered `op`, if it still is.
  void TcpCancel(TcpEndpoint& ep, bool read, std::uint64_t op);
  template <class Handler>
  void TcpArmCancel(Handler& h, const std::shared_ptr<TcpEndpoint>& ep, bool read, std::uint64_t op);
  void TcpShutdown(TcpEndpoint& ep, TcpEndpoint::WaitHandler h);
  boost::system::error_code TcpTryRead(TcpEndpoint& ep, std::span<std::uint8_t> buf, std::size_t& n);
  boost::system::error_code TcpTryWrite(TcpEndpoint& ep, std::span<const std::uint8_t> data, std::size_t& n);
  // The application lets go: FIN, or RST when `abort` or data lie unread.
  void TcpClose(const std::shared_ptr<TcpEndpoint>& ep, bool abort);
  void TcpKeepBuffers(TcpEndpoint& ep, bool keep);
  void TcpSetDeadline(TcpEndpoint& ep, bool read, std::optional<base::TimePoint> at);
  void TcpSetKeepalive(TcpEndpoint& ep, std::chrono::seconds idle, std::chrono::seconds interval, int count);
  netip::AddrPort TcpLocalOf(const TcpEndpoint& ep) const;
  netip::AddrPort TcpRemoteOf(const TcpEndpoint& ep) const;
  TcpState TcpStateOf(const TcpEndpoint& ep) const;
  std::size_t TcpBuffered(const TcpEndpoint& ep) const;
  void TcpAccept(TcpEndpoint& listener, std::function<void(base::Result<http::Conn>)> done);
  std::unique_ptr<TcpConn> TcpTryAccept(TcpEndpoint& listener);
  void TcpCloseListener(TcpEndpoint& listener);
  void SetTcpForwarder(TcpForwarder fn);
  void SetCongestionControl(CongestionControl cc);

  boost::asio::any_io_executor strand() const { return strand_; }
  base::TaskGroup& tasks() { return tasks_; }
  std::atomic<bool> sack{true};

 private:
  struct Inbound {
    NicId nic = 0;
    std::uint16_t protocol = 0;
    PacketBuf packet;
  };
  using Lock = std::unique_lock<std::mutex>;

  // Posts Drain to the strand.
  void PostDrain();
  void Drain();
  void Flush(Outbox& out);
  // inbound.cpp
  void Process(Lock& lock, Inbound& in, Outbox& out);
  void ProcessV4(Lock& lock, NicId nic, PacketBuf& pkt, Outbox& out);
  void ProcessV6(Lock& lock, NicId nic, PacketBuf& pkt, Outbox& out);
  void Transport(Lock& lock, NicId nic, bool v6, std::uint8_t protocol, PacketBuf& pkt, std::uint32_t at,
                 Outbox& out);
  Reassembler::Outcome AddFragment(Fragment f);
  void ArmReassemblyTimer();
  void OnReassemblyTimer();
  // icmp.cpp
  void Icmp4(Lock& lock, NicId nic, PacketBuf& pkt, std::uint32_t at, Outbox& out);
  void Icmp6(Lock& lock, NicId nic, PacketBuf& pkt, std::uint32_t at, Outbox& out);
  // An echo request to an address the stack does not hold: to the echo
  // hook (with the lock let go while it runs), or counted and dropped.
  void EchoNotOurs(Lock& lock, PacketBuf& pkt);
  // Sends `reply` (an echo reply already made) back to `to` from `from`.
  void SendEchoReply(NicId nic, std::uint8_t protocol, const netip::Addr& from, const netip::Addr& to,
                     PacketBuf reply, Outbox& out);
  void IcmpError(bool v6, std::span<const std::uint8_t> inner, std::uint8_t type, std::uint8_t code);
  void SendUnreachable(NicId nic, bool v6, const PacketBuf& pkt, Outbox& out);
  bool TakeErrorToken();
  // udp.cpp
  void Udp(Lock& lock, NicId nic, bool v6, PacketBuf& pkt, std::uint32_t at, Outbox& out);
  UdpEndpoint* FindConnected(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote);
  UdpEndpoint* FindListener(bool v6, NicId nic, const netip::AddrPort& local);
  base::Status Autobind(UdpEndpoint& ep);
  bool Queue(UdpEndpoint& ep, PacketBuf& pkt, std::uint32_t data_at, std::uint32_t len, netip::AddrPort from);
  void Register(UdpEndpoint& ep);
  static ConnKey KeyOf(const UdpEndpoint& ep);
  void Unregister(UdpEndpoint& ep);
  bool PortFree(bool v6, std::uint16_t port, const netip::Addr& addr) const;
  // tcp_input.cpp: segment arrival.
  void Tcp(Lock& lock, NicId nic, bool v6, PacketBuf& pkt, std::uint32_t at, Outbox& out);
  void TcpIcmpError(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote, std::uint32_t seq,
                    bool refused);
  struct Segment;
  void TcpListen(Lock& lock, TcpEndpoint* listener, NicId nic, const Segment& seg, Outbox& out);
  void TcpSynSent(TcpEndpoint& ep, const Segment& seg, Outbox& out);
  void TcpSegment(TcpEndpoint& ep, const Segment& seg, Outbox& out);
  bool TcpAckArrived(TcpEndpoint& ep, const Segment& seg, Outbox& out);
  void TcpDataArrived(TcpEndpoint& ep, const Segment& seg, Outbox& out);
  void TcpTakeOptions(TcpEndpoint& ep, const Segment& seg);
  void TcpEstablished(TcpEndpoint& ep);
  void TcpUpdateRtt(TcpEndpoint& ep, std::chrono::nanoseconds sample);
  void TcpChallengeAck(TcpEndpoint& ep, Outbox& out);
  void TcpUpdateScoreboard(TcpEndpoint& ep, const Segment& seg);
  // tcp_output.cpp: segments, timers, and the end of connections.
  void TcpOutput(TcpEndpoint& ep, Outbox& out);
  void TcpSend(TcpEndpoint& ep, std::uint8_t flags, std::uint32_t seq, std::size_t len, Outbox& out,
               bool syn_options = false);
  void TcpSendAck(TcpEndpoint& ep, Outbox& out);
  void TcpReset(bool v6, const netip::Addr& src, const netip::Addr& dst, const packet::TcpView& seg,
                std::size_t seg_len, Outbox& out);
  void TcpRetransmit(TcpEndpoint& ep, Outbox& out);
  void TcpArm(TcpEndpoint& ep);
  void TcpTimer(const std::shared_ptr<TcpEndpoint>& ep);
  void TcpEnterTimeWait(TcpEndpoint& ep);
  // To CLOSED: out of the tables, its failure (if any) for the application.
  void TcpDrop(TcpEndpoint& ep, std::optional<base::Failure> why);
  // Completes the application's waiting operations that can complete.
  void TcpWake(TcpEndpoint& ep, Outbox& out);
  std::uint32_t TcpWindowToAnnounce(TcpEndpoint& ep);
  std::uint32_t TcpIsn(const netip::AddrPort& local, const netip::AddrPort& remote);
  std::uint32_t TcpNowTs() const;
  bool TcpPortFree(bool v6, std::uint16_t port) const;
  // An ephemeral port for which `free` holds, searched from a random start
  // so that ports are hard to guess; 0 when every one is taken.
  template <class Free>
  std::uint16_t PickEphemeralPort(Free free) {
    constexpr std::uint32_t span = kEphemeralLast - kEphemeralFirst + 1;
    const std::uint32_t start = rng_() % span;
    for (std::uint32_t i = 0; i < span; ++i) {
      const auto candidate = static_cast<std::uint16_t>(kEphemeralFirst + (start + i) % span);
      if (free(candidate)) return candidate;
    }
    return 0;
  }
  base::Status TcpPickPort(TcpEndpoint& ep, const netip::AddrPort& remote);
  void TcpRegister(const std::shared_ptr<TcpEndpoint>& ep);
  void TcpUnregister(TcpEndpoint& ep);
  void TcpReleasePort(TcpEndpoint& ep);
  std::shared_ptr<TcpEndpoint> TcpFind(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote);
  TcpEndpoint* TcpFindListener(bool v6, NicId nic, const netip::AddrPort& local);
  void TcpBuffersChanged(TcpEndpoint& ep);
  std::unique_ptr<TcpConn> TcpConnOf(std::shared_ptr<TcpEndpoint> ep);
  // outbound.cpp
  const Nic* RouteTo(const netip::Addr& dst) const;
  netip::Addr SourceFor(const Nic& nic, const netip::Addr& dst) const;
  // Puts the IP header in front of `segment` (a transport segment at
  // offset >= 40 in its buffer) or fragments it, into `out`.
  base::Status Emit(const Nic& nic, std::uint8_t protocol, const netip::Addr& src, const netip::Addr& dst,
                    PacketBuf segment, Outbox& out);
  // from outbound.cpp: a buffer with room for headers in front of `len` bytes.
  static PacketBuf SegmentBuffer(std::size_t len);

  // Counts a drop at a full table or queue and says so in the log, at
  // most once a minute for each reason.
  void Overflow(Drop d);
  void WarnOverflow(Drop d, std::uint64_t count, base::TimePoint& last);

  // Address facts: IsOwn counts every address in promiscuous mode,
  // HasAddress only those given to a NIC.
  bool IsOwn(const netip::Addr& a) const;
  bool HasAddress(const netip::Addr& a) const;
  const Nic* FindNic(NicId id) const;
  Nic* FindNic(NicId id);

  const Options options_;
  const base::Clock& clock_;
  base::Logger log_;
  // On an io_context's executor, the strand also as a strand of that
  // executor's type, through which Drain is posted in drain_slots_: the
  // links deliver from other threads, often one packet per drain, and a
  // post through the type-erased executor takes the heap each time.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> io_strand_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<base::HandlerSlots<2>> drain_slots_ = std::make_shared<base::HandlerSlots<2>>();
  base::TaskGroup tasks_;

  mutable std::mutex in_mu_;
  Ring<Inbound> inbound_{kInboundLimit};
  bool draining_ = false;
  std::uint64_t inbound_drops_ = 0;  // under in_mu_
  base::TimePoint inbound_warned_{};  // under in_mu_

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Nic> nics_;
  std::vector<Route> routes_;
  // Endpoints that hold a port (v6 << 16 | port), forwarded flows aside,
  // and every connected endpoint by its key.
  std::unordered_map<std::uint32_t, std::vector<UdpEndpoint*>> ports_;
  std::unordered_map<ConnKey, UdpEndpoint*, ConnKeyHash> connected_;
  std::size_t flows_ = 0;
  std::array<base::TimePoint, static_cast<std::size_t>(Drop::kCount)> overflow_warned_{};
  // Shared, so that a call made without the lock copies no function.
  std::shared_ptr<const UdpForwarder> forwarder_;
  std::shared_ptr<const EchoHook> echo_hook_;
  Reassembler reassembly_;
  base::Timer reassembly_timer_;
  base::TimePoint reassembly_due_{};
  double error_tokens_ = kIcmpErrorsPerSecond;
  base::TimePoint error_refill_{};
  std::uint16_t next_id4_ = 0;
  std::uint32_t next_id6_ = 0;
  std::minstd_rand rng_;
  Counters counters_;

  // TCP.
  std::unordered_map<ConnKey, std::shared_ptr<TcpEndpoint>, ConnKeyHash> tcp_conns_;
  std::unordered_map<std::uint32_t, std::vector<TcpEndpoint*>> tcp_listeners_;
  std::unordered_map<std::uint32_t, std::uint32_t> tcp_ports_;  // bound endpoints per port
  std::deque<std::weak_ptr<TcpEndpoint>> tcp_time_wait_;  // oldest first
  std::size_t tcp_time_wait_count_ = 0;
  std::size_t tcp_half_open_ = 0;
  std::size_t tcp_flows_ = 0;
  std::size_t tcp_bytes_ = 0;  // buffered by every connection
  base::TimePoint buffer_warned_{};
  std::shared_ptr<const TcpForwarder> tcp_forwarder_;
  CongestionControl tcp_cc_ = CongestionControl::kCubic;
  std::array<std::uint64_t, 2> isn_key_{};
  double challenge_tokens_ = kTcpChallengeAcksPerSecond;
  base::TimePoint challenge_refill_{};
};

}  // namespace kestramar::ustack::internal
