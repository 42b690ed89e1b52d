#pragma once
// The local API's view of the hosted stacks, and the answer to a ping.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netip/netip.h"

namespace kestramar::localapi {

struct StackStatus {
  std::string Kind;
  std::string Name;
  std::string State;                 // "starting" or "running"
  std::string Error;                 // left out when empty
  std::vector<netip::Addr> Addresses;  // the stack's own; left out when empty
  std::int64_t Peers = 0;
  friend bool operator==(const StackStatus&, const StackStatus&) = default;
};

struct PingResult {
  std::string Peer;
  netip::Addr IP;
  std::string Endpoint;   // left out when empty (relayed)
  std::int64_t Relay = 0;  // the relay region; left out when 0
  std::string RelayName;  // left out when empty
  std::chrono::nanoseconds Latency{0};  // an integer count of nanoseconds
  friend bool operator==(const PingResult&, const PingResult&) = default;
};

void AppendJSON(std::string& out, const StackStatus& s);
std::string ToJSON(const StackStatus& s);
std::string ToJSON(const PingResult& p);

}  // namespace kestramar::localapi
