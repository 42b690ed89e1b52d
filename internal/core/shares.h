#pragma once
// Shares of apps between organisations: the source offers one of its apps
// with a choice of ports, an optional device check and an optional end of
// validity; the target accepts and names which of its users, teams and team
// roles may use it; either side ends it.
//
// The operations are members of Service (core.h); this header holds the
// input and view records and the steps that run inside a caller's write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::store {
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

inline constexpr std::string_view kShareOffered = "offered";
inline constexpr std::string_view kShareAccepted = "accepted";
inline constexpr std::string_view kShareRevoked = "revoked";
inline constexpr std::string_view kShareOutgoing = "outgoing";
inline constexpr std::string_view kShareIncoming = "incoming";

// How long a partner device's released addresses stay out of circulation
// in the organisation that gave them.
inline constexpr std::int64_t kShareReleaseQuarantineMs = 86'400'000;

// The input of CreateShare.
struct ShareInput {
  std::string ResourceID;
  std::string TargetOrgSlug;
  std::string Description;
  std::vector<std::string> PortIDs;  // empty: every port of the app, also later ones
  std::string DeviceCheckID;         // empty: none
  std::optional<base::TimePoint> ValidUntil;
};

// A share as one of its two organisations sees it. The source sees its
// conditions (PortIDs, the device check); the target sees what it gets
// (the app's description, the offered ports, its own subjects and, once
// accepted, the addresses where its devices reach the app).
struct ShareView {
  std::string ID;
  std::string Direction;  // "outgoing" or "incoming"
  std::string Status;
  std::string ResourceID;
  std::string ResourceName;
  std::string ResourceDescription;
  std::string OrgName;  // the other organisation's
  std::string OrgSlug;
  std::string Description;
  std::vector<std::string> PortIDs;
  std::vector<PortSpec> Ports;
  std::string DeviceCheckID;
  std::string DeviceCheckName;
  std::optional<base::TimePoint> ValidUntil;
  std::vector<SubjectView> Subjects;
  std::vector<netip::Addr> Addresses;
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> AcceptedAt;
  std::string AcceptedBy;
  std::optional<base::TimePoint> RevokedAt;
  std::string RevokedBy;

  friend bool operator==(const ShareView&, const ShareView&) = default;
};

// The IP addresses among `texts`, in order; texts that do not parse are
// skipped.
std::vector<netip::Addr> parseAddrs(const std::vector<std::string>& texts);

// Inside the caller's write: replaces the subjects of share `share_id` in
// the target organisation `org_id`. Repeated (type, id) pairs are stored
// once; every subject must exist (checkSubject, field "subjects"), and the
// first that does not fails the call, so the caller's rollback keeps the
// subjects stored before.
base::Status setShareSubjects(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                              std::string_view share_id, const std::vector<SubjectRef>& subjects);

// Inside the caller's write: when no accepted share joins organisations `a`
// and `b` any more (in either direction), deletes the addresses each gave
// the other's devices, quarantining them in the giving organisation for
// kShareReleaseQuarantineMs, and the addresses each gave the other's apps
// (not quarantined: apps take them from the virtual pool, not the device
// ranges). Nothing happens while a share still joins them.
base::Status releasePairIfUnused(const base::Context& ctx, store::Tx& tx, std::string_view a,
                                 std::string_view b);

}  // namespace kestramar::core
