/*
 * Plays a network monitor from a list of interfaces that a test sets, with reports going out when
 * the test calls Change or RunPendingCheck. One mutex guards the list, the last report and the
 * pending mark.
 */
#include "platform/mesh/testing/scripted_netmon.h"

#include <cstdint>

namespace kestramar::mesh::testing {

base::Result<InterfaceList> ScriptedNetMon::Interfaces() {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return base::Fail(failure_);
  return WithoutInterface(interfaces_, TunnelInterface());
}

void ScriptedNetMon::RequestCheck() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // The mark is set before the count rises, so a test woken by `requests` finds the check pending.
  static_cast<void>(requests.TryAdd(SIZE_MAX));
}

void ScriptedNetMon::SetInterfaces(InterfaceList interfaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}

void ScriptedNetMon::SetFailure(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

InterfaceList ScriptedNetMon::Snapshot() const {
  std::lock_guard lock(mu_);
  return WithoutInterface(interfaces_, TunnelInterface());
}

void ScriptedNetMon::Change() {
  InterfaceList now = Snapshot();
  {
    std::lock_guard lock(mu_);
    last_reported_ = now;
  }
  // Called without the lock, since a registered function may call Interfaces, which takes it.
  NotifyChange(now);
}

bool ScriptedNetMon::RunPendingCheck() {
  // Taken before locking, because Snapshot locks the same non-recursive mutex.
  InterfaceList now = Snapshot();
  {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    pending_ = false;
    if (last_reported_ == now) return true;
    last_reported_ = now;
  }
  NotifyChange(now);
  return true;
}

bool ScriptedNetMon::CheckPending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace kestramar::mesh::testing
