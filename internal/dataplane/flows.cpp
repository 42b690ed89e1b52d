// Connection handling: the stack's flow classifiers and their handlers,
// the exit target, jump resolution, named dials, the intercept table and
// the bounds on proxied flows.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/jump.h"
#include "platform/base/asio_context.h"
#include "platform/dns/lookup.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/runtime.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::dataplane {

namespace asio = boost::asio;
using Kind = flowPlan::Kind;

namespace {

// Host sockets held by proxied flows, across the engines of the process:
// they share its open-file limit.
std::atomic<std::size_t> gHostSockets{0};

// Half of the soft limit, so that the other half stays for descriptors that aren't host legs: a
// limit of 1024 gives 512. A failed query or an unlimited setting falls back to 1048576 (1 << 20).
std::size_t HalfTheFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(r.rlim_cur / 2);
}

// Wraps a connection given to an interceptor so that the flow can tell when its owner is done with
// it. Reads, writes and waits go straight to the inner stream; only Close and destruction also
// signal `r_`.
class heldConn final : public http::ByteStream {
 public:
  heldConn(http::ByteStreamPtr conn, std::shared_ptr<heldRelease> r) : conn_(std::move(conn)), r_(std::move(r)) {}
  ~heldConn() override {
    // The inner stream is reset by hand because members are destroyed only after this body has
    // run; without it the waiting flow could be released while the connection still exists.
    conn_.reset();
    r_->release();
  }
  executor_type get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { conn_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { conn_->AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { conn_->AsyncWaitRead(std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { conn_->AsyncShutdownWrite(std::move(h)); }
  void KeepBuffers(bool keep) override { conn_->KeepBuffers(keep); }
  void Close() override {
    // Close comes before the release, so the flow is told only once the stream has been closed.
    // The destructor releases again later, which does nothing since `heldRelease::once` is already
    // set.
    conn_->Close();
    r_->release();
  }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }

 private:
  http::ByteStreamPtr conn_;
  std::shared_ptr<heldRelease> r_;
};

bool OwnAddress(const state& s, const netip::Addr& a) {
  for (const auto& p : s.addrs)
    if (p.addr() == a) return true;
  return false;
}

bool InJumpRoute(const state& s, const netip::Addr& a) {
  if (!s.jump) return false;
  for (const auto& r : s.jump->routes)
    if (r.cidr.Contains(a)) return true;
  return false;
}

// Dereferences `s.exit` unchecked, so the caller must have made sure that an exit is set; planUDP
// returns earlier when there is none.
bool InExitBlocks(const state& s, const netip::Addr& a) {
  for (const auto& b : s.exit->blocks)
    if (b.Contains(a)) return true;
  return false;
}

netip::AddrPort Loopback(const netip::AddrPort& dst) {
  const bool v4 = dst.addr().Unmap().Is4();
  return netip::AddrPort(v4 ? netip::Addr::V4(127, 0, 0, 1) : netip::Addr::Parse("::1").value(), dst.port());
}

}  // namespace

// --- bounds ---

flowSlot& flowSlot::operator=(flowSlot&& o) noexcept {
  // Self-assignment must be a no-op, or the slot would give its place back and go on as if it
  // still held it.
  if (this != &o) {
    // A place already held is returned before the new one is taken over, otherwise its counts
    // would never go down again.
    if (limits_) limits_->give(src_, host_);
    // The move leaves `o.limits_` null, and a null pointer is what marks a slot as holding
    // nothing. That is why the destructor of the moved-from slot doesn't give the same place back
    // twice.
    limits_ = std::move(o.limits_);
    src_ = o.src_;
    host_ = o.host_;
  }
  return *this;
}

flowSlot::~flowSlot() {
  if (limits_) limits_->give(src_, host_);
}

flowLimits::flowLimits(flowBounds b) : bounds_(b) {
  // Read once, when the first flowLimits of the process is built; a later change of the file limit
  // has no effect on it.
  static const std::size_t kHalf = HalfTheFileLimit();
  if (bounds_.hostSockets == 0) const_cast<flowBounds&>(bounds_).hostSockets = kHalf;
}

// Checks the bounds from the narrowest scope of lock outwards: the engine's total, the source's
// share, then the process-wide host sockets. Nothing stays counted unless all of them pass, and
// the returned slot is the one thing that undoes the counting.
std::optional<flowSlot> flowLimits::take(const netip::Addr& src, bool host) {
  std::lock_guard lock(mu_);
  if (open_ >= bounds_.perEngine) return std::nullopt;
  // operator[] creates an entry of 0 for a new source. The refusals below erase it again, so that
  // refused sources don't make the map grow.
  auto& n = bySource_[src];
  if (n >= bounds_.perSource) {
    if (n == 0) bySource_.erase(src);
    return std::nullopt;
  }
  // Adds first and checks the old value, because `mu_` guards one engine only and two engines
  // could otherwise both take the last place. With a bound of 512, an old value of 511 is admitted
  // as the 512th and an old value of 512 is undone and refused. Flows without a host socket skip
  // the counter.
  if (host && gHostSockets.fetch_add(1) >= bounds_.hostSockets) {
    gHostSockets.fetch_sub(1);
    if (n == 0) bySource_.erase(src);
    return std::nullopt;
  }
  ++n;
  ++open_;
  // The slot shares ownership of the limits, so they outlive the engine's own pointer for as long
  // as a flow is open. This needs the object to be owned by a shared_ptr, as installFlowHandlers
  // makes it.
  return flowSlot(shared_from_this(), src, host);
}

// The counterpart of take, called by flowSlot with the same `src` and `host` it was created with;
// different values would leave the counters skewed.
void flowLimits::give(const netip::Addr& src, bool host) {
  std::lock_guard lock(mu_);
  --open_;
  // A source is dropped from the map when its last flow ends, so the map holds just the sources
  // with open flows.
  if (auto it = bySource_.find(src); it != bySource_.end() && --it->second == 0) bySource_.erase(it);
  if (host) gHostSockets.fetch_sub(1);
}

std::size_t flowLimits::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t flowLimits::hostSocketsOpen() { return gHostSockets.load(); }

std::optional<flowSlot> engine::takeSlot(const netip::AddrPort& src, const netip::AddrPort& dst, bool hostSocket) {
  // take has released its mutex by the time it returns, so the call to open() in the log line
  // below can lock it again.
  if (auto slot = limits_->take(src.addr(), hostSocket)) return slot;
  mesh::Bump(eng->Metrics().proxy_refused);
  const auto now = clock->Now().time_since_epoch();
  // The metric above counts each refusal, while the log line passes through a limiter, so a burst
  // of refused flows doesn't flood the log.
  if (boundLog_.Allow(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()))
    logf("proxy: {} flows open, refusing {} -> {}", limits_->open(), src.ToString(), dst.ToString());
  return std::nullopt;
}

// --- small parts ---

http::ByteStreamPtr holdConn(http::ByteStreamPtr conn, std::shared_ptr<heldRelease> release) {
  return http::ByteStreamPtr(new heldConn(std::move(conn), std::move(release)));
}

bool martian(const netip::Addr& raw) {
  const netip::Addr a = raw.Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) return true;
  return a.Is4() && a.As16()[12] == 0;
}

base::Status keepAlive(int fd) {
  // A silent peer is given up after about 240 seconds: 120 idle, then 4 probes at intervals of 30.
  const int on = 1, idle = 120, interval = 30, count = 4;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
    return base::Fail(fmt::format("keep-alive: {}", std::strerror(errno)));
  return base::Ok();
}

base::Task<base::Result<packet::Conn>> hostDial(asio::any_io_executor ex, base::Context ctx, std::string network,
                                                netip::AddrPort dst) {
  const bool v4 = dst.addr().Is4();
  // A trailing 4 or 6 in the network name pins the family: "tcp4" with an IPv6 destination fails
  // here, before a socket is opened. Plain "tcp" and "udp" take either.
  if ((network.ends_with('4') && !v4) || (network.ends_with('6') && v4))
    co_return base::Fail(fmt::format("dial {} {}: address of another family", network, dst.ToString()));
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    const std::string addr = dst.ToString();
    // keepAlive is handed to the dial to be applied to the socket, so host legs over TCP get
    // probes and a vanished upstream doesn't hold a flow forever.
    auto s = co_await base::WithContext(ctx, http::DialTcp(ex, addr, keepAlive));
    if (!s) co_return base::Fail(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    const std::string addr = dst.ToString();
    auto d = co_await packet::DialUdp(ex, addr);
    if (!d) co_return base::Fail(d.error());
    co_return packet::Conn::Datagram(std::move(*d));
  }
  co_return base::Fail(fmt::format("unsupported network \"{}\"", network));
}

// Logs at most once a minute for each virtual prefix, whatever the number of destinations inside
// it. The classifiers are const and only report the prefix in the plan; the handlers call this.
void engine::noteUnmapped(const netip::Prefix& virt, const netip::AddrPort& dst) {
  const base::TimePoint now = clock->Now();
  {
    std::lock_guard lock(unmappedMu_);
    auto [it, fresh] = unmappedLogged_.try_emplace(virt, now);
    if (!fresh) {
      // Returns without touching the stored time. Refreshing it here would keep a steadily retried
      // prefix silent for good.
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  logf("jump: {}: translation maps to no address", dst.ToString());
}

// --- classifiers ---

flowPlan engine::planTCP(const netip::AddrPort& src, const netip::AddrPort& dst) const {
  const netip::Addr d = dst.addr();
  const auto s = current();
  if (d == kIdPServiceV4 || d == kIdPServiceV6) {
    // An empty plan is a refusal, since `kind` defaults to kRefuse. The service addresses
    // therefore end here and never fall through to the exit, and only connections from this node's
    // own addresses reach the tunnel.
    if (opts.Netstack || !opts.Tunnel || !OwnAddress(*s, src.addr())) return {};
    return {.kind = Kind::kService};
  }
  // Loaded once, so the pairs and the handler come from the same table even if SetIntercept
  // replaces it meanwhile. The plan copies the handler, so a flow already classified keeps the one
  // it matched.
  const auto ic = icpt_.load();
  if (ic->handler) {
    for (const auto& p : ic->pairs)
      if (p == dst) return {.kind = Kind::kIntercept, .interceptor = ic->handler};
  }
  return planUDP(src, dst);
}

// The first matching rule wins, and the order matters: own addresses, translations, named targets,
// jump routes, then the exit. A translated address may also lie inside a jump route or an exit
// block, and must be rewritten before those are considered.
flowPlan engine::planUDP(const netip::AddrPort& src, const netip::AddrPort& dst) const {
  const netip::Addr d = dst.addr();
  const auto s = current();
  if (opts.Pipe) return {};
  if (OwnAddress(*s, d)) {
    // With the loopback proxy off, an own address is refused here instead of going on to the jump
    // and exit rules.
    if (opts.NoLoopbackProxy) return {};
    return {.kind = Kind::kLoopback, .target = Loopback(dst)};
  }
  const struct jump* j = s->jump ? &*s->jump : nullptr;
  if (const translation t = translate(j, src.addr(), d); t.found) {
    // The address is covered by a translation that yields no address for it. Refusing keeps it
    // from being tried as an ordinary jump or exit destination, and the prefix lets the handler
    // log why.
    if (!t.addr) return {.kind = Kind::kRefuse, .unmapped = t.virt};
    return {.kind = Kind::kTranslated, .target = netip::AddrPort(*t.addr, dst.port())};
  }
  if (const auto* n = named(j, src.addr(), d)) return {.kind = Kind::kNamed, .named = *n};
  if (InJumpRoute(*s, d)) return {.kind = Kind::kStack};
  // Without an exit, whatever matched none of the rules above is refused.
  if (!s->exit) return {};
  // Past this point the flow leaves through the exit: never to this
  // host's own loopback or to an unspecified address.
  if (martian(d)) return {};
  if (InExitBlocks(*s, d)) return {.kind = Kind::kMappedExit};
  // With no forwarding dial configured the stack forwards such flows itself, through the handlers
  // given to SetForwarding in installFlowHandlers. So kForward is planned only when `opts.Forward`
  // is set.
  if (!opts.Forward) return {.kind = Kind::kStack};
  return {.kind = Kind::kForward};
}

ustack::TcpForward engine::tcpHandler(const ustack::TcpFlowId& id) {
  flowPlan plan = planTCP(id.source, id.destination);
  switch (plan.kind) {
    case Kind::kRefuse:
      if (plan.unmapped) noteUnmapped(*plan.unmapped, id.destination);
      return ustack::TcpForward::Refuse();
    case Kind::kStack:
      return ustack::TcpForward::Pass();
    case Kind::kService:
    case Kind::kIntercept:
      // Tunnel and intercepted connections open no host socket of their own here and carry an
      // empty slot, so they neither count against the bounds nor get refused by them.
      return ustack::TcpForward::Handle(tcpFlow(std::move(plan), flowSlot{}));
    default:
      break;
  }
  // A flow counts as holding a host socket unless `opts.Forward` makes its outgoing leg. Mapped
  // exits depend on the option: forwardTCP falls back to a host dial when it is unset.
  const bool host = plan.kind != Kind::kForward && !(plan.kind == Kind::kMappedExit && opts.Forward);
  auto slot = takeSlot(id.source, id.destination, host);
  // Refused before the connection is accepted, so a flow over the bounds costs no further
  // resources.
  if (!slot) return ustack::TcpForward::Refuse();
  return ustack::TcpForward::Handle(tcpFlow(std::move(plan), std::move(*slot)));
}

ustack::UdpForward engine::udpHandler(const ustack::UdpFlowId& id) {
  flowPlan plan = planUDP(id.source, id.destination);
  switch (plan.kind) {
    case Kind::kRefuse:
      if (plan.unmapped) noteUnmapped(*plan.unmapped, id.destination);
      return ustack::UdpForward::Refuse();
    case Kind::kStack:
      return ustack::UdpForward::Pass();
    default:
      break;
  }
  // The same rule as in tcpHandler; the two must stay in step, or the process-wide socket count
  // would mean different things for TCP and UDP.
  const bool host = plan.kind != Kind::kForward && !(plan.kind == Kind::kMappedExit && opts.Forward);
  auto slot = takeSlot(id.source, id.destination, host);
  if (!slot) return ustack::UdpForward::Refuse();
  return ustack::UdpForward::Handle(udpFlow(std::move(plan), id.destination, std::move(*slot)));
}

// --- handlers ---

ustack::TcpForward::Handler engine::tcpFlow(flowPlan plan, flowSlot slot) {
  // `run` lives in the handler's closure, and its coroutine reads the plan and slot through that
  // closure, so the handler must stay alive until the task has finished.
  return [run = tcpRun(std::move(plan), std::move(slot))](std::unique_ptr<ustack::TcpConn> c, netip::AddrPort src,
                                                          netip::AddrPort dst) mutable -> base::Task<void> {
    // Ownership passes from the unique_ptr to the stream pointer in one step; from here the stream
    // pointer alone closes and frees the connection.
    http::ByteStreamPtr conn(c.release());
    co_await run(std::move(conn), src, dst);
  };
}

tcpRunner engine::tcpRun(flowPlan plan, flowSlot slot) {
  // The slot is captured so that the place stays taken for as long as this runner exists;
  // destroying the runner gives it back, also when it was never called.
  return [this, plan = std::move(plan), slot = std::move(slot)](http::ByteStreamPtr conn, netip::AddrPort src,
                                                                netip::AddrPort dst) mutable -> base::Task<void> {
    const proxyEnv env{clock, flowLife_, pool_};
    switch (plan.kind) {
      case Kind::kService: {
        co_await opts.Tunnel(std::move(conn), src, dst);
        break;
      }
      case Kind::kIntercept: {
        // The wakeup is bound to the executor of this flow's coroutine, which is the one that
        // waits on it below.
        auto release = std::make_shared<heldRelease>(co_await asio::this_coro::executor);
        auto held = holdConn(std::move(conn), release);
        co_await plan.interceptor(std::move(held), src, dst);
        // The interceptor may have handed the connection on: the flow
        // lasts until its owner closes it.
        IgnoreFailure(co_await release->done.Wait(flowLife_), "the engine is closing");
        break;
      }
      case Kind::kLoopback:
      case Kind::kTranslated:
        co_await proxyTCP(std::move(conn), plan.target);
        break;
      case Kind::kNamed: {
        // Holds the state as it was when the flow started, and a copy of the translation, so an
        // Apply during the lookup can't change or free what the dial is using. The name is
        // resolved inside the dial and thus shares its context.
        streamDial dial = [this, s = current(), t = *plan.named,
                           dst](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
          auto to = co_await namedTarget(ctx, s, t, dst);
          if (!to) co_return base::Fail(to.error());
          auto d = hostTCP(*to);
          auto c = co_await d(ctx);
          co_return c;
        };
        co_await proxyTCPVia(env, std::move(conn), std::move(dial));
        break;
      }
      case Kind::kMappedExit: {
        auto to = co_await exitTarget(dst);
        if (!to) {
          conn->Close();
          break;
        }
        co_await forwardTCP(std::move(conn), *to);
        break;
      }
      case Kind::kForward:
        co_await forwardTCP(std::move(conn), dst);
        break;
      // tcpHandler answers kRefuse and kStack itself; a plan of another kind than those above just
      // has its connection closed.
      default:
        conn->Close();
    }
    (void)slot;
  };
}

ustack::UdpForward::Handler engine::udpFlow(flowPlan plan, netip::AddrPort dst, flowSlot slot) {
  return [run = udpRun(std::move(plan), dst, std::move(slot))](
             std::unique_ptr<ustack::UdpConn> c) mutable -> base::Task<void> {
    packet::DatagramConnPtr conn(c.release());
    co_await run(std::move(conn));
  };
}

// The UDP counterpart of tcpRun. The destination is captured at classification, since the handler
// gets only the connection.
udpRunner engine::udpRun(flowPlan plan, netip::AddrPort dst, flowSlot slot) {
  return [this, plan = std::move(plan), dst, slot = std::move(slot)](
             packet::DatagramConnPtr conn) mutable -> base::Task<void> {
    const proxyEnv env{clock, flowLife_, pool_};
    switch (plan.kind) {
      case Kind::kLoopback:
      case Kind::kTranslated:
        co_await proxyUDP(std::move(conn), plan.target);
        break;
      case Kind::kNamed: {
        datagramDial dial = [this, s = current(), t = *plan.named,
                             dst](base::Context ctx) -> base::Task<base::Result<packet::DatagramConnPtr>> {
          auto to = co_await namedTarget(ctx, s, t, dst);
          if (!to) co_return base::Fail(to.error());
          auto ex = co_await asio::this_coro::executor;
          const std::string addr = to->ToString();
          auto c = co_await base::WithContext(ctx, packet::DialUdp(ex, addr));
          co_return c;
        };
        co_await proxyUDPVia(env, std::move(conn), std::move(dial));
        break;
      }
      case Kind::kMappedExit: {
        auto to = co_await exitTarget(dst);
        if (!to) {
          conn->Close();
          break;
        }
        co_await forwardUDP(std::move(conn), *to);
        break;
      }
      case Kind::kForward:
        co_await forwardUDP(std::move(conn), dst);
        break;
      default:
        conn->Close();
    }
    (void)slot;
  };
}

// --- dials ---

streamDial engine::hostTCP(netip::AddrPort dst) {
  return [this, dst](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
    // Each upstream connection gets a strand of its own on the engine's runtime, so its handlers
    // don't run concurrently with one another.
    auto ex = asio::make_strand(runtime->io());
    std::string network = "tcp";
    auto c = co_await hostDial(ex, std::move(ctx), std::move(network), dst);
    if (!c) co_return base::Fail(c.error());
    co_return c->TakeStream();
  };
}

datagramDial engine::hostUDP(netip::AddrPort dst) {
  // A connected socket without a local address; the relay's executor.
  return [dst](base::Context) -> base::Task<base::Result<packet::DatagramConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = dst.ToString();
    auto c = co_await packet::DialUdp(ex, addr);
    co_return c;
  };
}

base::Task<void> engine::proxyTCP(http::ByteStreamPtr conn, netip::AddrPort dst) {
  const proxyEnv env{clock, flowLife_, pool_};
  streamDial dial = hostTCP(dst);
  co_await proxyTCPVia(env, std::move(conn), std::move(dial));
}

base::Task<void> engine::proxyUDP(packet::DatagramConnPtr conn, netip::AddrPort dst) {
  const proxyEnv env{clock, flowLife_, pool_};
  datagramDial dial = hostUDP(dst);
  co_await proxyUDPVia(env, std::move(conn), std::move(dial));
}

// Uses the configured forwarding dial if there is one and a dial from the host otherwise, with the
// same relay in both cases.
base::Task<void> engine::forwardTCP(http::ByteStreamPtr conn, netip::AddrPort dst) {
  if (!opts.Forward) {
    co_await proxyTCP(std::move(conn), dst);
    co_return;
  }
  const proxyEnv env{clock, flowLife_, pool_};
  // A copy of the callback travels with the dial, which therefore doesn't reach back into `opts`.
  auto fwd = opts.Forward;
  streamDial dial = [fwd, dst](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
    const std::string addr = dst.ToString();
    auto c = co_await fwd(ctx, "tcp", addr);
    if (!c) co_return base::Fail(c.error());
    auto s = c->TakeStream();
    // The callback returns a general Conn that may hold a datagram connection instead; an empty
    // stream is turned into a dial failure here rather than passed to the relay.
    if (!s) co_return base::Fail("the forwarding dial gave no stream");
    co_return s;
  };
  co_await proxyTCPVia(env, std::move(conn), std::move(dial));
}

base::Task<void> engine::forwardUDP(packet::DatagramConnPtr conn, netip::AddrPort dst) {
  if (!opts.Forward) {
    co_await proxyUDP(std::move(conn), dst);
    co_return;
  }
  const proxyEnv env{clock, flowLife_, pool_};
  auto fwd = opts.Forward;
  datagramDial dial = [fwd, dst](base::Context ctx) -> base::Task<base::Result<packet::DatagramConnPtr>> {
    const std::string addr = dst.ToString();
    auto c = co_await fwd(ctx, "udp", addr);
    if (!c) co_return base::Fail(c.error());
    auto d = c->TakeDatagram();
    if (!d) co_return base::Fail("the forwarding dial gave no datagram connection");
    co_return d;
  };
  co_await proxyUDPVia(env, std::move(conn), std::move(dial));
}

base::Task<std::optional<netip::AddrPort>> engine::exitTarget(netip::AddrPort dst) {
  if (!opts.ExitResolve) co_return std::nullopt;
  // Derived from `flowLife_`, so closing the engine ends a pending lookup as well as the deadline
  // does.
  base::Context ctx = flowLife_.WithTimeout(kDialTimeout, *clock);
  auto r = co_await base::WithContext(ctx, opts.ExitResolve(ctx, dst.addr()));
  // Must be read before Cancel, which sets an error itself and would make each answer look late.
  const bool late = ctx.Err().has_value();  // an answer past the deadline counts as none
  ctx.Cancel();
  if (late) co_return std::nullopt;
  // An answer naming this host's own loopback counts as none.
  if (!r || !r->IsValid() || martian(*r)) co_return std::nullopt;
  co_return netip::AddrPort(r->Unmap(), dst.port());
}

base::Task<base::Result<std::vector<netip::Addr>>> engine::lookupHost(base::Context ctx, std::string name) {
  // A lookup hook replaces the system resolver entirely; its failure is returned and not retried
  // through DNS.
  if (hooks.lookup) {
    auto r = co_await hooks.lookup(std::move(ctx), std::move(name));
    co_return r;
  }
  dns::LookupOptions o{.resolv_conf = hooks.resolvConf, .clock = clock};
  auto r = co_await dns::LookupIP(std::move(ctx), std::move(name), std::move(o));
  co_return r;
}

// Takes the state by shared_ptr and the translation by value because the coroutine suspends during
// the lookup: `service` refers into the state, which has to stay alive until resolveJump returns.
base::Task<base::Result<netip::AddrPort>> engine::namedTarget(base::Context ctx, std::shared_ptr<const state> s,
                                                              controlproto::Translation t, netip::AddrPort dst) {
  // Stands in when the state has no jump, so resolveJump can be given a reference in either case.
  // It lives in the coroutine frame for the whole call.
  const struct jump none;
  const struct jump& service = s->jump ? *s->jump : none;
  auto to = co_await resolveJump(ctx, service, dst.port(), t);
  if (!to) logf("jump: {}: {}", dst.ToString(), to.error().message());
  co_return to;
}

// Turns a translation's host into one address and keeps the port of the original destination.
// Containers have their own resolver; other names go through `JumpResolve` if set, or lookupHost,
// and pick then chooses among the answers with the jump's routes.
base::Task<base::Result<netip::AddrPort>> engine::resolveJump(base::Context ctx, const struct jump& j,
                                                              std::uint16_t port,
                                                              const controlproto::Translation& t) {
  if (t.container) {
    if (!opts.ContainerResolve) co_return base::Fail("containers are not enabled on this gateway");
    auto a = co_await opts.ContainerResolve(ctx, t.host, t.network);
    if (!a) co_return base::Fail(a.error());
    co_return netip::AddrPort(*a, port);
  }
  std::vector<netip::Addr> addrs;
  if (opts.JumpResolve) {
    auto r = co_await opts.JumpResolve(ctx, t.host);
    if (!r) co_return base::Fail(r.error());
    addrs = std::move(*r);
  } else {
    auto r = co_await lookupHost(ctx, t.host);
    if (!r) co_return base::Fail(r.error());
    addrs = std::move(*r);
  }
  auto a = pick(&j, addrs);
  if (!a) co_return base::Fail("the name resolves to no address inside the gateway's routes");
  co_return netip::AddrPort(*a, port);
}

base::Task<base::Result<packet::Conn>> engine::DialNamed(base::Context ctx, netip::AddrPort dst) {
  const auto s = current();
  // Points into the state held by `s`, which keeps it valid across the awaits below.
  const controlproto::Translation* found = nullptr;
  if (s->jump) {
    // The first translation with a host name whose virtual prefix contains the address wins, so
    // overlapping entries depend on their order in `trans`.
    for (const auto& t : s->jump->trans)
      if (!t.host.empty() && t.virtual_.Contains(dst.addr())) {
        found = &t;
        break;
      }
  }
  if (!found) co_return base::Fail("the name resolves to no address inside the gateway's routes");
  auto to = co_await resolveJump(ctx, *s->jump, dst.port(), *found);
  if (!to) co_return base::Fail(to.error());
  auto dial = hostTCP(*to);
  auto c = co_await dial(ctx);
  if (!c) co_return base::Fail(c.error());
  co_return packet::Conn::Stream(std::move(*c));
}

void engine::installFlowHandlers() {
  // Must exist before the handlers are installed, as takeSlot dereferences it for the first flow
  // that arrives.
  limits_ = std::make_shared<flowLimits>(hooks.bounds);
  eng->SetFlowHandlers([this](const ustack::TcpFlowId& id) { return tcpHandler(id); },
                       [this](const ustack::UdpFlowId& id) { return udpHandler(id); });
  // What the stack forwards itself goes to the host, within the same bounds.
  eng->SetForwarding(
      [this](const ustack::TcpFlowId& id) -> ustack::TcpForward::Handler {
        // These flows are dialled from the host, so each counts as a host socket. The slot is
        // taken before the handler is returned, and a null handler tells the stack that there was
        // no place.
        auto slot = takeSlot(id.source, id.destination, true);
        if (!slot) return nullptr;
        return [this, slot = std::move(*slot)](std::unique_ptr<ustack::TcpConn> c, netip::AddrPort,
                                               netip::AddrPort dst) mutable -> base::Task<void> {
          http::ByteStreamPtr conn(c.release());
          co_await proxyTCP(std::move(conn), dst);
          (void)slot;
        };
      },
      [this](const ustack::UdpFlowId& id) -> ustack::UdpForward::Handler {
        auto slot = takeSlot(id.source, id.destination, true);
        if (!slot) return nullptr;
        const netip::AddrPort dst = id.destination;
        return [this, dst, slot = std::move(*slot)](std::unique_ptr<ustack::UdpConn> c) mutable -> base::Task<void> {
          packet::DatagramConnPtr conn(c.release());
          co_await proxyUDP(std::move(conn), dst);
          (void)slot;
        };
      });
}

void engine::SetIntercept(std::vector<netip::AddrPort> pairs, InterceptHandler handler) {
  if (pairs.empty() || !handler) {
    // Clearing stores an empty table rather than a null pointer, because planTCP dereferences the
    // loaded table without a check.
    icpt_.store(std::make_shared<const intercepts>());
    return;
  }
  // The table is replaced as a whole and never edited in place, so a classifier running at the
  // same time sees either the old one or the new one.
  icpt_.store(std::make_shared<const intercepts>(intercepts{std::move(pairs), std::move(handler)}));
}

}  // namespace kestramar::dataplane
