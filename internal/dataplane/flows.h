#pragma once
// What the engine does with a new flow of its userspace stack, and the
// bounds on the flows it proxies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/wakeup.h"
#include "platform/http/stream_ptr.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::dataplane {

// The system resolver's answer for a name: both address families.
using hostLookup =
    std::function<base::Task<base::Result<std::vector<netip::Addr>>>(base::Context ctx, std::string name)>;

using tcpRunner =
    std::move_only_function<base::Task<void>(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst)>;
using udpRunner = std::move_only_function<base::Task<void>(packet::DatagramConnPtr conn)>;

// A classifier's decision for one flow.
struct flowPlan {
  enum class Kind {
    kRefuse,      // reset (TCP) or dropped (UDP)
    kStack,       // the stack's own forwarding
    kService,     // the identity-provider tunnel
    kIntercept,   // the intercept table's handler
    kLoopback,    // the host's loopback, same port
    kTranslated,  // a translated address, same port
    kNamed,       // a named jump target, resolved per flow
    kMappedExit,  // the exit's real address behind a mapped one
    kForward,     // `Forward`, or the host
  };
  Kind kind = Kind::kRefuse;
  netip::AddrPort target;  // loopback and translated
  std::optional<controlproto::Translation> named;
  // A refusal for a translation that maps to no address: its virtual prefix.
  std::optional<netip::Prefix> unmapped;
  // The intercept table's handler when the flow was classified.
  std::function<base::Task<void>(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst)> interceptor;
};

// Bounds on proxied flows (and those left to the stack).
struct flowBounds {
  std::size_t perEngine = 4096;
  std::size_t perSource = 512;
  // Host sockets of proxied flows in the whole process; 0: half the
  // open-file limit.
  std::size_t hostSockets = 0;
};

class flowLimits;

// A proxied flow's place within the bounds, given back when it ends.
class flowSlot {
 public:
  flowSlot() = default;
  flowSlot(std::shared_ptr<flowLimits> l, netip::Addr src, bool host)
      : limits_(std::move(l)), src_(src), host_(host) {}
  flowSlot(flowSlot&& o) noexcept { *this = std::move(o); }
  flowSlot& operator=(flowSlot&& o) noexcept;
  ~flowSlot();

 private:
  std::shared_ptr<flowLimits> limits_;
  netip::Addr src_;
  bool host_ = false;
};

class flowLimits : public std::enable_shared_from_this<flowLimits> {
 public:
  explicit flowLimits(flowBounds b);
  // A place for a flow from `src` (holding a host socket when `host`), or
  // none when one of the bounds is reached.
  std::optional<flowSlot> take(const netip::Addr& src, bool host);
  std::size_t open() const;
  // Host sockets of proxied flows in the process.
  static std::size_t hostSocketsOpen();

 private:
  friend class flowSlot;
  void give(const netip::Addr& src, bool host);

  const flowBounds bounds_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::unordered_map<netip::Addr, std::size_t> bySource_;
};

// What releases the wait of a flow whose connection went to an
// interceptor: the first Close of the held connection (`heldConn`, which
// passes everything else through), or its end without one.
struct heldRelease {
  explicit heldRelease(boost::asio::any_io_executor ex) : done(ex) {}
  std::atomic<bool> once{false};
  base::Wakeup done;
  void release() {
    if (!once.exchange(true)) done.Notify();
  }
};
http::ByteStreamPtr holdConn(http::ByteStreamPtr conn, std::shared_ptr<heldRelease> release);

// 127.0.0.0/8, ::1, 0.0.0.0/8 and ::, also IPv4-mapped: destinations an
// exit never reaches on behalf of a peer.
bool martian(const netip::Addr& a);

// A plain dial from the host: "tcp", "tcp4", "tcp6" (bounded by `ctx`),
// "udp", "udp4" or "udp6" (connected, no local address); the connection
// works on `ex`.
base::Task<base::Result<packet::Conn>> hostDial(boost::asio::any_io_executor ex, base::Context ctx,
                                                std::string network, netip::AddrPort dst);

// Sets the keep-alive of host legs: 120 s idle, then 4 probes 30 s apart.
base::Status keepAlive(int fd);

}  // namespace kestramar::dataplane
