#pragma once
// Device checks: named posture requirements of an organisation (operating
// systems with minimum versions, agent version, disk encryption, screen
// lock, rooted devices) that access rules, shares and OIDC clients name.

#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::sqlcgen {
struct DeviceCheck;
}  // namespace kestramar::sqlcgen

namespace kestramar::core {

// The input of a save; validate normalises it in place.
struct DeviceCheckInput {
  std::string Name;
  std::string Description;
  std::string MinAgentVersion;
  std::vector<policy::OSRequirement> OS;
  bool RequireDiskEncryption = false;
  bool RequireScreenLock = false;
  bool ForbidRoot = false;

  base::Status validate();
};

struct DeviceCheckView {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string MinAgentVersion;
  std::vector<policy::OSRequirement> OS;
  bool RequireDiskEncryption = false;
  bool RequireScreenLock = false;
  bool ForbidRoot = false;
  base::TimePoint CreatedAt{};
};

// The view of a stored check; an unreadable OS list is empty.
DeviceCheckView deviceCheckView(const sqlcgen::DeviceCheck& row);

// The stored JSON of a check's operating systems, the one pair that every
// writer and reader of the column uses: [{"os": ..., "minVersion": ...}]
// in the given order, "minVersion" always written (empty for any version).
// The reader gives no requirements for a text that is not such a list,
// or that holds an element without a string "os" (a "minVersion" that is
// absent or null is any version).
std::string osRequirementsJSON(const std::vector<policy::OSRequirement>& os);
std::vector<policy::OSRequirement> parseOSRequirements(std::string_view json);

}  // namespace kestramar::core
