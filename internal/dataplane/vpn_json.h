#pragma once
// The JSON forms of VPNConfig and HostInterface, for hosts that exchange
// them as JSON: keys in field order, every list an array (never null),
// prefixes and addresses in their usual text form.

#include <string>
#include <string_view>
#include <vector>

#include "internal/dataplane/engine.h"
#include "platform/base/result.h"

namespace kestramar::dataplane {

std::string VPNConfigJSON(const VPNConfig& c);
base::Result<VPNConfig> ParseVPNConfig(std::string_view json);
std::string HostInterfacesJSON(const std::vector<HostInterface>& list);
// A JSON array of interfaces; a missing list reads as an empty one.
base::Result<std::vector<HostInterface>> ParseHostInterfaces(std::string_view json);

}  // namespace kestramar::dataplane
