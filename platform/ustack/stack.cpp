#include "platform/ustack/stack.h"

#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <algorithm>

#include "platform/ustack/core.h"
#include "platform/http/listener.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::ustack {

namespace asio = boost::asio;

namespace internal {
namespace {

// A NIC's side of its link: packets go to the stack while it lives.
class NicSink final : public LinkSink {
 public:
  NicSink(std::weak_ptr<StackCore> core, NicId id) : core_(std::move(core)), id_(id) {}
  void Deliver(std::uint16_t protocol, PacketBuf packet) override {
    if (auto core = core_.lock()) core->Enqueue(id_, protocol, std::move(packet));
  }
  void OnStrand(std::shared_ptr<const std::function<void()>> fn) override {
    // With the stack gone there is no strand: the owed notifications still run.
    if (auto core = core_.lock()) {
      core->Notify(std::move(fn));
    } else {
      (*fn)();
    }
  }

 private:
  std::weak_ptr<StackCore> core_;
  NicId id_;
};

std::optional<asio::strand<asio::io_context::executor_type>> IoStrandOf(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return std::nullopt;
}

}  // namespace

StackCore::StackCore(asio::any_io_executor executor, const base::Clock& clock, base::Logger log, Options options)
    : options_(options),
      clock_(clock),
      log_(std::move(log)),
      io_strand_(IoStrandOf(executor)),
      strand_(io_strand_ ? asio::strand<asio::any_io_executor>(*io_strand_) : asio::make_strand(executor)),
      tasks_(executor, log_),
      rng_(std::random_device{}()) {
  std::random_device seed;
  isn_key_[0] = (std::uint64_t{seed()} << 32) | seed();
  isn_key_[1] = (std::uint64_t{seed()} << 32) | seed();
  challenge_refill_ = clock.Now();
  next_id4_ = static_cast<std::uint16_t>(rng_());
  next_id6_ = static_cast<std::uint32_t>(rng_());
  error_refill_ = clock_.Now();
}

const Nic* StackCore::FindNic(NicId id) const {
  for (const auto& n : nics_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}
Nic* StackCore::FindNic(NicId id) {
  for (auto& n : nics_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

base::Status StackCore::CreateNic(NicId id, std::shared_ptr<Link> link) {
  if (!link) return base::Fail("no link");
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("stack closed");
  if (FindNic(id)) return base::Fail("duplicate NIC");
  auto sink = std::make_shared<NicSink>(weak_from_this(), id);
  if (!link->Attach(sink)) return base::Fail("link already in use");
  nics_.push_back(Nic{id, link, sink, link->Mtu(), {}, link->MaxSegment()});
  return base::Ok();
}

base::Status StackCore::RemoveNic(NicId id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(nics_.begin(), nics_.end(), [&](const Nic& n) { return n.id == id; });
    if (it == nics_.end()) return base::Fail("unknown NIC");
    link = std::move(it->link);
    nics_.erase(it);
    std::erase_if(routes_, [&](const Route& r) { return r.nic == id; });
  }
  link->Detach();
  return base::Ok();
}

base::Status StackCore::AddAddress(NicId nic, netip::Prefix prefix) {
  if (!prefix.IsValid()) return base::Fail("invalid address");
  if ((prefix.Is4() && !options_.ipv4) || (prefix.Is6() && !options_.ipv6)) {
    return base::Fail("network protocol not enabled");
  }
  std::lock_guard lock(mu_);
  Nic* n = FindNic(nic);
  if (!n) return base::Fail("unknown NIC");
  for (const auto& other : nics_) {
    for (const auto& p : other.addresses) {
      if (p.addr() == prefix.addr()) return base::Fail("address already present");
    }
  }
  n->addresses.push_back(prefix);
  return base::Ok();
}

base::Status StackCore::RemoveAddress(NicId nic, netip::Addr address) {
  std::lock_guard lock(mu_);
  Nic* n = FindNic(nic);
  if (!n) return base::Fail("unknown NIC");
  const auto before = n->addresses.size();
  std::erase_if(n->addresses, [&](const netip::Prefix& p) { return p.addr() == address; });
  if (n->addresses.size() == before) return base::Fail("address not present");
  return base::Ok();
}

base::Status StackCore::AddRoute(netip::Prefix prefix, NicId nic) {
  if (!prefix.IsValid()) return base::Fail("invalid route");
  std::lock_guard lock(mu_);
  if (!FindNic(nic)) return base::Fail("unknown NIC");
  routes_.push_back(Route{prefix.Masked(), nic});
  return base::Ok();
}

base::Status StackCore::SetRoutes(std::vector<Route> routes) {
  std::lock_guard lock(mu_);
  for (auto& r : routes) {
    if (!r.prefix.IsValid()) return base::Fail("invalid route");
    if (!FindNic(r.nic)) return base::Fail("unknown NIC");
    r.prefix = r.prefix.Masked();
  }
  routes_ = std::move(routes);
  return base::Ok();
}

bool StackCore::IsOwn(const netip::Addr& a) const { return options_.promiscuous || HasAddress(a); }

bool StackCore::HasAddress(const netip::Addr& a) const {
  for (const auto& n : nics_) {
    for (const auto& p : n.addresses) {
      if (p.addr() == a) return true;
    }
  }
  return false;
}

void StackCore::SetUdpForwarder(UdpForwarder fn) {
  auto shared = fn ? std::make_shared<const UdpForwarder>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  forwarder_ = std::move(shared);
}

void StackCore::SetEchoHook(EchoHook fn) {
  auto shared = fn ? std::make_shared<const EchoHook>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  echo_hook_ = std::move(shared);
}

Counters StackCore::counters() const {
  Counters c;
  {
    std::lock_guard lock(mu_);
    c = counters_;
    c.reassembly_datagrams = reassembly_.datagrams();
    c.reassembly_bytes = reassembly_.bytes();
    c.tcp_buffered_bytes = tcp_bytes_;
  }
  std::lock_guard lock(in_mu_);
  c.drops[static_cast<std::size_t>(Drop::kInboundQueueFull)] += inbound_drops_;
  return c;
}

void StackCore::OnStrand(std::move_only_function<void()> fn) {
  if (strand_.running_in_this_thread()) {
    fn();
    return;
  }
  asio::post(strand_, std::move(fn));
}

void StackCore::WarnOverflow(Drop d, std::uint64_t count, base::TimePoint& last) {
  const auto now = clock_.Now();
  if (last != base::TimePoint{} && now - last < std::chrono::minutes(1)) return;
  last = now;
  log_.Warn("stack queue or table full: packets are dropped", {{"reason", std::string(DropName(d))}, {"dropped", count}});
}

void StackCore::Overflow(Drop d) {
  counters_.Count(d);
  WarnOverflow(d, counters_[d], overflow_warned_[static_cast<std::size_t>(d)]);
}

void StackCore::Notify(std::shared_ptr<const std::function<void()>> fn) {
  if (strand_.running_in_this_thread()) {
    (*fn)();
    return;
  }
  asio::post(strand_, [fn = std::move(fn)] { (*fn)(); });
}

void StackCore::Enqueue(NicId nic, std::uint16_t protocol, PacketBuf packet) {
  {
    std::lock_guard lock(in_mu_);
    Inbound in{nic, protocol, std::move(packet)};
    if (!inbound_.Push(in)) {
      ++inbound_drops_;
      WarnOverflow(Drop::kInboundQueueFull, inbound_drops_, inbound_warned_);
      return;
    }
    if (draining_) return;
    draining_ = true;
  }
  PostDrain();
}

void StackCore::PostDrain() {
  auto drain = [self = shared_from_this()] { self->Drain(); };
  if (io_strand_) {
    // One drain is posted at a time: its handler and the strand's turn fit
    // the two slots.
    asio::prefer(asio::require(*io_strand_, asio::execution::blocking.never),
                 asio::execution::allocator(base::HandlerSlotAllocator<void, 2>(drain_slots_)))
        .execute(std::move(drain));
    return;
  }
  asio::post(strand_, std::move(drain));
}

void StackCore::Drain() {
  Outbox out;
  for (;;) {
    Inbound in;
    {
      std::lock_guard lock(in_mu_);
      auto next = inbound_.Pop();
      if (!next) {
        draining_ = false;
        return;
      }
      in = std::move(*next);
    }
    {
      Lock lock(mu_);
      if (!closed_) Process(lock, in, out);
    }
    Flush(out);
  }
}

void StackCore::Flush(Outbox& out) {
  auto send = [this](Outbox::Item& item) {
    if (item.link) {
      item.link->Send(std::move(item.packet));
    } else {
      Enqueue(item.nic, item.protocol, std::move(item.packet));
    }
    item = Outbox::Item{};
  };
  for (std::size_t i = 0; i < out.inline_count; ++i) send(out.inline_items[i]);
  out.inline_count = 0;
  for (auto& item : out.more) send(item);
  out.more.clear();
}

void StackCore::Close() {
  std::vector<std::shared_ptr<Link>> links;
  base::Timer timer;
  std::vector<UdpEndpoint*> endpoints;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, list] : ports_) {
      for (UdpEndpoint* ep : list) endpoints.push_back(ep);
    }
    for (auto& [key, ep] : connected_) {
      if (ep->flow) endpoints.push_back(ep);
    }
    for (UdpEndpoint* ep : endpoints) {
      ep->closed = true;
      ep->queue.Clear();
      ep->queued_bytes = 0;
      ep->reader.Wake();
    }
    ports_.clear();
    connected_.clear();
    // TCP: every connection ends; waiting operations fail.
    std::vector<std::shared_ptr<TcpEndpoint>> tcp;
    for (auto& [key, ep] : tcp_conns_) tcp.push_back(ep);
    Outbox ignored;
    for (auto& ep : tcp) {
      TcpDrop(*ep, base::Failure::Of(kConnClosed));
      TcpWake(*ep, ignored);
      if (ep->timer.Pending()) static_cast<void>(ep->timer.Cancel());
    }
    for (auto& [key, list] : tcp_listeners_) {
      for (TcpEndpoint* l : list) {
        l->listening = false;
        l->state = TcpState::kClosed;
        l->accept_queue.clear();
        if (l->accept_fn) {
          boost::asio::post(strand_, [done = std::move(l->accept_fn)] { done(base::Fail(http::kListenerClosed)); });
          l->accept_fn = nullptr;
        }
      }
    }
    tcp_listeners_.clear();
    tcp_conns_.clear();
    tcp_time_wait_.clear();
    tcp_forwarder_ = nullptr;
    flows_ = 0;
    for (auto& n : nics_) links.push_back(std::move(n.link));
    nics_.clear();
    routes_.clear();
    reassembly_.Clear();
    timer = std::move(reassembly_timer_);
    forwarder_ = nullptr;
    echo_hook_ = nullptr;
  }
  timer.Cancel();
  for (auto& l : links) l->Detach();
  {
    std::lock_guard lock(in_mu_);
    inbound_.Clear();
  }
  tasks_.Close();
}

}  // namespace internal

Stack::Stack(asio::any_io_executor executor, const base::Clock& clock, base::Logger log, Options options)
    : core_(std::make_shared<internal::StackCore>(std::move(executor), clock, std::move(log), options)) {}

Stack::~Stack() { Close(); }

base::Status Stack::CreateNic(NicId id, std::shared_ptr<Link> link) { return core_->CreateNic(id, std::move(link)); }
base::Status Stack::RemoveNic(NicId id) { return core_->RemoveNic(id); }
base::Status Stack::AddAddress(NicId nic, netip::Prefix prefix) { return core_->AddAddress(nic, prefix); }
base::Status Stack::RemoveAddress(NicId nic, netip::Addr address) { return core_->RemoveAddress(nic, address); }
base::Status Stack::AddRoute(netip::Prefix prefix, NicId nic) { return core_->AddRoute(prefix, nic); }
base::Status Stack::SetRoutes(std::vector<Route> routes) { return core_->SetRoutes(std::move(routes)); }
void Stack::SetSack(bool on) { core_->sack.store(on); }
bool Stack::Sack() const { return core_->sack.load(); }
void Stack::SetUdpForwarder(UdpForwarder fn) { core_->SetUdpForwarder(std::move(fn)); }
void Stack::SetEchoHook(EchoHook fn) { core_->SetEchoHook(std::move(fn)); }
Counters Stack::counters() const { return core_->counters(); }
asio::any_io_executor Stack::executor() const { return core_->strand(); }
base::TaskGroup& Stack::tasks() { return core_->tasks(); }
void Stack::Close() { core_->Close(); }

base::Result<std::unique_ptr<UdpConn>> Stack::NewUdpEndpoint(std::uint16_t network_protocol) {
  if (network_protocol != kIpv4 && network_protocol != kIpv6) return base::Fail("unknown network protocol");
  return core_->NewUdp(network_protocol == kIpv6);
}

base::Result<std::unique_ptr<UdpConn>> Stack::DialUdp(netip::AddrPort local, netip::AddrPort remote) {
  const bool use_local = local.addr().IsValid() || local.port() != 0;
  const bool use_remote = remote.addr().IsValid() || remote.port() != 0;
  bool v6;
  if (use_remote && remote.addr().IsValid()) {
    v6 = remote.addr().Is6();
  } else if (use_local && local.addr().IsValid()) {
    v6 = local.addr().Is6();
  } else {
    return base::Fail("dial udp: no address to dial or bind");
  }
  auto conn = core_->NewUdp(v6);
  if (!conn) return conn;
  if (use_local) KM_TRY((*conn)->Bind(0, local.addr(), local.port()));
  if (use_remote) KM_TRY((*conn)->Connect(remote));
  return conn;
}

base::Result<std::unique_ptr<UdpConn>> Stack::ListenUdp(netip::AddrPort local) {
  if (!local.addr().IsValid()) return base::Fail("listen udp: no address");
  auto conn = core_->NewUdp(local.addr().Is6());
  if (!conn) return conn;
  KM_TRY((*conn)->Bind(0, local.addr(), local.port()));
  return conn;
}

}  // namespace kestramar::ustack
