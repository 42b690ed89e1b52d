#pragma once
// The local API's view of the hosted plain WireGuard devices of a gateway.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::localapi {

struct WireGuardDeviceStatus {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string State;                   // the nested node's state; "starting" before it exists
  std::string DeviceState;             // the map's status; left out when empty
  std::string Error;                   // left out when empty
  std::vector<netip::Addr> Addresses;  // left out when empty
  std::int64_t Peers = 0;
  base::TimePoint LastHandshake{};  // the epoch: none, left out
  netip::AddrPort Endpoint;         // left out when not valid
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  friend bool operator==(const WireGuardDeviceStatus&, const WireGuardDeviceStatus&) = default;
};

struct WireGuardStatus {
  std::string Listen;  // the bound address and port; left out when empty
  std::string Error;   // left out when empty
  std::vector<WireGuardDeviceStatus> Devices;  // always written, [] when none
  friend bool operator==(const WireGuardStatus&, const WireGuardStatus&) = default;
};

void AppendJSON(std::string& out, const WireGuardDeviceStatus& s);
void AppendJSON(std::string& out, const WireGuardStatus& s);
std::string ToJSON(const WireGuardStatus& s);

}  // namespace kestramar::localapi
