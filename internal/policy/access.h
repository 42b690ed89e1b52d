#pragma once
// The access record: every permitted connection of one snapshot at one
// moment, indexed by device (package-internal).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// One side of a flow: a device by its index in the snapshot it lives in.
// Ends hold no pointers into device records, so the record stays valid for
// a clone whose patches changed only live state (see OrgState::Clone): the
// compiler reads the device through the snapshot it compiles.
struct End {
  DevIdx idx = 0;
  // 0 for the snapshot itself, 1 + the partner's position otherwise.
  std::uint16_t slot = 0;

  bool local() const { return slot == 0; }
  // Whether this end is the snapshot's own device at index i.
  bool is(DevIdx i) const { return slot == 0 && idx == i; }
  friend bool operator==(const End&, const End&) = default;
};

// The snapshot that holds the end's device, seen from `s`: s itself or one
// of its partners.
const OrgState& orgOf(const OrgState& s, const End& e);
const Device& deviceOf(const OrgState& s, const End& e);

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

// The flows of every device of one snapshot, as indices into the flow list:
// those of device i are flows[start[i]] up to flows[start[i + 1]], ascending.
struct DeviceFlows {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> flows;
};

struct Access {
  std::vector<Flow> flows;
  // Per slot (see End), built by index() once every flow is in.
  std::vector<DeviceFlows> byDev;
  std::optional<TimePoint> next;
  std::vector<AddrNeed> needs;
  std::vector<AppNeed> appNeed;
  // Per device of the snapshot, by index: the exits it sends traffic
  // through (by exit device index), the internet resources it may use, and
  // the states of the resources it is named for (by resource index).
  std::vector<std::map<DevIdx, ExitUse>> exits;
  std::vector<std::vector<InternetUse>> internet;
  std::vector<std::map<AppIdx, ResState>> res;
  // Keyed by device index and resource index of the snapshot, which order
  // exactly as their ids do.
  std::map<DevIdx, std::map<AppIdx, LocalUse>> local;
  TimePoint now{};

  // Moves `next` to t when t lies after now and before the current `next`.
  void at(TimePoint t, TimePoint now);
  void add(Flow f);
  // Builds byDev; device_counts[slot] is the number of devices in the slot.
  void index(const std::vector<std::size_t>& device_counts);
  void addLocal(DevIdx device, AppIdx app, const std::vector<std::string>* domains,
                const std::vector<std::string>& sidecar);
  void needApp(AppNeed need);

  // The flow indices of the device (empty when it has none).
  std::span<const std::uint32_t> FlowsOf(std::uint16_t slot, DevIdx idx) const;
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
