#pragma once
// Device checks: named posture requirements of an organisation (operating
// systems with minimum versions, agent version, disk encryption, screen
// lock, rooted devices) that access rules, shares and OIDC clients name.

#include <string>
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

}  // namespace kestramar::core
