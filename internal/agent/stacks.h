#pragma once
// Hosted stacks: further mesh nodes inside the agent's process, one per
// entry of the map's stack list, each with its own node key, registration,
// map stream, reporter and netstack engine, sharing the agent's control
// client. Exit tunnels are started through a seam (the real ones in a
// running node, a fake in tests); shared tunnels are counted per key.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/agent/config.h"
#include "internal/agent/exitnames.h"
#include "internal/controlproto/proto.h"
#include "internal/dataplane/engine.h"
#include "internal/extexit/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/wakeup.h"

namespace kestramar::http {
class Runtime;
}

namespace kestramar::agent {

// Runs a blocking close on the worker pool and waits for it without
// holding the caller's executor (on a stopping pool it runs here).
base::Task<void> closeOnPool(base::WorkerPool& pool, boost::asio::any_io_executor ex, std::function<void()> fn);

// A stack's task: the back-off between failed sessions.
inline constexpr std::chrono::seconds kStackBackoffStart{1};
inline constexpr std::chrono::seconds kStackBackoffCap{30};
// A session that held longer than this starts the back-off afresh.
inline constexpr std::chrono::seconds kStackSessionReset{30};

// What a tunnel start is given once its type is known: for "openvpn" the
// interface name and the working directory, for "wireguard" the parsed
// configuration.
struct tunnelSpec {
  std::string type;  // "openvpn" or "wireguard"
  std::string name;  // the stack's ref or the shared tunnel's key
  std::string dev;   // openvpn: "kmx" and 8 hex digits of the name
  std::string dir;   // openvpn: the working directory
  std::string config;
};

using TunnelStarter =
    std::function<base::Task<base::Result<std::shared_ptr<extexit::Tunnel>>>(base::Context ctx, tunnelSpec spec)>;

// The real tunnels: the openvpn program or the in-process WireGuard client.
TunnelStarter externalTunnels(boost::asio::any_io_executor ex, const base::Clock* clock, LogFunc logf);

struct stackRun {
  controlproto::HostedStack hs;
  base::Context ctx = base::Context::Background().WithCancel();  // cancelled to end the task
  std::shared_ptr<base::Wakeup> done;  // notified once the task has ended
  std::shared_ptr<base::Wakeup> live;  // the reporter's wake-up
  std::shared_ptr<mappedNames> mapped = std::make_shared<mappedNames>();
  // The task of the stack this one replaced under the same key: engine and
  // tunnel start only once it has ended.
  std::shared_ptr<base::Wakeup> prev;

  std::mutex mu;  // guards the five below
  std::shared_ptr<dataplane::Engine> eng;
  std::shared_ptr<extexit::Tunnel> tunnel;
  std::shared_ptr<const controlproto::Netmap> nm;
  std::string state = "starting";
  std::string err;

  std::shared_ptr<const controlproto::Netmap> netmap();
  std::shared_ptr<dataplane::Engine> engine();
  void setErr(const base::Failure& f);
};

// The loops every hosted stack's engine runs on: one runtime for all of
// them, made when the first engine starts, so that a stack adds no thread
// or descriptor of its own. Its owner keeps it until every stack engine
// has been closed; it is destroyed off its own threads.
class stackRuntime {
 public:
  stackRuntime();
  ~stackRuntime();
  stackRuntime(const stackRuntime&) = delete;
  stackRuntime& operator=(const stackRuntime&) = delete;
  http::Runtime& get();

 private:
  std::mutex mu_;
  std::unique_ptr<http::Runtime> rt_;  // guarded by mu_
};

struct sharedTunnel {
  std::shared_ptr<extexit::Tunnel> tun;
  int refs = 0;  // guarded by the agent's tunMu
};

}  // namespace kestramar::agent
