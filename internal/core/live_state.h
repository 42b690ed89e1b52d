#pragma once
// The values of the domain service's in-memory maps: live state reported
// since the process started (resource health, containers, WireGuard legs)
// and the cached signing keys. All are lost at a restart and rebuilt by new
// reports or on first use.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"

namespace kestramar::jose {
class Signer;
}  // namespace kestramar::jose

namespace kestramar::core {

// The result of one health check of a resource.
struct ResourceHealth {
  bool Reachable = false;
  std::string Reason;
  base::TimePoint CheckedAt{};

  friend bool operator==(const ResourceHealth&, const ResourceHealth&) = default;
};
// Resource id to its last health check, per organisation.
using OrgHealth = std::map<std::string, ResourceHealth>;

// The containers a gateway device reported last, and when.
struct reportedContainers {
  base::TimePoint at{};
  std::vector<controlproto::Container> containers;
};

// An organisation's active signing key of one algorithm, opened and
// prepared for signing.
struct signer {
  std::string KeyID;
  std::string Algorithm;  // "RS256" or "ES256"
  std::shared_ptr<const jose::Signer> Key;
};

// The last reported leg of a WireGuard device.
struct WireGuardLegStatus {
  controlproto::WireGuardLeg Leg;
  base::TimePoint ReportedAt{};
};

// The algorithms of the signing keys that are cached per organisation.
inline constexpr std::string_view kSignerAlgorithms[] = {"RS256", "ES256"};

// Keys of the maps: organisation id + "/" + the second part.
inline std::string OrgKey(std::string_view org_id, std::string_view second) {
  std::string key;
  key.reserve(org_id.size() + 1 + second.size());
  key.append(org_id).append("/").append(second);
  return key;
}

}  // namespace kestramar::core
