#pragma once
// The userspace TCP/IP stack of a mesh engine: fed by the wrapper's stack
// hook (packets that came over WireGuard and that the engine leaves to the
// stack, and packets the host sends to an active service's address, which
// the wrapper diverts here) and sending through the wrapper towards peers.
// With a packet device, the node's own addresses are the host's: what the
// stack sends to them (its answers to the host's connections) goes out
// through the device instead.
//
// It takes every destination (promiscuous, any source): for each new TCP
// or UDP flow it asks the owner's flow handler, which refuses the flow,
// handles it, or leaves it to the stack; a flow left to the stack goes to
// the forwarding function the owner installs, and is refused without one.
// It also keeps which of its addresses belong to which service, the active
// services, the local-address and subnet switches and its network map,
// and dials "tcp" and "udp" over the mesh from the node's own address.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/mesh/node_record.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"
#include "platform/ustack/stack.h"

namespace kestramar::mesh {

class Engine;
class Wrapper;
class WrapperLink;

class EngineStack {
 public:
  using TcpFlowHandler = std::function<ustack::TcpForward(const ustack::TcpFlowId&)>;
  using UdpFlowHandler = std::function<ustack::UdpForward(const ustack::UdpFlowId&)>;
  // What a flow left to the stack becomes.
  using TcpForwarding = std::function<ustack::TcpForward::Handler(const ustack::TcpFlowId&)>;
  using UdpForwarding = std::function<ustack::UdpForward::Handler(const ustack::UdpFlowId&)>;

  // Over `engine`'s wrapper; `engine` must outlive the stack.
  EngineStack(Engine& engine, boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log);
  // Over `wrapper`, which must outlive the stack.
  EngineStack(Wrapper& wrapper, boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log);
  ~EngineStack();
  EngineStack(const EngineStack&) = delete;
  EngineStack& operator=(const EngineStack&) = delete;

  // Installs the stack as the wrapper's stack hook.
  base::Status Start();
  void Close();

  void SetTcpFlowHandler(TcpFlowHandler fn);
  void SetUdpFlowHandler(UdpFlowHandler fn);
  void SetForwarding(TcpForwarding tcp, UdpForwarding udp);

  // The addresses of an active service are diverted from the device to
  // the stack.
  void SetServiceAddrs(std::map<netip::Addr, std::string> addrs);
  std::optional<std::string> ServiceOf(const netip::Addr& addr) const;
  void SetActiveServices(std::set<std::string> services);
  bool ServiceActive(const std::string& name) const;
  void SetProcessLocal(bool on);
  void SetProcessSubnets(bool on);
  bool ProcessLocal() const;
  bool ProcessSubnets() const;

  // The node itself (its addresses become the stack's) and its peers.
  base::Status SetNetworkMap(NodeRecord self, Key node_key, std::vector<NodeRecord> peers);
  NodeRecord Self() const;

  // "tcp" or "udp" to `dst` from the node's address of its family.
  base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, netip::AddrPort dst);

  ustack::Stack& stack() { return *stack_; }

 private:
  ustack::TcpForward OnTcp(const ustack::TcpFlowId& id);
  ustack::UdpForward OnUdp(const ustack::UdpFlowId& id);
  // With mu_ held: hands the active services' addresses to the wrapper.
  void DivertLocked();

  Wrapper& wrapper_;
  std::shared_ptr<WrapperLink> link_;
  std::unique_ptr<ustack::Stack> stack_;
  mutable std::mutex mu_;
  TcpFlowHandler tcp_;
  UdpFlowHandler udp_;
  TcpForwarding tcp_forward_;
  UdpForwarding udp_forward_;
  std::map<netip::Addr, std::string> services_;
  std::set<std::string> active_;
  bool local_ = false, subnets_ = false;
  NodeRecord self_;
  Key node_key_{};
  std::vector<NodeRecord> peers_;
  std::vector<netip::Addr> addrs_;  // the stack's own, from self
  bool closed_ = false;
};

}  // namespace kestramar::mesh
