// TCP: the connection and listener tables, ports, initial sequence
// numbers, listeners and the public classes' glue.

#include <boost/asio/post.hpp>
#include <algorithm>

#include "platform/base/asio_context.h"
#include "platform/http/listener.h"
#include "platform/ustack/core.h"
#include "platform/ustack/tcp_conn.h"

namespace kestramar::ustack {

namespace asio = boost::asio;

std::string_view TcpStateText(TcpStateName s) {
  switch (s) {
    case TcpStateName::kClosed: return "CLOSED";
    case TcpStateName::kListen: return "LISTEN";
    case TcpStateName::kSynSent: return "SYN_SENT";
    case TcpStateName::kSynReceived: return "SYN_RECEIVED";
    case TcpStateName::kEstablished: return "ESTABLISHED";
    case TcpStateName::kFinWait1: return "FIN_WAIT_1";
    case TcpStateName::kFinWait2: return "FIN_WAIT_2";
    case TcpStateName::kCloseWait: return "CLOSE_WAIT";
    case TcpStateName::kClosing: return "CLOSING";
    case TcpStateName::kLastAck: return "LAST_ACK";
    case TcpStateName::kTimeWait: return "TIME_WAIT";
  }
  return "?";
}

namespace internal {

namespace {

std::uint32_t PortKey(bool v6, std::uint16_t port) { return (v6 ? 1u << 16 : 0u) | port; }
netip::Addr AnyAddr(bool v6) { return v6 ? netip::Addr::V6({}) : netip::Addr::V4(0, 0, 0, 0); }
netip::Addr Normal(const netip::Addr& a) { return a.IsValid() && !a.IsUnspecified() ? a : netip::Addr(); }

std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of `n` bytes under `key`: the keyed function of RFC 6528.
std::uint64_t SipHash(const std::array<std::uint64_t, 2>& key, const std::uint8_t* p, std::size_t n) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = m << 8 | p[i + b];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::uint32_t StackCore::TcpIsn(const netip::AddrPort& local, const netip::AddrPort& remote) {
  std::array<std::uint8_t, 36> b{};
  const auto l = local.addr().As16(), r = remote.addr().As16();
  std::copy(l.begin(), l.end(), b.begin());
  std::copy(r.begin(), r.end(), b.begin() + 16);
  b[32] = static_cast<std::uint8_t>(local.port() >> 8);
  b[33] = static_cast<std::uint8_t>(local.port());
  b[34] = static_cast<std::uint8_t>(remote.port() >> 8);
  b[35] = static_cast<std::uint8_t>(remote.port());
  // A counter ticking every 4 microseconds plus the keyed hash.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(micros / 4) + static_cast<std::uint32_t>(SipHash(isn_key_, b.data(), b.size()));
}

std::uint32_t StackCore::TcpNowTs() const {
  return static_cast<std::uint32_t>(base::UnixMillis(clock_.Now())) + static_cast<std::uint32_t>(isn_key_[1]);
}

bool StackCore::TcpPortFree(bool v6, std::uint16_t port) const { return !tcp_ports_.contains(PortKey(v6, port)); }

base::Status StackCore::TcpBind(TcpEndpoint& ep, NicId nic, netip::Addr address, std::uint16_t port) {
  address = Normal(address);
  if (address.IsValid() && address.Is6() != ep.v6) return base::Fail("address family mismatch");
  std::lock_guard lock(mu_);
  if (closed_ || ep.app_closed) return base::Fail(kConnClosed);
  if (ep.port_held || ep.state != TcpState::kClosed) return base::Fail("already bound");
  if (nic != 0 && !FindNic(nic)) return base::Fail("unknown NIC");
  if (address.IsValid() && !IsOwn(address) && !options_.spoofing) return base::Fail("address not available");
  if (port == 0) {
    port = PickEphemeralPort([&](std::uint16_t p) { return TcpPortFree(ep.v6, p); });
    if (port == 0) return base::Fail("no free port");
  } else if (!TcpPortFree(ep.v6, port)) {
    return base::Fail("address already in use");
  }
  ep.nic = nic;
  ep.local_addr = address;
  ep.local_port = port;
  ep.port_held = true;
  ++tcp_ports_[PortKey(ep.v6, port)];
  return base::Ok();
}

void StackCore::TcpReleasePort(TcpEndpoint& ep) {
  if (!ep.port_held) return;
  ep.port_held = false;
  auto it = tcp_ports_.find(PortKey(ep.v6, ep.local_port));
  if (it != tcp_ports_.end() && --it->second == 0) tcp_ports_.erase(it);
}

void StackCore::TcpRegister(const std::shared_ptr<TcpEndpoint>& ep) {
  tcp_conns_[ConnKey{ep->v6, {ep->local_addr, ep->local_port}, ep->remote}] = ep;
  ep->in_table = true;
}

void StackCore::TcpUnregister(TcpEndpoint& ep) {
  if (ep.in_table) {
    ep.in_table = false;
    auto it = tcp_conns_.find(ConnKey{ep.v6, {ep.local_addr, ep.local_port}, ep.remote});
    if (it != tcp_conns_.end() && it->second.get() == &ep) tcp_conns_.erase(it);
  }
  if (ep.listening) {
    ep.listening = false;
    auto it = tcp_listeners_.find(PortKey(ep.v6, ep.local_port));
    if (it != tcp_listeners_.end()) {
      std::erase(it->second, &ep);
      if (it->second.empty()) tcp_listeners_.erase(it);
    }
  }
  TcpReleasePort(ep);
}

std::shared_ptr<TcpEndpoint> StackCore::TcpFind(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote) {
  if (tcp_conns_.empty()) return nullptr;
  auto it = tcp_conns_.find(ConnKey{v6, local, remote});
  return it != tcp_conns_.end() ? it->second : nullptr;
}

TcpEndpoint* StackCore::TcpFindListener(bool v6, NicId nic, const netip::AddrPort& local) {
  auto it = tcp_listeners_.find(PortKey(v6, local.port()));
  if (it == tcp_listeners_.end()) return nullptr;
  TcpEndpoint* any = nullptr;
  for (TcpEndpoint* ep : it->second) {
    if (ep->nic != 0 && ep->nic != nic) continue;
    if (ep->local_addr == local.addr()) return ep;
    if (!ep->local_addr.IsValid()) any = ep;
  }
  return any;
}

base::Result<std::unique_ptr<TcpConn>> StackCore::NewTcp(bool v6) {
  if (!options_.tcp) return base::Fail("transport protocol not enabled");
  if ((v6 && !options_.ipv6) || (!v6 && !options_.ipv4)) return base::Fail("network protocol not enabled");
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("stack closed");
  return std::unique_ptr<TcpConn>(new TcpConn(shared_from_this(), std::make_shared<TcpEndpoint>(v6)));
}

std::unique_ptr<TcpConn> StackCore::TcpConnOf(std::shared_ptr<TcpEndpoint> ep) {
  return std::unique_ptr<TcpConn>(new TcpConn(shared_from_this(), std::move(ep)));
}

base::Result<std::unique_ptr<TcpListener>> StackCore::ListenTcp(netip::AddrPort local) {
  if (!options_.tcp) return base::Fail("listen tcp " + local.ToString() + ": transport protocol not enabled");
  const bool v6 = local.addr().IsValid() ? local.addr().Is6() : false;
  auto ep = std::make_shared<TcpEndpoint>(v6);
  const netip::Addr addr = Normal(local.addr());
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("listen tcp " + local.ToString() + ": stack closed");
    if (addr.IsValid() && !IsOwn(addr)) return base::Fail("listen tcp " + local.ToString() + ": address not available");
    auto it = tcp_listeners_.find(PortKey(v6, local.port()));
    if (local.port() != 0 && it != tcp_listeners_.end()) {
      for (TcpEndpoint* other : it->second) {
        if (!other->local_addr.IsValid() || !addr.IsValid() || other->local_addr == addr) {
          return base::Fail("listen tcp " + local.ToString() + ": address already in use");
        }
      }
    }
    std::uint16_t port = local.port();
    if (port == 0) {
      port = PickEphemeralPort(
          [&](std::uint16_t p) { return TcpPortFree(v6, p) && !tcp_listeners_.contains(PortKey(v6, p)); });
      if (port == 0) return base::Fail("listen tcp " + local.ToString() + ": no free port");
    }
    ep->local_addr = addr;
    ep->local_port = port;
    ep->state = TcpState::kListen;
    ep->listening = true;
    tcp_listeners_[PortKey(v6, port)].push_back(ep.get());
  }
  return std::unique_ptr<TcpListener>(new TcpListener(shared_from_this(), std::move(ep)));
}

void StackCore::TcpAccept(TcpEndpoint& l, std::function<void(base::Result<http::Conn>)> done) {
  std::lock_guard lock(mu_);
  if (closed_ || !l.listening) {
    asio::post(strand_, [done = std::move(done)] { done(base::Fail(http::kListenerClosed)); });
    return;
  }
  if (!l.accept_queue.empty()) {
    auto ep = std::move(l.accept_queue.front());
    l.accept_queue.pop_front();
    auto conn = TcpConnOf(std::move(ep));
    asio::post(strand_, [done = std::move(done), conn = std::move(conn)]() mutable {
      http::Conn c;
      c.remote_addr = conn->RemoteAddress();
      c.local_addr = conn->LocalAddress();
      c.stream = http::ByteStreamPtr(conn.release());
      done(std::move(c));
    });
    return;
  }
  l.accept_fn = std::move(done);
}

std::unique_ptr<TcpConn> StackCore::TcpTryAccept(TcpEndpoint& l) {
  std::lock_guard lock(mu_);
  if (l.accept_queue.empty()) return nullptr;
  auto ep = std::move(l.accept_queue.front());
  l.accept_queue.pop_front();
  return TcpConnOf(std::move(ep));
}

void StackCore::TcpCloseListener(TcpEndpoint& l) {
  Outbox out;
  std::deque<std::shared_ptr<TcpEndpoint>> queued;
  {
    std::lock_guard lock(mu_);
    if (!l.listening && l.state == TcpState::kClosed) return;
    TcpUnregister(l);
    l.state = TcpState::kClosed;
    queued = std::move(l.accept_queue);
    l.accept_queue.clear();
    if (l.accept_fn) {
      asio::post(strand_, [done = std::move(l.accept_fn)] { done(base::Fail(http::kListenerClosed)); });
      l.accept_fn = nullptr;
    }
    // Connections nobody accepted are reset; those still in the handshake
    // are forgotten with their listener.
    for (auto& ep : queued) {
      if (ep->state != TcpState::kClosed) TcpSend(*ep, packet::TcpView::kRst | packet::TcpView::kAck, ep->snd_max, 0, out);
      ep->app_closed = true;
      TcpDrop(*ep, std::nullopt);
    }
    std::vector<std::shared_ptr<TcpEndpoint>> children;
    for (auto& [key, ep] : tcp_conns_) {
      if (ep->parent == &l) children.push_back(ep);
    }
    for (auto& ep : children) {
      ep->parent = nullptr;
      ep->app_closed = true;
      TcpSend(*ep, packet::TcpView::kRst | packet::TcpView::kAck, ep->snd_max, 0, out);
      TcpDrop(*ep, std::nullopt);
    }
  }
  Flush(out);
}

void StackCore::SetTcpForwarder(TcpForwarder fn) {
  auto shared = fn ? std::make_shared<const TcpForwarder>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  tcp_forwarder_ = std::move(shared);
}

void StackCore::SetCongestionControl(CongestionControl cc) {
  std::lock_guard lock(mu_);
  tcp_cc_ = cc;
}

netip::AddrPort StackCore::TcpLocalOf(const TcpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return {ep.local_addr.IsValid() ? ep.local_addr : AnyAddr(ep.v6), ep.local_port};
}
netip::AddrPort StackCore::TcpRemoteOf(const TcpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return ep.remote;
}
TcpState StackCore::TcpStateOf(const TcpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return ep.state;
}
std::size_t StackCore::TcpBuffered(const TcpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return ep.send_buf.allocated() + ep.recv_buf.allocated();
}

}  // namespace internal

TcpConn::~TcpConn() { core_->TcpClose(ep_, false); }
base::Status TcpConn::Bind(NicId nic, netip::Addr address, std::uint16_t port) {
  return core_->TcpBind(*ep_, nic, address, port);
}
netip::AddrPort TcpConn::Local() const { return core_->TcpLocalOf(*ep_); }
netip::AddrPort TcpConn::Remote() const { return core_->TcpRemoteOf(*ep_); }
TcpStateName TcpConn::State() const { return core_->TcpStateOf(*ep_); }
TcpConn::executor_type TcpConn::get_executor() { return core_->strand(); }
void TcpConn::AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) { core_->TcpRead(ep_, buf, std::move(handler)); }
void TcpConn::AsyncWriteSome(asio::const_buffer buf, IoHandler handler) {
  core_->TcpWrite(ep_, buf, std::move(handler));
}
void TcpConn::AsyncWaitRead(WaitHandler handler) { core_->TcpWaitRead(ep_, std::move(handler)); }
void TcpConn::AsyncShutdownWrite(WaitHandler handler) { core_->TcpShutdown(*ep_, std::move(handler)); }
void TcpConn::KeepBuffers(bool keep) { core_->TcpKeepBuffers(*ep_, keep); }
void TcpConn::Close() { core_->TcpClose(ep_, false); }
void TcpConn::Abort() { core_->TcpClose(ep_, true); }
std::string TcpConn::RemoteAddress() const { return Remote().ToString(); }
std::string TcpConn::LocalAddress() const { return Local().ToString(); }
boost::system::error_code TcpConn::TryRead(std::span<std::uint8_t> buf, std::size_t& n) {
  return core_->TcpTryRead(*ep_, buf, n);
}
boost::system::error_code TcpConn::TryWrite(std::span<const std::uint8_t> data, std::size_t& n) {
  return core_->TcpTryWrite(*ep_, data, n);
}
void TcpConn::SetReadDeadline(std::optional<base::TimePoint> at) { core_->TcpSetDeadline(*ep_, true, at); }
void TcpConn::SetWriteDeadline(std::optional<base::TimePoint> at) { core_->TcpSetDeadline(*ep_, false, at); }
void TcpConn::SetKeepalive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
  core_->TcpSetKeepalive(*ep_, idle, interval, count);
}
std::size_t TcpConn::BufferedBytes() const { return core_->TcpBuffered(*ep_); }

base::Task<base::Status> TcpConn::AsyncConnect(base::Context ctx, netip::AddrPort remote) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (auto st = core_->TcpConnect(ep_, remote); !st) co_return st;
  auto wait = [this]() -> base::Task<base::Status> {
    if (!co_await ep_->connected.Wait()) co_return base::Fail(base::kCanceled);
    co_return base::Ok();
  };
  for (;;) {
    if (auto outcome = core_->TcpConnectOutcome(*ep_)) co_return std::move(*outcome);
    if (auto err = ctx.Err()) {
      core_->TcpClose(ep_, true);
      co_return base::Fail(*err);
    }
    auto st = co_await base::WithContext(ctx, wait());
    if (!st) {
      core_->TcpClose(ep_, true);
      if (auto err = ctx.Err()) co_return base::Fail(*err);
      co_return base::Fail(std::move(st).error());
    }
  }
}

TcpListener::~TcpListener() { Close(); }
void TcpListener::Accept(std::function<void(base::Result<http::Conn>)> done) { core_->TcpAccept(*ep_, std::move(done)); }
std::unique_ptr<TcpConn> TcpListener::TryAccept() { return core_->TcpTryAccept(*ep_); }
void TcpListener::Close() { core_->TcpCloseListener(*ep_); }
netip::AddrPort TcpListener::Local() const { return core_->TcpLocalOf(*ep_); }
std::string TcpListener::Addr() const { return Local().ToString(); }

base::Result<std::unique_ptr<TcpConn>> Stack::NewTcpEndpoint(std::uint16_t network_protocol) {
  if (network_protocol != kIpv4 && network_protocol != kIpv6) return base::Fail("unknown network protocol");
  return core_->NewTcp(network_protocol == kIpv6);
}

base::Result<std::unique_ptr<TcpListener>> Stack::ListenTcp(netip::AddrPort local) { return core_->ListenTcp(local); }

base::Task<base::Result<std::unique_ptr<TcpConn>>> Stack::DialTcp(base::Context ctx, netip::AddrPort from,
                                                                   netip::AddrPort to) {
  if (!to.addr().IsValid()) co_return base::Fail("dial tcp " + to.ToString() + ": invalid address");
  auto conn = core_->NewTcp(to.addr().Is6());
  if (!conn) co_return base::Fail(std::move(conn).error());
  if (from.addr().IsValid() || from.port() != 0) {
    if (auto st = (*conn)->Bind(0, from.addr(), from.port()); !st) {
      co_return base::Fail(st.error().Wrap("dial tcp " + to.ToString()));
    }
  }
  auto st = co_await (*conn)->AsyncConnect(std::move(ctx), to);
  if (!st) co_return base::Fail(std::move(st).error());
  co_return std::move(*conn);
}

void Stack::SetTcpForwarder(TcpForwarder fn) { core_->SetTcpForwarder(std::move(fn)); }
void Stack::SetCongestionControl(CongestionControl cc) { core_->SetCongestionControl(cc); }

}  // namespace kestramar::ustack
