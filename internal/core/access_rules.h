#pragma once
// Access rules: one subject granted one resource of the organisation,
// narrowed to ports, public names, a path, a device check, a validity
// window and a session age, with an optional approval by a second person.
//
// The operations are members of Service (core.h); this header holds the
// input and view records and the pure steps the tests reuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/ownership.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

// A rule's creator or last editor: (type, id) as `creator` makes it.
using Identity = std::pair<std::string, std::string>;

inline constexpr std::string_view kRuleEveryone = "everyone";
inline constexpr std::string_view kRuleDevice = "device";

// The input of a create or an update; an update replaces every field.
struct AccessRuleInput {
  SubjectRef Subject;
  std::string ResourceID;
  std::vector<std::string> PortIDs;
  std::vector<std::string> DomainIDs;
  std::string Description;
  std::string Path;           // empty means "any"
  std::string DeviceCheckID;  // empty for none
  std::optional<base::TimePoint> ValidFrom;  // absent means now
  std::optional<base::TimePoint> ValidUntil;
  std::optional<std::int64_t> MaxSessionAgeS;
  bool ApprovalRequired = false;
  std::vector<std::string> SSHUsers;
  std::string InternetMode;  // empty means "optional"

  // Defaults, normalisation and the checks that need no stored rows.
  base::Status validate(base::TimePoint now);
};

// A rule as one caller sees it.
struct AccessRuleView {
  std::string ID;
  SubjectView Subject;
  std::string ResourceID;
  std::string ResourceName;
  std::vector<std::string> PortIDs;
  std::vector<std::string> DomainIDs;
  std::string Description;
  std::string Path;
  std::string DeviceCheckID;
  std::string DeviceCheckName;
  std::string ResourceKind;
  base::TimePoint ValidFrom{};
  std::optional<base::TimePoint> ValidUntil;
  std::optional<std::int64_t> MaxSessionAgeS;
  bool ApprovalRequired = false;
  std::vector<std::string> SSHUsers;
  std::string InternetMode;
  std::string ApprovedBy;
  std::optional<base::TimePoint> ApprovedAt;
  std::string Status;
  bool CanManage = false;
  std::vector<std::string> Approvers;
  bool CanApprove = false;
  base::TimePoint CreatedAt{};

  friend bool operator==(const AccessRuleView&, const AccessRuleView&) = default;
};

// The audit details of "access_rule.create" and "access_rule.update".
audit::Details ruleDetails(const AccessRuleInput& in);
// The logins of a rule's JSON column; empty when it holds no list.
std::vector<std::string> sshUsers(std::string_view column);
// A rule's status at `now_ms`: "expired", "pending_approval", "scheduled"
// or "active", first match wins.
std::string ruleStatus(std::int64_t now_ms, std::int64_t valid_from, const std::optional<std::int64_t>& valid_until,
                       bool approval_required, std::string_view approved_by);

}  // namespace kestramar::core
