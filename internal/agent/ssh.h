#pragma once
// The node's SSH server. It has no socket of its own: the engine hands it
// each intercepted connection to port 22 of the node's addresses. Who may
// log in, and as which local user, is decided only by the map's rules
// (source prefix and user name), once, at the handshake; the "none"
// authentication method is the only one that can succeed.
//
// Each connection runs the SSH library's event loop on a thread of its own
// over one end of a socket pair; the other end is spliced to the
// intercepted stream. Everything of one connection (its sessions, their
// processes' terminals and pipes) is served by that loop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

inline constexpr std::string_view kSSHHostKeyFile = "ssh_host_ed25519_key";
inline constexpr std::string_view kSSHHostKeyComment = "kestramar host key";
inline constexpr std::chrono::seconds kSSHHandshakeLimit{30};
inline constexpr int kSSHMaxConns = 64;
inline constexpr int kSSHMaxSessions = 10;
inline constexpr std::chrono::minutes kSSHTooManyLogEvery{1};

// What the server takes from its agent.
struct sshDeps {
  std::function<void(std::string_view line)> logf;
  const base::Clock* clock = nullptr;
  // The agent's effective user id (a seam for tests).
  std::function<uid_t()> euid;
};

// The host key at `path`, as private-key text that the SSH library reads:
// the file when it exists (a parse failure is the result); a new Ed25519
// key written there privately when it does not. Any other failure to read
// leaves the file alone and is the result.
base::Result<std::string> loadHostKey(const std::string& path);

struct sshServer : std::enable_shared_from_this<sshServer> {
  sshDeps deps;
  std::string host;  // the host key's text
  std::atomic<std::shared_ptr<const std::vector<controlproto::SSHRule>>> rules;

  // Replaces the rules with a copy of `r`.
  void setRules(const std::vector<controlproto::SSHRule>& r);
  // Whether some rule admits `user` (exactly) from `src`; false before
  // the first rules.
  bool allowed(const netip::Addr& src, const std::string& user) const;
  // Serves one intercepted connection until it ends.
  base::Task<void> handle(http::ByteStreamPtr conn, netip::Addr src, std::uint16_t srcPort);

  // Connections being served, bounded by kSSHMaxConns.
  std::atomic<int> conns{0};
  std::mutex logMu;
  base::TimePoint lastTooMany{};
};

// A server with the host key of `stateDir`.
base::Result<std::shared_ptr<sshServer>> newSSHServerIn(sshDeps deps, const std::string& stateDir);

}  // namespace kestramar::agent
