#pragma once
// An organisation's settings record: its address ranges and pools, DNS
// zones and upstreams, approval switches, lifetimes and feature switches.
// Read with GetOrgSettings of Service (core.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::core {

struct OrgSettings {
  std::string IPv4Range;      // device IPv4 addresses
  std::string IPv6Range;      // device IPv6 addresses
  std::string MappingPoolV4;  // one /22 per internet resource
  std::string MappingPoolV6;  // one /118 per internet resource
  std::string VirtualPoolV4;  // virtual ranges of routes, app addresses
  std::vector<std::string> DNSZones;      // lower case, no trailing dot, sorted; never absent
  std::vector<std::string> DNSUpstreams;  // DNS-over-HTTPS URLs; never absent
  bool DeviceApproval = false;
  bool RouteSelfApproval = true;
  std::int64_t IdpCheckIntervalSeconds = 900;
  std::int64_t SessionTTLSeconds = 43200;
  std::int64_t NodeKeyTTLSeconds = 15552000;
  bool InstallRootCA = false;
  std::string ACMEEmail;
  bool RequireSecondFactor = false;
  bool HealthChecks = true;
  // Always present when read; absent in an update, they keep what is stored.
  std::optional<bool> WireGuardDevices;
  std::optional<bool> EntryStrict;

  // Checks the value as an update must pass it (the first failure is the
  // answer) and normalises it in place: the five ranges and pools trimmed,
  // the zones lower-cased without a trailing dot, sorted and unique.
  base::Status validate();

  friend bool operator==(const OrgSettings&, const OrgSettings&) = default;
};

// Whether `zone` (already lower case, without a trailing dot) is one or
// more labels of 1 to 63 letters, digits and hyphens, neither beginning nor
// ending with a hyphen, joined by single dots.
bool validZone(std::string_view zone);

}  // namespace kestramar::core
