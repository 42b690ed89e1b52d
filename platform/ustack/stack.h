#pragma once
// A userspace TCP/IP stack: IPv4 and IPv6 with UDP and ICMP over links of
// its own (QueueLink, DeviceLink). Any number of stacks live in one
// process, each with its own NICs, addresses, routes, ports, counters and
// timers; nothing is shared between them. A stack works on a strand of its
// own; its public calls may come from any thread. A stack with nothing in
// flight arms no timer and holds no thread.
//
// Failures are the texts callers wrap: "duplicate NIC", "unknown NIC",
// "address already present", "no route to host".

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/netip/netip.h"
#include "platform/ustack/counters.h"
#include "platform/ustack/link.h"

namespace kestramar::ustack {

struct Options {
  bool ipv4 = true;
  bool ipv6 = true;
  bool udp = true;
  bool tcp = false;
  bool icmp = true;
  // Packets between the stack's own addresses stay inside it.
  bool handle_local = false;
  // Every destination counts as one of the stack's own addresses.
  bool promiscuous = false;
  // Packets may leave with any source address.
  bool spoofing = false;
  // Data all TCP connections of the stack may buffer; beyond it receive
  // windows shut until readers drain some.
  std::size_t tcp_buffer_limit = std::size_t{256} << 20;
};

using NicId = std::int32_t;

struct Route {
  netip::Prefix prefix;
  NicId nic = 0;
};

class UdpConn;
class TcpConn;
class TcpListener;
enum class CongestionControl : std::uint8_t;

// The UDP forwarder's answer for a new flow.
struct UdpForward {
  enum class Kind { kRefuse, kHandle, kPass };
  using Handler = std::move_only_function<base::Task<void>(std::unique_ptr<UdpConn>)>;
  static UdpForward Refuse() { return {Kind::kRefuse, nullptr}; }
  static UdpForward Pass() { return {Kind::kPass, nullptr}; }
  static UdpForward Handle(Handler fn) { return {Kind::kHandle, std::move(fn)}; }
  Kind kind;
  Handler handler;
};
struct UdpFlowId {
  netip::AddrPort source, destination;
};
// Asked on the stack's strand for the first datagram of a (source,
// destination) pair that no connected endpoint takes; it must not block.
using UdpForwarder = std::function<UdpForward(const UdpFlowId&)>;
// Sees an echo request to an address that is not the stack's own (in
// promiscuous mode): the whole IP packet, valid during the call.
using EchoHook = std::function<void(std::span<const std::uint8_t> packet)>;

// The TCP forwarder's answer for a SYN that no listener takes. Handle:
// the stack completes the handshake, then runs the handler with the
// connection, its source and destination as a task of the stack.
struct TcpForward {
  enum class Kind { kRefuse, kHandle, kPass };
  using Handler = std::move_only_function<base::Task<void>(std::unique_ptr<TcpConn>, netip::AddrPort source,
                                                           netip::AddrPort destination)>;
  static TcpForward Refuse() { return {Kind::kRefuse, nullptr}; }
  static TcpForward Pass() { return {Kind::kPass, nullptr}; }
  static TcpForward Handle(Handler fn) { return {Kind::kHandle, std::move(fn)}; }
  Kind kind;
  Handler handler;
};
struct TcpFlowId {
  netip::AddrPort source, destination;
};
// Asked on the stack's strand; it must not block.
using TcpForwarder = std::function<TcpForward(const TcpFlowId&)>;

namespace internal {
class StackCore;
}

class Stack {
 public:
  Stack(boost::asio::any_io_executor executor, const base::Clock& clock, base::Logger log, Options options = {});
  // Closes the stack.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  base::Status CreateNic(NicId id, std::shared_ptr<Link> link);
  base::Status RemoveNic(NicId id);
  // The prefix's length is kept (the on-link network); /32 and /128 are
  // host addresses.
  base::Status AddAddress(NicId nic, netip::Prefix prefix);
  base::Status RemoveAddress(NicId nic, netip::Addr address);
  base::Status AddRoute(netip::Prefix prefix, NicId nic);
  // Replaces every route; the longest match of the family wins.
  base::Status SetRoutes(std::vector<Route> routes);

  // Selective acknowledgements for TCP (kept for TCP's connections).
  void SetSack(bool on);
  bool Sack() const;

  // A UDP endpoint of `network_protocol` (kIpv4 or kIpv6), neither bound
  // nor connected.
  base::Result<std::unique_ptr<UdpConn>> NewUdpEndpoint(std::uint16_t network_protocol);
  // A connection bound to `local` when its address is valid or its port is
  // not 0 (port 0 picks a free port) and connected to `remote` when its
  // address is valid or its port is not 0; IPv4 or IPv6 as `remote` when it
  // is used, else as `local`.
  base::Result<std::unique_ptr<UdpConn>> DialUdp(netip::AddrPort local, netip::AddrPort remote);
  // An endpoint bound to `local`, for ReadFrom and WriteTo.
  base::Result<std::unique_ptr<UdpConn>> ListenUdp(netip::AddrPort local);

  // A TCP endpoint of `network_protocol`, for Bind and AsyncConnect.
  base::Result<std::unique_ptr<TcpConn>> NewTcpEndpoint(std::uint16_t network_protocol);
  // Listens on `local` (an invalid or unspecified address: every address
  // of its family); backlog 128.
  base::Result<std::unique_ptr<TcpListener>> ListenTcp(netip::AddrPort local);
  // Connects to `to` from `from` (an invalid address and port 0: what the
  // stack picks). Ends with the context's failure when `ctx` ends first.
  base::Task<base::Result<std::unique_ptr<TcpConn>>> DialTcp(base::Context ctx, netip::AddrPort from,
                                                            netip::AddrPort to);
  // CUBIC unless told otherwise; for connections made after the call.
  void SetCongestionControl(CongestionControl cc);

  // Only promiscuous stacks ask the forwarders.
  void SetTcpForwarder(TcpForwarder fn);
  void SetUdpForwarder(UdpForwarder fn);
  void SetEchoHook(EchoHook fn);

  Counters counters() const;
  // The strand the stack works on.
  boost::asio::any_io_executor executor() const;
  // Holds the stack's handler tasks (forwarded flows); Close closes it.
  base::TaskGroup& tasks();

  // Ends every endpoint (pending reads fail), removes the NICs, frees the
  // buffers and closes the task group; once. Never from one of its tasks.
  void Close();

 private:
  std::shared_ptr<internal::StackCore> core_;
};

}  // namespace kestramar::ustack
