#pragma once
// A relay the node hosts for relayed mesh paths when its map names one,
// and the admission task that keeps the relay's admitted node keys in step
// with the server. The relay itself is started through a seam (the data
// plane's in a running node, a fake in tests).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/config.h"
#include "internal/controlproto/proto.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/wakeup.h"
#include "platform/http/handler.h"

namespace kestramar::controlclient {
class Client;
}

namespace kestramar::agent {

inline constexpr std::chrono::seconds kAdmitBackoffStart{1};
inline constexpr std::chrono::seconds kAdmitBackoffCap{30};

struct relayOptions {
  std::string Dir;
  std::string HostName;
  std::string RelayAddr;
  std::string STUNAddr;
  LogFunc Logf;
  std::string CertSHA256;  // set: no TLS listener of its own, this pin
};

// A running relay.
class hostedRelay {
 public:
  virtual ~hostedRelay() = default;
  virtual http::Handler Handler() = 0;
  // Its own listening address; empty when embedded in the server's listener.
  virtual std::string RelayAddr() const = 0;
  virtual std::string STUNAddr() const = 0;
  virtual std::string CertSHA256() const = 0;
  // Replaces the admitted node keys at once, and stores them.
  virtual base::Status SetAllowed(std::vector<controlproto::NodeKey> keys) = 0;
  // Returns once the relay's listeners have ended.
  virtual void Close() = 0;
};

using RelayStarter = std::function<base::Result<std::shared_ptr<hostedRelay>>(relayOptions)>;

// The data plane's relay, when this build has one.
base::Result<std::shared_ptr<hostedRelay>> startDataplaneRelay(relayOptions o);

struct relayRun {
  controlproto::RelayService svc;
  std::shared_ptr<hostedRelay> relay;
  base::Context ctx = base::Context::Background().WithCancel();  // cancelled to end the admission task
  std::shared_ptr<base::Wakeup> done;
  std::mutex mu;
  int keys = 0;  // guarded by mu: the keys of the last admission update

  // The admission task: the stream, and its back-off of 1 to 30 s on
  // `clock` while it is down. The relay keeps its last set meanwhile.
  base::Task<void> admit(std::shared_ptr<controlclient::Client> c, LogFunc logf, const base::Clock& clock);
};

struct relayHandler {
  http::Handler serve;
};

}  // namespace kestramar::agent
