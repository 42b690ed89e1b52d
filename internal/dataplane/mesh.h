#pragma once
// What the data-plane engine asks of the mesh engine, in one narrow
// interface: the real one (NewMesh) assembles platform/mesh's engine and
// its userspace stack; unit tests use the recording fake of
// internal/dataplane/testing/recording_mesh.h.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/mesh/dns_config.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/engine_stack.h"
#include "platform/mesh/filter.h"
#include "platform/mesh/hook_verdict.h"
#include "platform/mesh/inspect.h"
#include "platform/mesh/masquerade.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/node_record.h"
#include "platform/mesh/os_dns.h"
#include "platform/mesh/router.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"
#include "platform/packet/datagram_conn.h"
#include "platform/packet/device.h"
#include "platform/ustack/stack.h"

namespace kestramar::http {
class Runtime;
}
namespace kestramar::mesh {
class HostDialer;
}

namespace kestramar::dataplane {

// The packet path's parts and the engine's settings, as Start chose them.
struct MeshSetup {
  std::uint16_t listenPort = 0;
  mesh::Key discoPrivate{};
  std::unique_ptr<packet::PacketDevice> device;  // none: the no-op device
  std::unique_ptr<mesh::Router> router;
  std::shared_ptr<mesh::OsDns> osDNS;
  mesh::NetMon* netMon = nullptr;
  mesh::HostDialer* dialer = nullptr;
  http::Runtime* runtime = nullptr;
  const base::Clock* clock = nullptr;
  mesh::LogFunc log;
  bool debug = false;
};

// The inbound hand-off: what becomes of a packet that came over WireGuard
// and passed the filter.
using HandOff = std::function<mesh::HookVerdict(std::span<const std::uint8_t> packet, const mesh::PacketInfo& info)>;

class Mesh {
 public:
  virtual ~Mesh() = default;

  virtual mesh::Key DiscoPublic() const = 0;
  virtual mesh::Metrics& Metrics() = 0;

  // The packet wrapper.
  virtual void SetHandOff(HandOff hook) = 0;
  virtual void StartPackets() = 0;
  // A filter of `spec`, taking over the running filter's tracked flows.
  virtual void InstallFilter(mesh::FilterSpec spec) = 0;
  virtual void SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<mesh::MasqRecord> table) = 0;

  // The WireGuard side.
  virtual void SetLookups(mesh::PeerLookups lookups) = 0;
  virtual void SetSelf(mesh::NodeRecord self) = 0;
  virtual base::Status Resync(const mesh::Key& nodeKey) = 0;
  virtual base::Status ForceHandshake(const mesh::Key& nodeKey) = 0;
  // kNoChanges when nothing changed.
  virtual base::Status Reconfig(const mesh::WireGuardConfig& wg, const mesh::RouterConfig& router,
                                const mesh::DnsConfig& dns) = 0;
  virtual void SetStatusCallback(std::function<void()> fn) = 0;
  virtual mesh::EngineStatus Status() const = 0;
  virtual void Ping(const netip::Addr& addr, mesh::EnginePing type, std::size_t size,
                    mesh::EnginePingCallback done) = 0;

  // The traversal socket.
  virtual base::Status SetPrivateKey(const mesh::Key& nodePrivate) = 0;
  virtual void SetRelayMap(mesh::RelayMap map) = 0;
  virtual void SetNetworkUp(bool up) = 0;
  // The peers' records by their change since the last call: new or
  // changed records (each key once) and the node keys gone.
  virtual void UpdateNetworkMap(const mesh::NodeRecord& self, std::span<const mesh::NodeRecord* const> changed,
                                std::span<const mesh::Key> removed) = 0;
  virtual void SetNetInfoCallback(std::function<void(const mesh::NetInfo&)> fn) = 0;
  virtual void SetEndpointsCallback(std::function<void(const std::vector<netip::AddrPort>&)> fn) = 0;

  // The userspace stack.
  virtual void SetFlowHandlers(mesh::EngineStack::TcpFlowHandler tcp, mesh::EngineStack::UdpFlowHandler udp) = 0;
  virtual void SetServiceAddrs(std::map<netip::Addr, std::string> addrs) = 0;
  virtual void SetActiveServices(std::set<std::string> services) = 0;
  // The stack's record of this node (it reads no peer records).
  virtual base::Status SetStackNetworkMap(mesh::NodeRecord self, mesh::Key nodeKey) = 0;
  virtual base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network,
                                                      netip::AddrPort dst) = 0;

  // The stack first, then the engine with its packet path.
  virtual void Close() = 0;

  // What becomes of the flows the handlers leave to the stack (refused
  // without).
  virtual void SetForwarding(mesh::EngineStack::TcpForwarding, mesh::EngineStack::UdpForwarding) {}
};

using MeshFactory = std::function<base::Result<std::unique_ptr<Mesh>>(MeshSetup setup)>;

// The real mesh engine with its stack (local addresses and subnets taken,
// refusing every flow until handlers are set).
base::Result<std::unique_ptr<Mesh>> NewMesh(MeshSetup setup);

}  // namespace kestramar::dataplane
