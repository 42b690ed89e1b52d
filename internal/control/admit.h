#pragma once
// Relay admission: which node keys a relay may admit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/policy/policy.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kestramar::control {

class ControlServer;
class orgMap;

// The node keys of the snapshot's active devices and of the partner devices
// in its flows, sorted by their 32 bytes, each once.
std::vector<controlproto::NodeKey> admittedKeys(const policy::OrgState& s, base::TimePoint t);

// One computation of a relay's list: the keys, or nothing when the caller
// is not (or no longer) a relay.
using admitSource = std::function<std::optional<std::vector<controlproto::NodeKey>>(const base::Context&)>;

// An instance gateway: re-read each time, then the keys of every device of
// the organisations it serves, at the store's time.
admitSource sharedRelaySource(ControlServer& s, std::string gateway_id, std::string machine);
// A relay node of an organisation: its map in the current snapshot must
// offer a relay service.
admitSource orgRelaySource(ControlServer& s, std::shared_ptr<orgMap> worker, std::string device_id);

// Sorts by the 32 bytes and drops repeats (already sorted input stays as
// it is).
void sortKeys(std::vector<controlproto::NodeKey>& keys);

}  // namespace kestramar::control
