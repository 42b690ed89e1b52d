/*
 * Opens TCP and UDP connections whose sockets are steered around the tunnel before use. Dial
 * checks the network name and the literal address, then hands the socket layer a hook that runs
 * Prepare on the new descriptor; the two adapters wrap Dial for callers that want a packet
 * connection or a byte stream. Prepare tries the mark first and, if that is not permitted, binds
 * to the interface that OutgoingInterface finds in the main routing table. A process-wide switch
 * turns all of this preparation off.
 */
#include "platform/mesh/host_dialer.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "platform/base/asio_context.h"
#include "platform/netlink/dump.h"

namespace kestramar::mesh {

namespace {

// A function-local static is built on first use, so the switch is ready even for callers that run
// during static initialisation.
std::atomic<bool>& Bypass() {
  static std::atomic<bool> on{true};
  return on;
}

}  // namespace

void SetOwnTrafficBypass(bool on) { Bypass().store(on, std::memory_order_relaxed); }
bool OwnTrafficBypass() { return Bypass().load(std::memory_order_relaxed); }

HostDialer::HostDialer(NetMon* monitor, HostDialerOptions options) : monitor_(monitor), opt_(std::move(options)) {}

void HostDialer::Warn(const std::string& line) {
  // The exchange lets one caller through even when several race, so a dialler logs one line in its
  // lifetime, whichever failure comes first.
  if (warned_.exchange(true)) return;
  if (opt_.log) opt_.log(line);
}

base::Result<std::string> HostDialer::OutgoingInterface(const std::optional<netip::AddrPort>& destination, bool v6) {
  KM_ASSIGN_OR_RETURN(netlink::Socket sock, netlink::Socket::Open());
  KM_ASSIGN_OR_RETURN(auto routes, netlink::DumpRoutes(sock, v6 ? AF_INET6 : AF_INET));
  // Without a monitor the name is empty, equals no interface name, and so excludes nothing.
  std::string tunnel = monitor_ != nullptr ? monitor_->TunnelInterface() : "";
  const netlink::Route* best = nullptr;
  for (const netlink::Route& r : routes) {
    if (r.table != RT_TABLE_MAIN || r.type != netlink::kRouteUnicast || r.oif == 0) continue;
    // A known destination takes any route that contains it; an unknown one takes default routes
    // only.
    if (destination ? !r.dst.Contains(destination->addr()) : r.dst.bits() != 0) continue;
    // The longest prefix wins, then the lowest priority value: a /24 beats a default route, and of
    // two defaults with 100 and 600 the first is kept. On a full tie the earlier route stays.
    if (best != nullptr &&
        (r.dst.bits() < best->dst.bits() || (r.dst.bits() == best->dst.bits() && r.priority >= best->priority))) {
      continue;
    }
    char name[IF_NAMESIZE] = {};
    // Checked before the route becomes the best, so a more specific route through the tunnel
    // cannot displace a usable one.
    if (if_indextoname(static_cast<unsigned>(r.oif), name) == nullptr || name == tunnel) continue;
    best = &r;
  }
  if (best == nullptr) return base::Fail("no route in the main table");
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(best->oif), name) == nullptr) return base::Fail("route's interface gone");
  return std::string(name);
}

base::Status HostDialer::Prepare(int fd, const std::optional<netip::AddrPort>& destination) {
  if (!OwnTrafficBypass()) return base::Ok();
  if (opt_.use_mark) {
    std::uint32_t mark = opt_.mark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return base::Ok();
    // Only a missing permission leads on to binding; other errors mean the mark itself failed and
    // go to the caller.
    if (errno != EPERM) return base::Fail(fmt::format("host dialer: set mark: {}", std::strerror(errno)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Without a destination the socket's own family decides which routing table to read; if it
  // cannot be read, IPv4 is assumed.
  bool v6 = destination ? destination->addr().Is6()
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  auto dev = OutgoingInterface(destination, v6);
  // No route is not an error for the caller: the socket stays usable, unbound and unmarked, after
  // the warning.
  if (!dev) {
    Warn("host dialer: sockets of ours may go into the tunnel: no mark and no interface to bind to: " +
         dev.error().message());
    return base::Ok();
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev->c_str(), static_cast<socklen_t>(dev->size())) != 0) {
    Warn(fmt::format("host dialer: sockets of ours may go into the tunnel: neither a mark nor binding to {} works: {}",
                     *dev, std::strerror(errno)));
  }
  return base::Ok();
}

SocketPrep HostDialer::PrepareFunc() {
  // The returned function holds a plain pointer to this dialler, which must outlive it.
  return [this](int fd, const std::optional<netip::AddrPort>& destination) { return Prepare(fd, destination); };
}

base::Task<base::Result<packet::Conn>> HostDialer::Dial(base::Context ctx, std::string network, std::string address) {
  static const char* const kNetworks[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  if (std::find(std::begin(kNetworks), std::end(kNetworks), network) == std::end(kNetworks)) {
    co_return base::Fail(fmt::format("host dialer: unsupported network \"{}\"", network));
  }
  auto dst = netip::AddrPort::Parse(address);
  if (!dst) co_return base::Fail(fmt::format("host dialer: \"{}\" is not an IP address and port", address));
  // In "tcp4" the fourth character is the family; "tcp" and "udp" give 0 and accept either one.
  char family = network.size() == 4 ? network[3] : 0;
  if ((family == '4' && !dst->addr().Is4()) || (family == '6' && !dst->addr().Is6())) {
    co_return base::Fail(fmt::format("host dialer: dial {} {}: address of another family", network, address));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<netip::AddrPort> to = *dst;
  http::SocketHook hook = [this, to](int fd) { return Prepare(fd, to); };
  if (network.starts_with("udp")) {
    auto d = co_await base::WithContext(ctx, packet::DialUdp(ex, address, hook));
    if (!d) co_return base::Fail(d.error());
    co_return packet::Conn::Datagram(std::move(*d));
  }
  auto s = co_await base::WithContext(ctx, http::DialTcp(ex, address, hook));
  if (!s) co_return base::Fail(s.error());
  co_return packet::Conn::Stream(std::move(*s));
}

packet::ConnDialFunc HostDialer::AsConnDial() {
  return [this](base::Context ctx, std::string network, std::string address) {
    return Dial(std::move(ctx), std::move(network), std::move(address));
  };
}

http::DialFunc HostDialer::AsHttpDial() {
  return [this](base::Context ctx, std::string network,
                std::string address) -> http::Task<base::Result<http::ByteStreamPtr>> {
    // UDP is refused before dialling, because TakeStream below needs a stream connection.
    if (!network.starts_with("tcp")) co_return base::Fail(fmt::format("host dialer: unsupported network \"{}\"", network));
    auto c = co_await Dial(std::move(ctx), std::move(network), std::move(address));
    if (!c) co_return base::Fail(c.error());
    co_return c->TakeStream();
  };
}

}  // namespace kestramar::mesh
