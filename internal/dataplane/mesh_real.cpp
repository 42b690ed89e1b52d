#include <boost/asio/io_context.hpp>

#include "internal/dataplane/mesh.h"
#include "platform/http/runtime.h"
#include "platform/mesh/engine_stack.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/mesh/wrapper.h"

namespace kestramar::dataplane {

namespace {

class RealMesh final : public Mesh {
 public:
  RealMesh(std::unique_ptr<mesh::Engine> eng, const base::Clock& clock, boost::asio::any_io_executor ex)
      : eng_(std::move(eng)), clock_(clock), stack_(*eng_, ex, clock, base::Logger()) {}
  ~RealMesh() override { Close(); }

  base::Status Start() { return stack_.Start(); }

  mesh::Key DiscoPublic() const override { return eng_->traversal().DiscoPublic(); }
  mesh::Metrics& Metrics() override { return eng_->metrics(); }

  void SetHandOff(HandOff hook) override { eng_->wrapper().SetPostFilterHook(std::move(hook)); }
  void StartPackets() override { eng_->wrapper().Start(); }
  void InstallFilter(mesh::FilterSpec spec) override {
    auto running = eng_->wrapper().CurrentFilter();
    eng_->SetFilter(mesh::Filter::Make(std::move(spec), running.get(), clock_, {}, &eng_->metrics()));
  }
  void SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<mesh::MasqRecord> table) override {
    eng_->SetMasquerade(own4, own6, std::move(table));
  }

  void SetLookups(mesh::PeerLookups lookups) override { eng_->SetLookups(std::move(lookups)); }
  void SetSelf(mesh::NodeRecord self) override { eng_->SetSelf(std::move(self)); }
  base::Status Resync(const mesh::Key& k) override { return eng_->Resync(k); }
  base::Status ForceHandshake(const mesh::Key& k) override { return eng_->ForceHandshake(k); }
  base::Status Reconfig(const mesh::WireGuardConfig& wg, const mesh::RouterConfig& router,
                        const mesh::DnsConfig& dns) override {
    return eng_->Reconfig(wg, router, dns);
  }
  void SetStatusCallback(std::function<void()> fn) override { eng_->SetStatusCallback(std::move(fn)); }
  mesh::EngineStatus Status() const override { return eng_->Status(); }
  void Ping(const netip::Addr& addr, mesh::EnginePing type, std::size_t size, mesh::EnginePingCallback done) override {
    eng_->Ping(addr, type, size, std::move(done));
  }

  base::Status SetPrivateKey(const mesh::Key& k) override { return eng_->traversal().SetPrivateKey(k); }
  void SetRelayMap(mesh::RelayMap map) override { eng_->traversal().SetRelayMap(std::move(map)); }
  void SetNetworkUp(bool up) override { eng_->traversal().SetNetworkUp(up); }
  void UpdateNetworkMap(const mesh::NodeRecord& self, std::span<const mesh::NodeRecord* const> changed,
                        std::span<const mesh::Key> removed) override {
    eng_->traversal().UpdateNetworkMap(self, changed, removed);
  }
  void SetNetInfoCallback(std::function<void(const mesh::NetInfo&)> fn) override {
    eng_->traversal().SetNetInfoCallback(std::move(fn));
  }
  void SetEndpointsCallback(std::function<void(const std::vector<netip::AddrPort>&)> fn) override {
    eng_->traversal().SetEndpointsCallback(std::move(fn));
  }

  void SetFlowHandlers(mesh::EngineStack::TcpFlowHandler tcp, mesh::EngineStack::UdpFlowHandler udp) override {
    stack_.SetTcpFlowHandler(std::move(tcp));
    stack_.SetUdpFlowHandler(std::move(udp));
  }
  void SetForwarding(mesh::EngineStack::TcpForwarding tcp, mesh::EngineStack::UdpForwarding udp) override {
    stack_.SetForwarding(std::move(tcp), std::move(udp));
  }
  void SetServiceAddrs(std::map<netip::Addr, std::string> addrs) override { stack_.SetServiceAddrs(std::move(addrs)); }
  void SetActiveServices(std::set<std::string> services) override { stack_.SetActiveServices(std::move(services)); }
  base::Status SetStackNetworkMap(mesh::NodeRecord self, mesh::Key nodeKey) override {
    return stack_.SetNetworkMap(std::move(self), nodeKey, {});
  }
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, netip::AddrPort dst) override {
    return stack_.Dial(std::move(ctx), std::move(network), dst);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    stack_.Close();
    eng_->Close();
  }

 private:
  std::unique_ptr<mesh::Engine> eng_;
  const base::Clock& clock_;
  mesh::EngineStack stack_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Mesh>> NewMesh(MeshSetup setup) {
  if (!setup.runtime || !setup.clock) return base::Fail("mesh: no runtime or clock");
  mesh::EngineConfig c;
  c.listen_port = setup.listenPort;
  c.disco_private = setup.discoPrivate;
  c.device = std::move(setup.device);
  c.router = std::move(setup.router);
  c.os_dns = std::move(setup.osDNS);
  c.netmon = setup.netMon;
  c.dialer = setup.dialer;
  c.runtime = setup.runtime;
  c.clock = setup.clock;
  c.log = setup.log;
  c.debug = setup.debug;
  auto eng = mesh::Engine::Create(std::move(c));
  if (!eng) return base::Fail(eng.error());
  auto m = std::make_unique<RealMesh>(std::move(*eng), *setup.clock, setup.runtime->io().get_executor());
  if (auto st = m->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Mesh>(std::move(m));
}

}  // namespace kestramar::dataplane
