#pragma once
// The relay a node serves for one relay region of the mesh: a relay server
// over HTTPS, a STUN server on UDP, and an admission rule that lets only
// the node keys the control server names use it. The relay server asks a
// loopback admission server of its own about every client (fail-closed:
// an admission server that cannot be asked refuses the client).
//
// Embedded (CertSHA256 given), the caller serves Handler on its own HTTPS
// listener and reports the pin it gives; standalone, the relay loads or
// makes a self-signed certificate for HostName and serves TLS on
// RelayAddr itself, reporting that certificate's pin.
//
// Files in Dir (mode 0700), each written whole (a temporary file, flushed
// and renamed into place) with mode 0600:
//   relay-node.key   the relay server's private key, "privkey:" + 64 hex
//   relay.crt        standalone: the certificate (PEM CERTIFICATE)
//   relay.key        standalone: its P-256 key (PEM EC PRIVATE KEY)
//   allowlist.json   the last admission list, node keys in text form
// Until the first SetAllowed the saved list is in force; with no usable
// list every client is refused.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/netip/netip.h"

namespace kestramar::http {
class Certificate;
class Runtime;
class Server;
}  // namespace kestramar::http
namespace kestramar::relay {
class Server;
}
namespace kestramar::stun {
class Server;
}

namespace kestramar::dataplane {

struct RelayOptions {
  std::string Dir;
  std::string HostName;   // written into the standalone certificate
  std::string RelayAddr;  // standalone: where TLS is served
  std::string STUNAddr;
  LogFunc Logf;            // none: lines are dropped
  std::string CertSHA256;  // set: embedded, this is the pin reported
  // The loops it runs on; none: a small runtime of its own.
  http::Runtime* Runtime = nullptr;
  // The system clock when null; must outlive the relay.
  const base::Clock* Clock = nullptr;
};

inline constexpr std::string_view kRelayNodeKeyFile = "relay-node.key";
inline constexpr std::string_view kRelayCertFile = "relay.crt";
inline constexpr std::string_view kRelayCertKeyFile = "relay.key";
inline constexpr std::string_view kAllowlistFile = "allowlist.json";
// The body of every path that is not one of the relay's own.
inline constexpr std::string_view kRelayFallbackBody = "kestramar relay\n";
// A refusal of the same key is logged at most once in this time.
inline constexpr std::chrono::seconds kRefusalLogEvery{60};

using NodeKeySet = std::unordered_set<controlproto::NodeKey>;

class Relay {
 public:
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // 64 lower-case hex digits of the certificate's SHA-256 (standalone), or
  // the embedded caller's pin.
  std::string CertSHA256() const { return certHash; }
  // The TLS listener's address; empty when embedded.
  std::string RelayAddr() const { return relayAddr; }
  netip::AddrPort STUNAddr() const;
  // "/relay", "/relay/probe", "/relay/latency-check", "/generate_204", and
  // 200 kRelayFallbackBody for every other path.
  http::Handler Handler() const { return handler; }
  // Replaces the admission set at once, saves the list as given, and has
  // the relay server ask again about every connected client, so that a
  // dropped key loses its connection now.
  void SetAllowed(const std::vector<controlproto::NodeKey>& keys);
  // Stops everything and waits for the serving tasks. Idempotent.
  void Close();

  // The admission server's handler: {"NodePublic","Source"} in, {"Allow"}
  // out; 400 "bad request" for a body that is not one such object within
  // its first 4,096 bytes.
  http::Task<void> admit(http::ResponseWriter& w, http::Request& r);
  void saveAllowlist(const std::vector<controlproto::NodeKey>& keys);
  void loadAllowlist();
  // The admission set in force; null until loaded or set.
  std::shared_ptr<const NodeKeySet> allowedSet() const { return allowed.load(); }
  relay::Server* relayServer() const { return srv.get(); }

 private:
  friend base::Result<std::shared_ptr<Relay>> StartRelay(RelayOptions opts);
  explicit Relay(RelayOptions o);
  base::Status start();
  void logRefusal(const controlproto::NodeKey& k, std::string_view source);
  void taskStarted();
  void taskEnded();
  std::string dirFile(std::string_view name) const;

  RelayOptions opts;
  LogFunc logf;
  const base::Clock* clock = nullptr;
  std::unique_ptr<http::Runtime> ownRuntime;  // before the servers: they go first
  http::Runtime* runtime = nullptr;
  std::unique_ptr<relay::Server> srv;
  std::unique_ptr<http::Server> https;
  std::unique_ptr<http::Server> admitSrv;
  std::unique_ptr<stun::Server> stun;
  base::Context ctx = base::Context::Background().WithCancel();
  std::string certHash;
  std::string relayAddr;
  http::Handler handler;
  std::atomic<std::shared_ptr<const NodeKeySet>> allowed;
  std::mutex saveMu;

  // The serving tasks (admission server, TLS server, STUN server).
  std::mutex wgMu;
  std::condition_variable wgDone;
  int wg = 0;
  bool closed = false;

  std::mutex refusedMu;
  std::unordered_map<controlproto::NodeKey, base::TimePoint> refusedLogged;
};

base::Result<std::shared_ptr<Relay>> StartRelay(RelayOptions opts);

// Files of the relay.

// Writes `data` to `path` whole: a temporary file beside it with `mode`,
// flushed to disk and renamed over `path`, then the directory flushed, so
// a crash leaves the old content or the new one. `beforeRename` (tests)
// runs between the write and the rename; its failure is returned and the
// old file stays.
base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600,
                             const std::function<base::Status()>& beforeRename = nullptr);
// Creates `dir` and its missing parents with mode 0700.
base::Status makeDirs(const std::string& dir);
// The key stored at `path`, or a new one written there when the file does
// not exist. A file that does not hold a key fails, and is left as it is.
base::Result<NodePrivate> loadOrCreateRelayKey(const std::string& path);
// The certificate in `dir` when it is valid for `hostName` for more than
// 30 days from `now`; otherwise a new self-signed pair written there.
base::Result<std::shared_ptr<const http::Certificate>> loadOrCreateCert(const std::string& dir,
                                                                        const std::string& hostName,
                                                                        base::TimePoint now);
// "[" + the first five characters of the key's standard base64 + "]";
// empty for the zero key.
std::string relayShortKey(const controlproto::NodeKey& k);

}  // namespace kestramar::dataplane
