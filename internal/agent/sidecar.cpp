// The services step of every applied map: the sidecar and the SSH server
// from the map's services, and the engine's intercepts that feed them.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/entry.h"
#include "internal/agent/sidecar.h"
#include "internal/agent/ssh.h"
#include "internal/controlclient/client.h"
#include "platform/http/byte_stream.h"

namespace kestramar::agent {

// Brings the sidecar and the SSH server in line with an applied map, then tells the engine which
// address and port pairs to hand over to them. A service is created when the map asks for it and
// none is running, updated in place by later maps, and dropped when a map lacks it or is not
// active. The two factories below wire each service to the agent through callbacks. The services
// are settled before the intercepts, because the pair list is read from their updated state.
void Agent::syncServicesLocked(const std::shared_ptr<const controlproto::Netmap>& m) {
  record("services");
  if (!eng) return;
  const bool active = m && m->status.state == "active";
  const controlproto::SidecarService* sidecarSvc = active && m->services.sidecar ? &*m->services.sidecar : nullptr;
  const controlproto::SSHService* sshSvc = active && m->services.ssh ? &*m->services.ssh : nullptr;

  if (sidecarSvc && !sidecar) {
    auto s = newSidecar();
    // On failure the pointer stays null, so the next applied map that still has the service tries
    // again.
    if (!s)
      logLine(fmt::format("sidecar: {}", s.error().message()));
    else sidecar = std::move(*s);
  }
  if (sidecar) {
    // The update comes before the close: without a service it empties the site list and removes
    // the local certificate copies, which close alone does not do.
    sidecar->update(sidecarSvc ? std::optional(*sidecarSvc) : std::nullopt);
    if (!sidecarSvc) {
      closeSidecarLocked();
      sidecar.reset();
    }
  }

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
  // With two sites and a node holding two addresses this gives four pairs: port 443 of each site
  // and port 22 of each node address.
  if (sidecar) pairs = sidecar->ports();
  if (ssh && m)
    for (const auto& a : m->self.addresses) pairs.emplace_back(a, 22);
  if (pairs.empty()) {
    // The engine is told even when there is nothing to intercept, so that it does not keep the
    // pairs of an earlier map.
    eng->SetIntercept({}, {});
    return;
  }
  eng->SetIntercept(std::move(pairs), [sc = sidecar, sshS = ssh](http::ByteStreamPtr conn, netip::AddrPort src,
                                                                  netip::AddrPort dst) -> base::Task<void> {
    if (dst.port() == 22 && sshS) {
      co_await sshS->handle(std::move(conn), src.addr(), src.port());
      co_return;
    }
    if (sc) {
      co_await sc->handle(std::move(conn), src, dst);
      co_return;
    }
    conn->Close();
  });
}

void Agent::closeSidecarLocked() {
  record("sidecar");
  if (sidecar) sidecar->close();
}

// The callbacks hold the agent by plain pointer, so the agent must outlive every task that can
// still call them.
base::Result<std::shared_ptr<agent::sidecar>> Agent::newSidecar() {
  sidecarDeps d;
  d.logf = [this](std::string_view line) { logLine(line); };
  d.clock = clock_;
  d.certRetry = cfg.CertRetryInterval;
  d.certPath = [this](std::string_view domain) { return sidecarCertPath(domain); };
  d.spawn = [this](std::string name, base::Task<void> task) {
    // Refused only once the agent closes, which ends the sidecar too.
    if (!spawn(name, std::move(task))) logLine(fmt::format("sidecar: {} not started: the node is closing", name));
  };
  d.getCert = [this](base::Context ctx, std::string domain) -> base::Task<base::Result<controlproto::CertResponse>> {
    // Asked for at each call and not once at creation, so a certificate retry uses the client of
    // that moment.
    auto c = controlClient();
    if (!c) co_return base::Fail(kNotConnected);
    auto r = co_await c->Cert(std::move(ctx), std::move(domain));
    co_return r;
  };
  d.getAssertion = [this](base::Context ctx, std::string peer,
                          std::string domain) -> base::Task<base::Result<controlproto::AssertionResponse>> {
    auto c = controlClient();
    if (!c) co_return base::Fail(kNotConnected);
    auto r = co_await c->Assertion(std::move(ctx), std::move(peer), std::move(domain));
    co_return r;
  };
  d.unavailable = [](const base::Failure& f) { return controlclient::Unavailable(f); };
  d.executor = cfg.Executor;
  d.whois = [this](const netip::Addr& addr) -> base::Result<controlproto::Node> {
    auto w = WhoIs(addr);
    if (!w) return base::Fail(w.error());
    return std::move(w->Node);
  };
  d.netstack = cfg.Netstack;
  d.dialNamed = [this](base::Context ctx, netip::AddrPort dst) -> base::Task<base::Result<http::ByteStreamPtr>> {
    // The local reference keeps this engine alive while the dial is suspended, even if engPtr is
    // replaced meanwhile.
    std::shared_ptr<dataplane::Engine> e = engPtr.load();
    if (!e) co_return base::Fail("sidecar: no backend");
    auto c = co_await e->DialNamed(std::move(ctx), dst);
    if (!c) co_return base::Fail(c.error());
    http::ByteStreamPtr s = c->TakeStream();
    if (!s) co_return base::Fail("sidecar: no backend");
    co_return s;
  };
  // A shared_ptr must own the sidecar before start runs, since start takes weak_from_this for its
  // request handler.
  auto s = std::make_shared<agent::sidecar>(std::move(d));
  if (auto st = s->start(); !st) return base::Fail(st.error());
  return s;
}

base::Result<std::shared_ptr<sshServer>> Agent::newSSHServer() {
  sshDeps d;
  d.logf = [this](std::string_view line) { logLine(line); };
  d.clock = clock_;
  return newSSHServerIn(std::move(d), cfg.StateDir);
}

}  // namespace kestramar::agent
