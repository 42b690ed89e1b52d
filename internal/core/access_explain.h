#pragma once
// The explanation of one user's access to one resource: the ordered steps
// from the account to the resource's availability, each passed or failed.

#include <string>

namespace kestramar::core {

// One step: "account", "rule", "approval", "schedule", "device",
// "device_check" or "available".
struct AccessCheck {
  std::string Key;
  bool OK = false;
  std::string Detail;

  friend bool operator==(const AccessCheck&, const AccessCheck&) = default;
};

}  // namespace kestramar::core
