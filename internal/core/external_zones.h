#pragma once
// External zones: public DNS zones an organisation proves it controls by a
// TXT record holding the zone's token, with the delegation of its ACME
// challenges to this server's challenge zone and the wildcard probe that
// tells whether the zone's wildcard points at an entry target.
//
// The operations are members of Service (core.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"

namespace kestramar::core {

// The owner names of the proof, the delegation and the wildcard probe are
// these labels followed by the zone.
inline constexpr std::string_view kZoneProofLabel = "_kestramar-challenge.";
inline constexpr std::string_view kZoneACMELabel = "_acme-challenge.";
inline constexpr std::string_view kZoneProbeLabel = "kestramar-check.";

inline constexpr std::string_view kZonePending = "pending";
inline constexpr std::string_view kZoneVerified = "verified";
inline constexpr std::string_view kZoneFailed = "failed";

// Results of the wildcard probe; empty when it did not run.
inline constexpr std::string_view kWildcardOK = "ok";
inline constexpr std::string_view kWildcardElsewhere = "elsewhere";
inline constexpr std::string_view kWildcardMissing = "missing";

struct ExternalZoneView {
  std::string ID;
  std::string Zone;
  std::string TXTName;
  std::string TXTToken;
  std::string VerificationStatus;
  std::optional<base::TimePoint> VerifiedAt;
  std::optional<base::TimePoint> LastCheckAt;
  std::int64_t Domains = 0;
  base::TimePoint CreatedAt{};
  std::string Wildcard;  // filled by VerifyExternalZone only
  std::string ACMEName;
  std::string ACMETarget;  // empty while the challenge zone server is off
  bool ACMEDelegated = false;

  friend bool operator==(const ExternalZoneView&, const ExternalZoneView&) = default;
};

// The view of a listed zone; `acme_zone` is the challenge zone, empty while
// its server is off.
ExternalZoneView zoneView(const sqlcgen::ListExternalZonesRow& row, std::string_view acme_zone);

}  // namespace kestramar::core
