#pragma once
// For the relay benchmarks: the relay lab (internal/dataplane/testing/
// relay_lab.h) with its relay as a process of its own,
// bench/dataplane_relay_bench relay-serve, pinned to one core
// (KM_RELAY_CORE, default 11), and the three engines started on it.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/dataplane/testing/relay_lab.h"

namespace kestramar::bench {

struct RelayLabWithProcess {
  std::unique_ptr<dataplane::testing::RelayLab> lab;
  pid_t relay = -1;
};

// bench/dataplane_relay_bench, found beside the running program.
inline std::string RelayProgram() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "dataplane_relay_bench";
}

inline base::Result<RelayLabWithProcess> StartRelayLabWithProcess() {
  RelayLabWithProcess out;
  KM_ASSIGN_OR_RETURN(out.lab, dataplane::testing::RelayLab::Create());
  const char* core = std::getenv("KM_RELAY_CORE");
  KM_ASSIGN_OR_RETURN(out.relay, out.lab->StartRelayProcessInR(RelayProgram(), core ? std::atoi(core) : 11));
  KM_TRY(out.lab->StartEngines());
  return out;
}

}  // namespace kestramar::bench
