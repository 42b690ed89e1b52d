// UDP: endpoints and their ports, the inbound demultiplexer, the
// forwarder of promiscuous stacks, and UdpConn.

#include <algorithm>
#include <cstring>

#include "platform/base/asio_context.h"
#include "platform/packet/checksum.h"
#include "platform/ustack/core.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::ustack {

namespace internal {

namespace {

std::uint32_t PortKey(bool v6, std::uint16_t port) { return (v6 ? 1u << 16 : 0u) | port; }

netip::Addr AnyAddr(bool v6) { return v6 ? netip::Addr::V6({}) : netip::Addr::V4(0, 0, 0, 0); }

netip::Addr Normal(const netip::Addr& a) { return a.IsValid() && !a.IsUnspecified() ? a : netip::Addr(); }

base::Task<void> RunFlow(UdpForward::Handler fn, std::unique_ptr<UdpConn> conn) {
  // The handler lives in this frame for as long as its coroutine runs.
  co_await fn(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<UdpConn>> StackCore::NewUdp(bool v6) {
  if (!options_.udp) return base::Fail("transport protocol not enabled");
  if ((v6 && !options_.ipv6) || (!v6 && !options_.ipv4)) return base::Fail("network protocol not enabled");
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("stack closed");
  return std::unique_ptr<UdpConn>(new UdpConn(shared_from_this(), std::make_shared<UdpEndpoint>(v6)));
}

bool StackCore::PortFree(bool v6, std::uint16_t port, const netip::Addr& addr) const {
  auto it = ports_.find(PortKey(v6, port));
  if (it == ports_.end()) return true;
  for (const UdpEndpoint* ep : it->second) {
    if (ep->flow) continue;
    if (!ep->local_addr.IsValid() || !addr.IsValid() || ep->local_addr == addr) return false;
  }
  return true;
}

ConnKey StackCore::KeyOf(const UdpEndpoint& ep) {
  return ConnKey{ep.v6, {ep.local_addr, ep.local_port}, ep.remote};
}

void StackCore::Register(UdpEndpoint& ep) {
  if (!ep.flow) ports_[PortKey(ep.v6, ep.local_port)].push_back(&ep);
  ep.bound = true;
  if (ep.connected) connected_[KeyOf(ep)] = &ep;
  if (ep.flow) ++flows_;
}

void StackCore::Unregister(UdpEndpoint& ep) {
  if (!ep.bound) return;
  ep.bound = false;
  if (ep.connected) {
    auto c = connected_.find(KeyOf(ep));
    if (c != connected_.end() && c->second == &ep) connected_.erase(c);
  }
  if (ep.flow) {
    if (flows_ > 0) --flows_;
    return;
  }
  auto it = ports_.find(PortKey(ep.v6, ep.local_port));
  if (it == ports_.end()) return;
  auto& list = it->second;
  auto at = std::find(list.begin(), list.end(), &ep);
  if (at == list.end()) return;
  list.erase(at);
  if (list.empty()) ports_.erase(it);
}

base::Status StackCore::Bind(UdpEndpoint& ep, NicId nic, netip::Addr address, std::uint16_t port) {
  address = Normal(address);
  if (address.IsValid() && address.Is6() != ep.v6) return base::Fail("address family mismatch");
  std::lock_guard lock(mu_);
  if (closed_ || ep.closed) return base::Fail(kConnClosed);
  if (ep.bound) return base::Fail("already bound");
  if (nic != 0 && !FindNic(nic)) return base::Fail("unknown NIC");
  if (address.IsValid() && !IsOwn(address) && !options_.spoofing) return base::Fail("address not available");
  if (port == 0) {
    port = PickEphemeralPort([&](std::uint16_t p) { return PortFree(ep.v6, p, address); });
    if (port == 0) return base::Fail("no free port");
  } else if (!PortFree(ep.v6, port, address)) {
    return base::Fail("port is in use");
  }
  ep.nic = nic;
  ep.local_addr = address;
  ep.local_port = port;
  Register(ep);
  return base::Ok();
}

base::Status StackCore::Autobind(UdpEndpoint& ep) {
  if (ep.bound) return base::Ok();
  const std::uint16_t port = PickEphemeralPort([&](std::uint16_t p) { return PortFree(ep.v6, p, ep.local_addr); });
  if (port == 0) return base::Fail("no free port");
  ep.local_port = port;
  Register(ep);
  return base::Ok();
}

base::Status StackCore::Connect(UdpEndpoint& ep, netip::AddrPort remote) {
  if (!remote.addr().IsValid() || remote.addr().IsUnspecified() || remote.port() == 0) {
    return base::Fail("invalid remote address " + remote.ToString());
  }
  if (remote.addr().Is6() != ep.v6) return base::Fail("address family mismatch");
  std::lock_guard lock(mu_);
  if (closed_ || ep.closed) return base::Fail(kConnClosed);
  KM_TRY(Autobind(ep));
  if (ep.connected) {
    auto c = connected_.find(KeyOf(ep));
    if (c != connected_.end() && c->second == &ep) connected_.erase(c);
  }
  // As the kernel does, a connection without a local address takes the
  // source its route gives now.
  if (!ep.local_addr.IsValid() && !options_.promiscuous) {
    const Nic* nic = ep.nic != 0 ? FindNic(ep.nic) : RouteTo(remote.addr());
    if (nic) ep.local_addr = SourceFor(*nic, remote.addr());
  }
  const ConnKey key{ep.v6, {ep.local_addr, ep.local_port}, remote};
  if (connected_.contains(key)) return base::Fail("address already in use");
  ep.remote = remote;
  ep.connected = true;
  ep.error.reset();
  connected_[key] = &ep;
  return base::Ok();
}

netip::AddrPort StackCore::LocalOf(const UdpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return {ep.local_addr.IsValid() ? ep.local_addr : AnyAddr(ep.v6), ep.local_port};
}

netip::AddrPort StackCore::RemoteOf(const UdpEndpoint& ep) const {
  std::lock_guard lock(mu_);
  return ep.connected ? ep.remote : netip::AddrPort();
}

base::Status StackCore::SendUdp(UdpEndpoint& ep, std::span<const std::uint8_t> data,
                                std::optional<netip::AddrPort> to) {
  if (data.size() > 65535 - 8) return base::Fail("message too long");
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ep.closed) return base::Fail(kConnClosed);
    if (!to && !ep.connected) return base::Fail("not connected");
    const netip::AddrPort dst = to ? *to : ep.remote;
    if (!dst.addr().IsValid() || dst.addr().Is6() != ep.v6 || dst.port() == 0) {
      return base::Fail("invalid destination " + dst.ToString());
    }
    KM_TRY(Autobind(ep));
    const Nic* nic = ep.nic != 0 ? FindNic(ep.nic) : RouteTo(dst.addr());
    if (!nic) {
      counters_.Count(Drop::kNoRoute);
      return base::Fail("no route to host");
    }
    const netip::Addr src = ep.local_addr.IsValid() ? ep.local_addr : SourceFor(*nic, dst.addr());
    if (!src.IsValid()) return base::Fail("no source address for " + dst.addr().ToString());
    if (!IsOwn(src) && !options_.spoofing) return base::Fail("address not available");

    PacketBuf seg = SegmentBuffer(8 + data.size());
    std::uint8_t* u = seg.bytes().data();
    packet::Store16(u, ep.local_port);
    packet::Store16(u + 2, dst.port());
    packet::Store16(u + 4, static_cast<std::uint16_t>(8 + data.size()));
    if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
    const auto len = static_cast<std::uint16_t>(seg.size);
    const std::uint16_t pseudo = ep.v6 ? packet::PseudoHeaderSum6(src, dst.addr(), packet::kProtoUdp, len)
                                       : packet::PseudoHeaderSum4(src, dst.addr(), packet::kProtoUdp, len);
    packet::UdpView::Parse(seg.bytes(), ep.v6)->FillChecksum(pseudo);
    KM_TRY(Emit(*nic, packet::kProtoUdp, src, dst.addr(), std::move(seg), out));
  }
  Flush(out);
  return base::Ok();
}

base::Result<std::optional<UdpConn::From>> StackCore::TryRead(UdpEndpoint& ep, std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_ || ep.closed) return base::Fail(kConnClosed);
  if (ep.error) {
    base::Failure f = std::move(*ep.error);
    ep.error.reset();
    return base::Fail(std::move(f));
  }
  auto r = ep.queue.Pop();
  if (!r) return std::optional<UdpConn::From>();
  ep.queued_bytes -= r->data_len;
  const std::size_t n = std::min<std::size_t>(r->data_len, buf.size());
  if (n > 0) std::memcpy(buf.data(), r->packet.bytes().data() + r->data_at, n);
  return std::optional<UdpConn::From>(UdpConn::From{n, r->source});
}

bool StackCore::UdpReadable(UdpEndpoint& ep) {
  std::lock_guard lock(mu_);
  return closed_ || ep.closed || ep.error || !ep.queue.empty();
}

void StackCore::CloseEndpoint(UdpEndpoint& ep) {
  std::lock_guard lock(mu_);
  ep.closed = true;
  Unregister(ep);
  ep.queue.Clear();
  ep.queued_bytes = 0;
  ep.reader.Wake();
}

UdpEndpoint* StackCore::FindConnected(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote) {
  if (connected_.empty()) return nullptr;
  auto it = connected_.find(ConnKey{v6, local, remote});
  if (it != connected_.end()) return it->second;
  it = connected_.find(ConnKey{v6, {netip::Addr(), local.port()}, remote});
  return it != connected_.end() ? it->second : nullptr;
}

UdpEndpoint* StackCore::FindListener(bool v6, NicId nic, const netip::AddrPort& local) {
  auto it = ports_.find(PortKey(v6, local.port()));
  if (it == ports_.end()) return nullptr;
  UdpEndpoint* any = nullptr;
  for (UdpEndpoint* ep : it->second) {
    if (ep->connected || (ep->nic != 0 && ep->nic != nic)) continue;
    if (ep->local_addr == local.addr()) return ep;
    if (!ep->local_addr.IsValid()) any = ep;
  }
  return any;
}

bool StackCore::Queue(UdpEndpoint& ep, PacketBuf& pkt, std::uint32_t data_at, std::uint32_t len,
                      netip::AddrPort from) {
  if (ep.queue.full() || ep.queued_bytes + len > kEndpointBytes) {
    Overflow(Drop::kUdpQueueFull);
    return false;
  }
  Received r{std::move(pkt), data_at, len, from};
  ep.queue.Push(r);
  ep.queued_bytes += len;
  ++counters_.delivered;
  ep.reader.Wake();
  return true;
}

void StackCore::Udp(Lock& lock, NicId nic, bool v6, PacketBuf& pkt, std::uint32_t at, Outbox& out) {
  auto udp = packet::UdpView::Parse(pkt.bytes().subspan(at), v6);
  if (!udp) {
    counters_.Count(Drop::kMalformedTransport);
    return;
  }
  const std::uint8_t* p = pkt.bytes().data();
  const netip::Addr src = v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 8), 16})
                             : netip::Addr::V4(p[12], p[13], p[14], p[15]);
  const netip::Addr dst = v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 24), 16})
                             : netip::Addr::V4(p[16], p[17], p[18], p[19]);
  if (v6 && udp->ChecksumField() == 0) {
    counters_.Count(Drop::kUdpZeroChecksum6);
    return;
  }
  const std::uint16_t len = udp->Length();
  const std::uint16_t pseudo = v6 ? packet::PseudoHeaderSum6(src, dst, packet::kProtoUdp, len)
                                  : packet::PseudoHeaderSum4(src, dst, packet::kProtoUdp, len);
  if (!udp->ChecksumValid(pseudo)) {
    counters_.Count(Drop::kBadTransportChecksum);
    return;
  }
  const netip::AddrPort local(dst, udp->DstPort()), remote(src, udp->SrcPort());
  const std::uint32_t data_at = at + 8, data_len = len - 8u;

  if (UdpEndpoint* ep = FindConnected(v6, local, remote)) {
    Queue(*ep, pkt, data_at, data_len, remote);
    return;
  }
  if (options_.promiscuous && forwarder_) {
    if (flows_ >= kMaxFlows) {
      Overflow(Drop::kUdpFlowLimit);
      return;
    }
    auto fn = forwarder_;
    lock.unlock();
    UdpForward answer = (*fn)(UdpFlowId{remote, local});
    lock.lock();
    if (closed_) return;
    if (answer.kind == UdpForward::Kind::kRefuse) {
      counters_.Count(Drop::kUdpFlowRefused);
      return;
    }
    if (answer.kind == UdpForward::Kind::kHandle) {
      auto ep = std::make_shared<UdpEndpoint>(v6);
      ep->nic = 0;
      ep->local_addr = dst;
      ep->local_port = local.port();
      ep->remote = remote;
      ep->connected = true;
      ep->flow = true;
      Register(*ep);
      Queue(*ep, pkt, data_at, data_len, remote);
      std::unique_ptr<UdpConn> conn(new UdpConn(shared_from_this(), std::move(ep)));
      // Spawned without the lock: a refused spawn closes the connection,
      // which takes the lock.
      lock.unlock();
      auto spawned = tasks_.Spawn("udp flow " + remote.ToString() + " to " + local.ToString(),
                                  RunFlow(std::move(answer.handler), std::move(conn)));
      IgnoreFailure(spawned, "the stack is closing: the flow's connection is closed with it");
      lock.lock();
      return;
    }
  }
  if (UdpEndpoint* ep = FindListener(v6, nic, local)) {
    Queue(*ep, pkt, data_at, data_len, remote);
    return;
  }
  counters_.Count(Drop::kUdpNoEndpoint);
  if (!options_.promiscuous && options_.icmp) SendUnreachable(nic, v6, pkt, out);
}

}  // namespace internal

UdpConn::~UdpConn() { Close(); }

base::Status UdpConn::Bind(NicId nic, netip::Addr address, std::uint16_t port) {
  return core_->Bind(*ep_, nic, address, port);
}
base::Status UdpConn::Connect(netip::AddrPort remote) { return core_->Connect(*ep_, remote); }
netip::AddrPort UdpConn::Local() const { return core_->LocalOf(*ep_); }
netip::AddrPort UdpConn::Remote() const { return core_->RemoteOf(*ep_); }
std::string UdpConn::LocalAddress() const { return Local().ToString(); }
std::string UdpConn::RemoteAddress() const {
  auto r = Remote();
  return r.IsValid() ? r.ToString() : std::string();
}
void UdpConn::Close() { core_->CloseEndpoint(*ep_); }

base::Result<std::optional<UdpConn::From>> UdpConn::TryReadFrom(std::span<std::uint8_t> buf) {
  return core_->TryRead(*ep_, buf);
}
base::Status UdpConn::Send(std::span<const std::uint8_t> datagram) { return core_->SendUdp(*ep_, datagram, {}); }
base::Status UdpConn::SendTo(std::span<const std::uint8_t> datagram, netip::AddrPort to) {
  return core_->SendUdp(*ep_, datagram, to);
}

base::Task<base::Result<UdpConn::From>> UdpConn::ReadFrom(base::Context ctx, std::span<std::uint8_t> buf) {
  auto wait = [this]() -> base::Task<base::Status> {
    if (!co_await ep_->reader.Wait()) co_return base::Fail(base::kCanceled);
    co_return base::Ok();
  };
  for (;;) {
    auto got = core_->TryRead(*ep_, buf);
    if (!got) co_return base::Fail(std::move(got).error());
    if (*got) co_return **got;
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    auto st = co_await base::WithContext(ctx, wait());
    if (!st) co_return base::Fail(std::move(st).error());
  }
}

base::Task<base::Status> UdpConn::WaitReadable(base::Context ctx) {
  auto wait = [this]() -> base::Task<base::Status> {
    if (!co_await ep_->reader.Wait()) co_return base::Fail(base::kCanceled);
    co_return base::Ok();
  };
  for (;;) {
    if (core_->UdpReadable(*ep_)) co_return base::Ok();
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    auto st = co_await base::WithContext(ctx, wait());
    if (!st) co_return base::Fail(std::move(st).error());
  }
}

base::Task<base::Result<std::size_t>> UdpConn::Read(base::Context ctx, std::span<std::uint8_t> buf) {
  auto got = co_await ReadFrom(std::move(ctx), buf);
  if (!got) co_return base::Fail(std::move(got).error());
  co_return got->size;
}

base::Task<base::Status> UdpConn::Write(base::Context ctx, std::span<const std::uint8_t> datagram) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  co_return Send(datagram);
}

base::Task<base::Status> UdpConn::WriteTo(base::Context ctx, std::span<const std::uint8_t> datagram,
                                          netip::AddrPort to) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  co_return SendTo(datagram, to);
}

}  // namespace kestramar::ustack
