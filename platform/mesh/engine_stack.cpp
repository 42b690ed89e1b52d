/*
 * Joins a userspace TCP/IP stack to the packet wrapper through a link object. Inbound packets go
 * from the wrapper's stack hook to the link, which copies them into the stack; each new flow then
 * comes back through OnTcp or OnUdp for the owner's verdict. Outbound packets leave through the
 * link's Send, which chooses between device and peers by destination. The link's lock covers its
 * sink and host addresses, the stack object's lock covers handlers, services and map, and the
 * owner's functions run with neither held. Start creates the NIC to which SetNetworkMap later adds
 * addresses.
 */
#include "platform/mesh/engine_stack.h"

#include <algorithm>

#include "platform/http/byte_stream.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/wrapper.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::mesh {

namespace {
// NIC creation, both default routes and the address changes must all use this same id.
constexpr ustack::NicId kNic = 1;
}

// The stack's one NIC: what the wrapper hands to the stack is delivered to
// it; what the stack sends goes towards peers through the wrapper, except,
// with a device, packets to the node's own addresses: those are the host's
// (answers to what the host sent to a diverted address) and go to the
// device.
class WrapperLink final : public ustack::Link {
 public:
  // Whether there is a device is asked once, here, so the wrapper must already have it when the
  // link is made.
  WrapperLink(Wrapper& w, int mtu) : wrapper_(w), mtu_(mtu), host_(w.HasDevice()) {}
  int Mtu() const override { return mtu_; }
  bool Attach(std::shared_ptr<ustack::LinkSink> sink) override {
    std::lock_guard lock(mu_);
    if (sink_) return false;
    sink_ = std::move(sink);
    return true;
  }
  // Drops only the link's own reference: a Deliver that has already copied the pointer keeps the
  // sink alive until it returns.
  void Detach() override {
    std::lock_guard lock(mu_);
    sink_.reset();
  }
  // Replaces the whole list. Until the first call it is empty, so Send passes everything to the
  // peers.
  void SetHostAddrs(std::vector<netip::Addr> addrs) {
    std::lock_guard lock(mu_);
    host_addrs_ = std::move(addrs);
  }
  void Send(ustack::PacketBuf packet) override {
    const auto p = packet.bytes();
    if (host_ && ToHost(p)) {
      // A device that refuses a packet counts it; TCP sends it again.
      IgnoreFailure(wrapper_.InjectToDevice(p), "counted by the wrapper");
      return;
    }
    // A full injection queue drops the packet; the wrapper counts it.
    IgnoreFailure(wrapper_.InjectToPeers(p), "counted by the wrapper");
  }
  void Deliver(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return;
    std::shared_ptr<ustack::LinkSink> sink;
    {
      // Held only to copy the pointer. The stack may answer from within Deliver by calling Send,
      // whose ToHost takes this same non-recursive mutex.
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (!sink) return;
    // The top four bits of an IP packet hold its version: a first byte of 0x60 gives 6, 0x45 gives
    // 4. Whatever is not 6 is handed on as IPv4.
    const std::uint16_t proto = (packet[0] >> 4) == 6 ? ustack::kIpv6 : ustack::kIpv4;
    sink->Deliver(proto, ustack::PacketBuf::Copy(packet));
  }

 private:
  // Whether the packet's destination is one of the node's own addresses.
  bool ToHost(std::span<const std::uint8_t> p) {
    if (p.empty()) return false;
    netip::Addr dst;
    const auto* b = reinterpret_cast<const char*>(p.data());
    // The length checks keep the reads in range: an IPv4 destination is bytes 16 to 19 of a header
    // of at least 20, an IPv6 one bytes 24 to 39 of 40. A shorter packet or another version counts
    // as not for the host.
    if ((p[0] >> 4) == 4 && p.size() >= 20) {
      dst = netip::Addr::FromBytes(std::string_view(b + 16, 4));
    } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
      dst = netip::Addr::FromBytes(std::string_view(b + 24, 16));
    } else {
      return false;
    }
    std::lock_guard lock(mu_);
    return std::find(host_addrs_.begin(), host_addrs_.end(), dst) != host_addrs_.end();
  }

  Wrapper& wrapper_;
  const int mtu_;
  const bool host_;  // a device takes the own addresses' packets
  // Guards sink_ and host_addrs_; the other fields are fixed at construction.
  std::mutex mu_;
  std::shared_ptr<ustack::LinkSink> sink_;
  std::vector<netip::Addr> host_addrs_;
};

EngineStack::EngineStack(Engine& engine, boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log)
    : EngineStack(engine.wrapper(), std::move(ex), clock, std::move(log)) {}

EngineStack::EngineStack(Wrapper& wrapper, boost::asio::any_io_executor ex, const base::Clock& clock,
                         base::Logger log)
    : wrapper_(wrapper) {
  ustack::Options o;
  o.tcp = true;
  // Promiscuous lets the NIC accept packets for addresses it does not hold, and spoofing lets the
  // answers leave from those addresses; flows to service addresses need both.
  o.promiscuous = true;
  o.spoofing = true;
  // Without a device the node's own addresses live only in the stack, so
  // packets between them stay inside it; with one, they are the host's.
  o.handle_local = !wrapper.HasDevice();
  stack_ = std::make_unique<ustack::Stack>(ex, clock, std::move(log), o);
  // A wrapper that reports no positive MTU gets 1280, the smallest that IPv6 allows.
  link_ = std::make_shared<WrapperLink>(wrapper, wrapper.Mtu() > 0 ? wrapper.Mtu() : 1280);
}

EngineStack::~EngineStack() { Close(); }

base::Status EngineStack::Start() {
  KM_TRY(stack_->CreateNic(kNic, link_));
  KM_TRY(stack_->SetRoutes({{netip::Prefix::Parse("0.0.0.0/0").value(), kNic},
                            {netip::Prefix::Parse("::/0").value(), kNic}}));
  // The forwarders hold a bare `this`, so the stack must be closed before this object goes; the
  // destructor sees to that.
  stack_->SetTcpForwarder([this](const ustack::TcpFlowId& id) { return OnTcp(id); });
  stack_->SetUdpForwarder([this](const ustack::UdpFlowId& id) { return OnUdp(id); });
  std::weak_ptr<WrapperLink> weak = link_;
  // Installed last, so packets arrive only once routes and forwarders are set. The weak pointer
  // makes a late call harmless after the link is gone.
  wrapper_.SetStackHook([weak](std::span<const std::uint8_t> p) {
    if (auto l = weak.lock()) l->Deliver(p);
  });
  return base::Ok();
}

// Only the first caller gets past the flag. The lock is released before the wrapper and the stack
// are called, since OnTcp and OnUdp need it; the hook is emptied first, to stop the feed before
// the stack closes.
void EngineStack::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wrapper_.SetStackHook({});
  stack_->Close();
}

// Copies both functions under the lock and calls them outside it, so a handler may itself call
// ServiceOf or ProcessLocal, which lock again. A kPass verdict never reaches the stack: it becomes
// the forwarding function's handler, or a refusal when that function or its result is empty.
ustack::TcpForward EngineStack::OnTcp(const ustack::TcpFlowId& id) {
  TcpFlowHandler fn;
  TcpForwarding fwd;
  {
    std::lock_guard lock(mu_);
    fn = tcp_;
    fwd = tcp_forward_;
  }
  if (!fn) return ustack::TcpForward::Refuse();
  auto d = fn(id);
  if (d.kind != ustack::TcpForward::Kind::kPass) return d;
  if (!fwd) return ustack::TcpForward::Refuse();
  auto h = fwd(id);
  return h ? ustack::TcpForward::Handle(std::move(h)) : ustack::TcpForward::Refuse();
}

// Follows the same steps as OnTcp. The functions are read afresh for each flow, so a replacement
// applies to later flows only.
ustack::UdpForward EngineStack::OnUdp(const ustack::UdpFlowId& id) {
  UdpFlowHandler fn;
  UdpForwarding fwd;
  {
    std::lock_guard lock(mu_);
    fn = udp_;
    fwd = udp_forward_;
  }
  if (!fn) return ustack::UdpForward::Refuse();
  auto d = fn(id);
  if (d.kind != ustack::UdpForward::Kind::kPass) return d;
  if (!fwd) return ustack::UdpForward::Refuse();
  auto h = fwd(id);
  return h ? ustack::UdpForward::Handle(std::move(h)) : ustack::UdpForward::Refuse();
}

void EngineStack::SetTcpFlowHandler(TcpFlowHandler fn) {
  std::lock_guard lock(mu_);
  tcp_ = std::move(fn);
}
void EngineStack::SetUdpFlowHandler(UdpFlowHandler fn) {
  std::lock_guard lock(mu_);
  udp_ = std::move(fn);
}
void EngineStack::SetForwarding(TcpForwarding tcp, UdpForwarding udp) {
  std::lock_guard lock(mu_);
  tcp_forward_ = std::move(tcp);
  udp_forward_ = std::move(udp);
}

// This and SetActiveServices may come in either order: each replaces its half and recomputes the
// diversion from both.
void EngineStack::SetServiceAddrs(std::map<netip::Addr, std::string> addrs) {
  std::lock_guard lock(mu_);
  services_ = std::move(addrs);
  DivertLocked();
}
std::optional<std::string> EngineStack::ServiceOf(const netip::Addr& addr) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(addr);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}
void EngineStack::SetActiveServices(std::set<std::string> services) {
  std::lock_guard lock(mu_);
  active_ = std::move(services);
  DivertLocked();
}

void EngineStack::DivertLocked() {
  if (closed_) return;
  DivertRule rule;
  for (const auto& [addr, name] : services_)
    if (active_.contains(name)) rule.addrs.push_back(addr);
  std::vector<DivertRule> rules;
  if (!rule.addrs.empty()) rules.push_back(std::move(rule));
  wrapper_.SetDivert(std::move(rules));
}
bool EngineStack::ServiceActive(const std::string& name) const {
  std::lock_guard lock(mu_);
  return active_.contains(name);
}
// Only stores the switch: OnTcp and OnUdp do not consult it.
void EngineStack::SetProcessLocal(bool on) {
  std::lock_guard lock(mu_);
  local_ = on;
}
void EngineStack::SetProcessSubnets(bool on) {
  std::lock_guard lock(mu_);
  subnets_ = on;
}
bool EngineStack::ProcessLocal() const {
  std::lock_guard lock(mu_);
  return local_;
}
bool EngineStack::ProcessSubnets() const {
  std::lock_guard lock(mu_);
  return subnets_;
}

// Applies the difference between the old and new addresses: going from {a, b} to {b, c} removes a,
// adds c and leaves b untouched.
base::Status EngineStack::SetNetworkMap(NodeRecord self, Key node_key, std::vector<NodeRecord> peers) {
  std::vector<netip::Addr> want;
  for (const auto& p : self.addresses) want.push_back(p.addr());
  std::vector<netip::Addr> had;
  {
    std::lock_guard lock(mu_);
    had = addrs_;
    addrs_ = want;
    self_ = std::move(self);
    node_key_ = node_key;
    peers_ = std::move(peers);
  }
  link_->SetHostAddrs(want);
  for (const auto& a : had)
    if (std::find(want.begin(), want.end(), a) == want.end()) IgnoreFailure(stack_->RemoveAddress(kNic, a), "already gone");
  for (const auto& a : want) {
    if (std::find(had.begin(), had.end(), a) != had.end()) continue;
    // Added as a single host, /32 or /128, whatever the length of the prefix in the node record.
    if (auto st = stack_->AddAddress(kNic, netip::Prefix::Make(a, a.BitLen()).value()); !st) return st;
  }
  return base::Ok();
}

NodeRecord EngineStack::Self() const {
  std::lock_guard lock(mu_);
  return self_;
}

base::Task<base::Result<packet::Conn>> EngineStack::Dial(base::Context ctx, std::string network, netip::AddrPort dst) {
  netip::Addr from;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : addrs_)
      if (a.Is4() == dst.addr().Is4()) from = a;
  }
  if (!from.IsValid()) co_return base::Fail("no address of this node for " + dst.ToString());
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    // Port 0 leaves the choice of source port to the stack. The family follows `dst`, so "tcp4"
    // and "tcp6" act as plain "tcp".
    auto c = co_await stack_->DialTcp(ctx, netip::AddrPort(from, 0), dst);
    if (!c) co_return base::Fail(c.error());
    co_return packet::Conn::Stream(http::ByteStreamPtr(c->release()));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = stack_->DialUdp(netip::AddrPort(from, 0), dst);
    if (!c) co_return base::Fail(c.error());
    co_return packet::Conn::Datagram(std::move(*c));
  }
  co_return base::Fail("unknown network " + network);
}

}  // namespace kestramar::mesh
