#pragma once
// The local API's view of the hosted stacks.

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

void AppendJSON(std::string& out, const StackStatus& s);
std::string ToJSON(const StackStatus& s);

}  // namespace kestramar::localapi
