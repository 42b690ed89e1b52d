// The services step of every applied map: the SSH server from the map's
// SSH service, and the engine's intercepts that feed it.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/ssh.h"
#include "platform/http/byte_stream.h"

namespace kestramar::agent {

void Agent::syncServicesLocked(const std::shared_ptr<const controlproto::Netmap>& m) {
  record("services");
  if (!eng) return;
  const controlproto::SSHService* sshSvc = nullptr;
  if (m && m->status.state == "active" && m->services.ssh) sshSvc = &*m->services.ssh;

  if (sshSvc) {
    if (!ssh) {
      auto s = newSSHServer();
      if (!s)
        logLine(fmt::format("ssh: {}", s.error().message()));
      else ssh = std::move(*s);
    }
    if (ssh) ssh->setRules(sshSvc->rules);
  } else {
    ssh.reset();
  }

  std::vector<netip::AddrPort> pairs;
  if (ssh && m)
    for (const auto& a : m->self.addresses) pairs.emplace_back(a, 22);
  if (pairs.empty()) {
    eng->SetIntercept({}, {});
    return;
  }
  eng->SetIntercept(std::move(pairs),
                    [sshS = ssh](http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst) -> base::Task<void> {
                      if (dst.port() == 22 && sshS) {
                        co_await sshS->handle(std::move(conn), src.addr(), src.port());
                        co_return;
                      }
                      conn->Close();
                    });
}

base::Result<std::shared_ptr<sshServer>> Agent::newSSHServer() {
  sshDeps d;
  d.logf = [this](std::string_view line) { logLine(line); };
  d.clock = clock_;
  return newSSHServerIn(std::move(d), cfg.StateDir);
}

}  // namespace kestramar::agent
