/*
 * Lists the running containers in a loop and keeps the latest list on the agent, waking the
 * reporter only when it differs. Each listing is converted to the protocol's form before it is
 * compared, under the agent's lock. A failed listing is logged and leaves the kept list alone. The
 * loop ends when the sleep between listings fails, as it does once the context is cancelled.
 */
#include "internal/agent/containers.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {

std::vector<controlproto::Container> toContainers(const std::vector<docker::Container>& listed) {
  std::vector<controlproto::Container> out;
  out.reserve(listed.size());
  for (const auto& c : listed) {
    controlproto::Container one{.name = c.Name, .service = c.Service, .networks = c.Networks};
    for (const auto& p : c.Ports) one.ports.push_back({.proto = p.Proto, .port = p.Port});
    out.push_back(std::move(one));
  }
  return out;
}

base::Task<void> Agent::watchContainers(base::Context ctx) {
  const std::chrono::nanoseconds interval =
      cfg.ContainerInterval > std::chrono::nanoseconds(0) ? cfg.ContainerInterval : kContainerInterval;
  for (;;) {
    auto listed = co_await listContainers_(ctx);
    if (listed) {
      auto now = std::make_shared<const std::vector<controlproto::Container>>(toContainers(*listed));
      bool changed = false;
      {
        std::lock_guard lock(mu);
        // No list yet counts as a change, so even an empty first listing is reported.
        changed = !containers || *containers != *now;
        // Replaces the pointer and leaves the old list untouched for anyone still holding it.
        if (changed) containers = now;
      }
      // Notified after the lock is released, so a woken reporter does not have to wait for it.
      if (changed) reportCh->Notify();
    } else if (!ctx.Done()) {
      // The client's failures already name it.
      const std::string& why = listed.error().message();
      logLine(why.starts_with("docker: ") ? why : fmt::format("docker: {}", why));
    }
    base::Status slept = co_await base::Sleep(ctx, *clock_, interval);
    if (!slept) break;
  }
}

}  // namespace kestramar::agent
