#pragma once
// The access record: every permitted connection of one snapshot at one
// moment, indexed by device (package-internal).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// One side of a flow: a device and the snapshot it lives in.
struct End {
  const OrgState* o = nullptr;
  const Device* d = nullptr;
  DevIdx idx = 0;
  // 0 for the snapshot being compiled, 1 + the partner's position otherwise.
  std::uint16_t slot = 0;
};

// One permitted connection from a source device to a destination device.
struct Flow {
  End src;
  End dst;
  const App* app = nullptr;
  std::vector<AppPort> ports;
  std::string host;
  Addr virtual_;
  bool share = false;
  std::vector<std::string> domains;
  bool entry = false;
  std::vector<std::string> sidecar;
  std::vector<std::string> sshUsers;
  bool diag = false;
  bool health = false;
  bool server = false;
};

// How a device uses a resource that it serves itself.
struct LocalUse {
  bool all = false;
  std::vector<std::string> domains;
  std::vector<std::string> sidecar;
};

// Side tables that the exit routing and the resource states fill.

// What one device sends through one exit device.
struct ExitUse {
  // Some all-traffic internet resource uses this exit.
  bool full = false;
  // Address blocks of the domain-limited resources that use it, in the order
  // the uses were recorded; may repeat.
  std::vector<Prefix> blocks;
};

// One internet resource that a device may use, from one granting rule.
struct InternetUse {
  const App* app = nullptr;
  std::string mode;  // "optional", "default", "required" or empty
  int rank = 2;      // 0: the rule names a user, 1: a role, 2: anything else
  std::string rule;
};

// The state of one resource for one device.
struct ResState {
  std::string state;  // "granted", "blocked", "pending", "scheduled", "unavailable"
  std::string check;  // for "blocked": the failed device check's name
  std::string internet;  // for "granted": the rule's internet mode
};

struct Access {
  std::vector<Flow> flows;
  // Flow indices per device, ascending: byDev[slot][device index].
  std::vector<std::vector<std::vector<std::uint32_t>>> byDev;
  std::optional<TimePoint> next;
  std::vector<AddrNeed> needs;
  std::vector<AppNeed> appNeed;
  std::map<std::string, std::map<std::string, ExitUse>> exits;
  std::map<std::string, std::vector<InternetUse>> internet;
  std::map<std::string, std::map<std::string, ResState>> res;
  // Keyed by device index and resource index of the snapshot, which order
  // exactly as their ids do.
  std::map<DevIdx, std::map<AppIdx, LocalUse>> local;
  TimePoint now{};

  // Moves `next` to t when t lies after now and before the current `next`.
  void at(TimePoint t, TimePoint now);
  void add(Flow f);
  void addLocal(DevIdx device, AppIdx app, const std::vector<std::string>* domains,
                const std::vector<std::string>& sidecar);
  void needApp(AppNeed need);

  // The flow indices of the device (empty when it has none).
  const std::vector<std::uint32_t>& FlowsOf(std::uint16_t slot, DevIdx idx) const;
};

struct Memo {
  std::mutex mu;
  TimePoint now{};
  std::shared_ptr<Access> acc;
  // The same result for readers on the warm path, which take no lock:
  // verdicts such as DNS answers read it from many threads at once.
  std::atomic<std::shared_ptr<Access>> published;
};

}  // namespace kestramar::policy
