#pragma once
// The Engine API's records as this client reads them: JSON names matched
// regardless of case, unknown keys ignored, null read as absent, and a
// value of the wrong type failing the decoding.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::docker {

struct network {
  std::string IPAddress;
  std::string GlobalIPv6Address;
};
using Networks = std::map<std::string, network>;  // by network name

struct summary {
  struct port {
    std::uint16_t PrivatePort = 0;
    std::string Type;
  };
  std::vector<std::string> Names;
  std::string State;
  std::map<std::string, std::string> Labels;
  std::vector<port> Ports;
  Networks NetworkSettings;  // NetworkSettings.Networks
};

struct inspect {
  bool Running = false;      // State.Running
  Networks NetworkSettings;  // NetworkSettings.Networks
};

// One element of "/containers/json" each.
base::Result<std::vector<summary>> DecodeSummaries(std::string_view body);
// "/containers/NAME/json".
base::Result<inspect> DecodeInspect(std::string_view body);

// The address of a container on `network_name` (on any of its networks,
// tried in name order, when empty): per network its IPv4 address, then its
// global IPv6 address; the first that is an IP address, neither
// unspecified nor loopback, with an IPv4 address in IPv6 form made plain.
base::Result<netip::Addr> pickAddr(const Networks& networks, std::string_view network_name);

}  // namespace kestramar::docker
