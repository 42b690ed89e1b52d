// Status reports: while a map stream is open, changes of the host
// information, endpoints, containers and WireGuard leg go to the server,
// merged over 100 ms and repeated after a failure.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "internal/controlclient/client.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {

// Sends the server what has changed on the node, and lets a network change reset the connections.
// Other code only notifies reportCh; the reporter wakes, waits out the debounce, reads the current
// values and compares them with those last accepted. The accepted values move on only after a
// successful report, so a failure leaves the differences to be sent again. Cancelling ctx ends the
// loop at its next wait.
base::Task<void> Agent::reporter(base::Context ctx, std::shared_ptr<controlclient::Client> c,
                                 controlproto::DiscoKey disco, controlproto::Hostinfo baseline) {
  controlproto::Hostinfo accepted = std::move(baseline);
  std::shared_ptr<const std::vector<controlproto::Container>> acceptedContainers;
  std::optional<controlproto::WireGuardLeg> acceptedLeg;
  for (;;) {
    if (!co_await reportCh->Wait(ctx)) co_return;
    if (!co_await base::Sleep(ctx, *clock_, kReportDebounce)) co_return;
    // Triggers of the debounce are covered by this report.
    if (reportCh->Pending() && !co_await reportCh->Wait(ctx)) co_return;
    controlproto::Report rep;
    rep.discoKey = disco;
    controlproto::Hostinfo hi;
    std::shared_ptr<const std::vector<controlproto::Container>> cs;
    {
      // The values are copied under the lock, which is released before the report is awaited.
      std::lock_guard lock(mu);
      hi = hostinfoLocked();
      if (eng) {
        dataplane::LiveState live = eng->Live();
        // Endpoints and home relay go into each report while there is an engine; they are not
        // compared with earlier ones.
        rep.endpoints = std::move(live.endpoints);
        rep.homeRelay = live.homeRelay;
      }
      cs = containers;
    }
    if (hi != accepted) rep.hostinfo = hi;
    if (cs && (!acceptedContainers || *cs != *acceptedContainers)) rep.containers = *cs;
    std::optional<controlproto::WireGuardLeg> leg;
    if (cfg.wgLeg) leg = cfg.wgLeg();
    if (leg && (!acceptedLeg || *leg != *acceptedLeg)) rep.wireguard = leg;
    const bool sentContainers = rep.containers.has_value();
    const bool sentLeg = rep.wireguard.has_value();
    base::Status sent = co_await c->Report(ctx, std::move(rep));
    ++hooks_->reportsDone;
    noteChange();
    if (!sent) {
      // Continuing with a cancelled context leads to the wait at the top, which then ends the
      // task.
      if (ctx.Done()) continue;
      logLine(fmt::format("report: {}", sent.error().message()));
      if (!co_await base::Sleep(ctx, *clock_, kReportRetry)) continue;
      // Wakes the loop itself, so the retry needs no further change on the node.
      reportCh->Notify();
      continue;
    }
    accepted = std::move(hi);
    if (sentContainers) acceptedContainers = cs;
    if (sentLeg) acceptedLeg = leg;
  }
}

void Agent::triggerReport() { reportCh->Notify(); }

void Agent::NetworkChanged() {
  if (std::shared_ptr<dataplane::Engine> e = engPtr.load()) e->NetworkChanged();
  {
    std::lock_guard lock(mu);
    if (dns) dns->networkChanged();
    if (client) client->Close();
  }
  netCh->Notify();
  reportCh->Notify();
}

}  // namespace kestramar::agent
