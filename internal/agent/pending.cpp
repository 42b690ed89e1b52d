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

}  // namespace kestramar::agent
