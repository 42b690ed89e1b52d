#pragma once
// A network monitor whose interfaces and changes a test sets.

#include <cstddef>
#include <mutex>

#include "platform/base/watched_count.h"
#include "platform/mesh/netmon.h"

namespace kestramar::mesh::testing {

class ScriptedNetMon final : public NetMon {
 public:
  explicit ScriptedNetMon(InterfaceList interfaces = {}) : interfaces_(interfaces), last_reported_(std::move(interfaces)) {}

  base::Result<InterfaceList> Interfaces() override;
  // Marks one check pending (absorbed when one already is) and counts the
  // call in `requests`.
  void RequestCheck() override;
  bool IsStatic() const override { return false; }

  // Replaces the list; the next check or `Change` reports it.
  void SetInterfaces(InterfaceList interfaces);
  // Makes the next `Interfaces` call fail with `message`, until cleared
  // with an empty one.
  void SetFailure(std::string message);
  // Reports the current list to every registered function now.
  void Change();
  // Runs the pending check, if any: reports the list when it differs from
  // the last one reported (at first, the list given at construction).
  // Says whether a check was pending.
  bool RunPendingCheck();
  bool CheckPending() const;

  // Every RequestCheck call, absorbed or not.
  base::WatchedCount requests;

 private:
  InterfaceList Snapshot() const;

  mutable std::mutex mu_;
  InterfaceList interfaces_;
  InterfaceList last_reported_;  // what the last report said (at first: the starting list)
  std::string failure_;
  bool pending_ = false;
};

}  // namespace kestramar::mesh::testing
