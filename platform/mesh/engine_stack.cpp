#include "platform/mesh/engine_stack.h"

#include <algorithm>

#include "platform/http/byte_stream.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/wrapper.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::mesh {

namespace {
constexpr ustack::NicId kNic = 1;
}

// The stack's one NIC: what the wrapper hands to the stack is delivered to
// it, what the stack sends goes towards peers through the wrapper.
class WrapperLink final : public ustack::Link {
 public:
  WrapperLink(Wrapper& w, int mtu) : wrapper_(w), mtu_(mtu) {}
  int Mtu() const override { return mtu_; }
  bool Attach(std::shared_ptr<ustack::LinkSink> sink) override {
    std::lock_guard lock(mu_);
    if (sink_) return false;
    sink_ = std::move(sink);
    return true;
  }
  void Detach() override {
    std::lock_guard lock(mu_);
    sink_.reset();
  }
  void Send(ustack::PacketBuf packet) override {
    // A full injection queue drops the packet; the wrapper counts it.
    IgnoreFailure(wrapper_.InjectToPeers(packet.bytes()), "counted by the wrapper");
  }
  void Deliver(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return;
    std::shared_ptr<ustack::LinkSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (!sink) return;
    const std::uint16_t proto = (packet[0] >> 4) == 6 ? ustack::kIpv6 : ustack::kIpv4;
    sink->Deliver(proto, ustack::PacketBuf::Copy(packet));
  }

 private:
  Wrapper& wrapper_;
  const int mtu_;
  std::mutex mu_;
  std::shared_ptr<ustack::LinkSink> sink_;
};

EngineStack::EngineStack(Engine& engine, boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log)
    : engine_(engine) {
  ustack::Options o;
  o.tcp = true;
  o.promiscuous = true;
  o.spoofing = true;
  o.handle_local = true;
  stack_ = std::make_unique<ustack::Stack>(ex, clock, std::move(log), o);
  link_ = std::make_shared<WrapperLink>(engine.wrapper(), engine.wrapper().Mtu() > 0 ? engine.wrapper().Mtu() : 1280);
}

EngineStack::~EngineStack() { Close(); }

base::Status EngineStack::Start() {
  KM_TRY(stack_->CreateNic(kNic, link_));
  KM_TRY(stack_->SetRoutes({{netip::Prefix::Parse("0.0.0.0/0").value(), kNic},
                            {netip::Prefix::Parse("::/0").value(), kNic}}));
  stack_->SetTcpForwarder([this](const ustack::TcpFlowId& id) { return OnTcp(id); });
  stack_->SetUdpForwarder([this](const ustack::UdpFlowId& id) { return OnUdp(id); });
  std::weak_ptr<WrapperLink> weak = link_;
  engine_.wrapper().SetStackHook([weak](std::span<const std::uint8_t> p) {
    if (auto l = weak.lock()) l->Deliver(p);
  });
  return base::Ok();
}

void EngineStack::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  engine_.wrapper().SetStackHook({});
  stack_->Close();
}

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

void EngineStack::SetServiceAddrs(std::map<netip::Addr, std::string> addrs) {
  std::lock_guard lock(mu_);
  services_ = std::move(addrs);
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
}
bool EngineStack::ServiceActive(const std::string& name) const {
  std::lock_guard lock(mu_);
  return active_.contains(name);
}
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
  for (const auto& a : had)
    if (std::find(want.begin(), want.end(), a) == want.end()) IgnoreFailure(stack_->RemoveAddress(kNic, a), "already gone");
  for (const auto& a : want) {
    if (std::find(had.begin(), had.end(), a) != had.end()) continue;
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
