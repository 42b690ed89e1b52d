#pragma once
// Version comparison of agents and operating systems, and the device-check
// predicate built on it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestramar::policy {

struct Device;
struct DeviceCheck;

// Reads a version such as "v1.2.3" or "2.10-beta.4" as its leading numeric
// components. Blanks around the text and one lower-case "v" in front are
// ignored; parsing stops at the first part that has anything after its
// digits. Returns nothing when the text has no leading number or a component
// does not fit in a signed 64-bit integer.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// Both versions parse and a >= b; missing components count as zero.
bool VersionAtLeast(std::string_view a, std::string_view b);
// Both versions parse and a < b; false when either does not parse.
bool Outdated(std::string_view a, std::string_view b);

// Whether the device meets every requirement of the check.
bool Satisfied(const DeviceCheck& check, const Device& device);

}  // namespace kestramar::policy
