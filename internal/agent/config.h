#pragma once
// What a node agent is made with.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/posture.h"
#include "internal/controlproto/proto.h"
#include "internal/dataplane/engine.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"
#include "platform/http/dial.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::agent {

class Agent;
class TrustStore;
class CertIssuer;
namespace testing {
struct Access;
}

// Gets one finished log line.
using LogFunc = std::function<void(std::string_view line)>;
using ResolveFunc =
    std::function<base::Task<base::Result<std::vector<netip::Addr>>>(base::Context ctx, std::string host)>;

struct Config {
  std::string StateDir;  // required
  bool Netstack = false;
  std::string TUNName;
  std::uint16_t ListenPort = 0;
  LogFunc Logf;  // none: discarded; the engine gets it as it is
  bool Verbose = false;
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<controlproto::Posture> Posture;
  std::string RelayListenAddr;
  std::string RelaySTUNAddr;
  std::chrono::nanoseconds ExitProbeInterval{0};
  ResolveFunc Resolver;
  std::string Docker;
  std::chrono::nanoseconds ContainerInterval{0};
  packet::ConnDialFunc ExitDial;
  std::shared_ptr<agent::TrustStore> TrustStore;
  std::shared_ptr<dataplane::VPNHost> VPN;
  std::string OSVersion;
  std::string Hostname;
  std::string EntryHTTPSAddr;
  std::string EntryHTTPAddr;
  std::map<std::string, std::string> EntryPassthrough;
  std::string EntryFallback;
  std::string ACMEDirectory;
  std::string ACMERootsPEM;
  std::shared_ptr<agent::CertIssuer> EntryIssuer;
  // Told the name of each certificate the entry proxy's cache takes in
  // (obtained, renewed or loaded), once it serves it; it must not block.
  std::function<void(std::string_view name)> EntryCertificateStored;
  std::chrono::nanoseconds EntryCheckInterval{0};
  std::chrono::nanoseconds CertRetryInterval{0};
  http::DialFunc ControlDial;
  std::string RelayCertSHA256;
  bool EntryEmbedded = false;
  std::string WireGuardAddr;
  std::chrono::nanoseconds WireGuardIdle{0};
  std::shared_ptr<dataplane::Pipe> Pipe;
  std::string WireGuardKind;

  // Where the agent's coroutines run (required).
  boost::asio::any_io_executor Executor;
  // File writes and name lookups; none: a small pool of the agent's own.
  base::WorkerPool* Pool = nullptr;
  // Every timer; none: the system clock.
  const base::Clock* Clock = nullptr;

  // Copied into every engine's options (the node's and its hosted
  // stacks'): set by the server for its built-in gateway.
  bool NoLoopbackProxy = false;

 private:
  friend class Agent;
  friend struct testing::Access;
  // A nested agent's dialler, inherited from its host agent.
  http::DialFunc bypass;
  // The statistics of a nested agent's WireGuard leg.
  std::function<std::optional<controlproto::WireGuardLeg>()> wgLeg;
  // The mount table and block devices the posture is measured from.
  postureFiles postureFrom;
};

}  // namespace kestramar::agent
