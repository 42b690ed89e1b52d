#pragma once
// Maps after live-state patches: a device going online or offline, new
// endpoints, keys or home relay. Such a patch changes no flow, so a map it
// touches is its previous map with the patched devices' peer records
// refreshed, and only the sections that do not come from the flows are
// compiled again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/policy/policy.h"

namespace kestramar::policy {

// The previous map of a device; null when there is none.
using PreviousMap = std::function<const controlproto::Netmap*(const std::string& device_id)>;

// Up to this many patched devices in one batch, each updated map searches
// its peers for every patched device; beyond it, the map's peers are walked
// once and each is looked up among the patched devices.
inline constexpr std::size_t kLivePatchLimit = 16;

// The maps of the named devices of `after` at now, the bytes that
// Compile(after, now, &device_ids) gives, built from the previous maps where
// that is sound: `after` is a Clone of `before` whose patches (its
// partners' included) changed only live state (SameAccessInputs), and
// `basis`, the access record every previous map was compiled with, is still
// the record of `after` at now. Where these do not hold, every map is
// compiled whole; so is a map without a previous active one, and a map in
// which a patched device whose online state changed competes for a route
// (the online candidate is preferred).
Compiled CompileLive(const OrgState& before, const OrgState& after, TimePoint now,
                     const std::vector<std::string>& device_ids, const std::shared_ptr<const Access>& basis,
                     const PreviousMap& previous);

}  // namespace kestramar::policy
