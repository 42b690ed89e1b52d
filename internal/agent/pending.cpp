// The services the lifecycle calls whose own parts are not in this build
// yet: each records its call (tests read the record) and does nothing else,
// so that the lifecycle around them runs and is tested as it will be.

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/dns.h"
#include "platform/base/asio_context.h"

namespace kestramar::agent {


void Agent::closeDNSStubLocked() {
  dns->close();
  record("dns");
}

base::Task<void> Agent::watchContainers(base::Context) {
  record("container watch");
  co_return;
}

base::Task<void> Agent::caTask(base::Context ctx) {
  record("ca task");
  base::IgnoreFailure(co_await base::Sleep(ctx, *clock_, std::chrono::hours(24 * 365)), "ends with Close");
  if (auto hook = hooks_->caEnd) co_await hook();
}

base::Task<void> Agent::postureTask(base::Context ctx) {
  record("posture task");
  base::IgnoreFailure(co_await base::Sleep(ctx, *clock_, std::chrono::hours(24 * 365)), "ends with Close");
  if (auto hook = hooks_->postureEnd) co_await hook();
}

std::optional<bool> Agent::measureDiskEncryption() { return std::nullopt; }



}  // namespace kestramar::agent
