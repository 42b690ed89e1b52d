// The access explanation: which rule serves a user on a resource, and the
// first step on the way that fails. Device checks are judged with the
// policy compiler's own Satisfied, so the answer matches the nodes' maps.

#include "internal/core/access_explain.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/core/access_rules.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/ownership.h"
#include "internal/core/resources.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/policy/posture.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

namespace {

using base::Fail;

const authz::Permission kRulesRead = "accessrules.read";

// The rank of a rule for the user: expired 1, scheduled 2, pending 3,
// with a device check 4, plain 5.
int Rank(const sqlcgen::ListAccessRulesOfResourceRow& r, std::int64_t now) {
  if (r.ValidUntil && *r.ValidUntil <= now) return 1;
  if (r.ValidFrom > now) return 2;
  if (r.ApprovalRequired == 1 && r.ApprovedBy.empty()) return 3;
  if (r.DeviceCheckID) return 4;
  return 5;
}

// The rule of `resource_id` that serves the user best; the first of equal
// rank in the listing's order (resource name, creation time) wins. Only the
// resource's own rules are read, in creation order, which is the listing's
// order restricted to the resource.
Result<std::optional<sqlcgen::ListAccessRulesOfResourceRow>> bestRule(const base::Context& ctx,
                                                                      const store::OrgQ& q,
                                                                      std::string_view resource_id,
                                                                      std::string_view user_id, std::int64_t now) {
  KM_ASSIGN_OR_RETURN(auto rules, q.ListAccessRulesOfResource(ctx, resource_id));
  KM_ASSIGN_OR_RETURN(auto memberships, q.ListMembershipsOfUser(ctx, user_id));
  TextSet teams, roles;
  for (const auto& m : memberships) {
    teams.insert(m.TeamID);
    if (m.TeamRoleID) roles.insert(*m.TeamRoleID);
  }
  std::optional<sqlcgen::ListAccessRulesOfResourceRow> best;
  int best_rank = 0;
  for (auto& r : rules) {
    if (r.ResourceID != resource_id) continue;
    const bool names = (r.UserID && *r.UserID == user_id) || (r.TeamID && teams.contains(*r.TeamID)) ||
                       (r.TeamRoleID && roles.contains(*r.TeamRoleID));
    if (!names) continue;
    const int rank = Rank(r, now);
    if (!best || rank > best_rank) {
      best = std::move(r);
      best_rank = rank;
    }
  }
  return best;
}

std::string ruleSubjectName(const sqlcgen::ListAccessRulesOfResourceRow& r) {
  if (r.UserID) return r.UserEmail;
  if (r.TeamID) return r.TeamName;
  if (r.TeamRoleID) return r.TeamRoleTeamName + " / " + r.TeamRoleName;
  if (r.DeviceID) return r.DeviceName;
  return std::string(kRuleEveryone);
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

Result<std::vector<AccessCheck>> Service::CheckAccess(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view resource_id, std::string_view user_id) {
  const std::string org = p.OrgID;
  auto q = Store.Org(org);
  KM_ASSIGN_OR_RETURN(auto resource, notFound(q.GetResource(ctx, resource_id), "resource"));
  KM_ASSIGN_OR_RETURN(const auto access, netAccess::Load(ctx, q, p));
  // The resource's network is its host's, else its gateway's, as the
  // rule list joins it.
  std::string network;
  const std::string device_id = resource.HostDeviceID.value_or(resource.GatewayDeviceID.value_or(""));
  if (!device_id.empty()) {
    auto device = q.GetDevice(ctx, device_id);
    if (device) {
      network = device->NetworkID.value_or("");
    } else if (!device.error().Is(db::kNoRows)) {
      return Fail(device.error());
    }
  }
  if (!access.sees(p, kRulesRead, network)) return Fail(ErrNotFound("resource"));
  auto user = q.GetUser(ctx, user_id);
  if (!user) {
    if (!user.error().Is(db::kNoRows)) return Fail(user.error());
    return Fail(ErrBadRequest("invalid_user", "userId", "unknown user"));
  }

  std::vector<AccessCheck> steps;
  steps.push_back({"account", user->Status == "active", user->Status});
  AccessCheck available{"available", true, ""};
  if (auto reasons = resourceAvailability(ctx, org)) {
    if (auto it = reasons->find(resource.ID); it != reasons->end() && !it->second.empty()) {
      available = {"available", false, it->second};
    }
  }
  const auto finish = [&]() {
    steps.push_back(available);
    return steps;
  };
  if (!steps.front().OK) return finish();

  const std::int64_t now = ms(Store.Now());
  KM_ASSIGN_OR_RETURN(auto rule, bestRule(ctx, q, resource.ID, user->ID, now));
  if (!rule) {
    steps.push_back({"rule", false, ""});
    return finish();
  }
  steps.push_back({"rule", true, ruleSubjectName(*rule)});
  if (rule->ApprovalRequired == 1 && rule->ApprovedBy.empty()) {
    KM_ASSIGN_OR_RETURN(auto names, ruleApprovers(ctx, q, org, resource.ID,
                                                  {{rule->CreatedByType, rule->CreatedByID},
                                                   {rule->UpdatedByType, rule->UpdatedByID}}));
    steps.push_back({"approval", false, Join(names)});
    return finish();
  }
  if (rule->ValidFrom > now) {
    steps.push_back({"schedule", false, "scheduled"});
    return finish();
  }
  if (rule->ValidUntil && *rule->ValidUntil <= now) {
    steps.push_back({"schedule", false, "expired"});
    return finish();
  }
  KM_ASSIGN_OR_RETURN(const auto devices, userDevices(ctx, q, user->ID));
  steps.push_back({"device", !devices.empty(), ""});
  if (!devices.empty() && rule->DeviceCheckID) {
    KM_ASSIGN_OR_RETURN(const auto checks, deviceChecks(ctx, q));
    bool ok = false;
    if (auto it = checks.find(*rule->DeviceCheckID); it != checks.end()) {
      for (const auto& d : devices) {
        if (policy::Satisfied(it->second, d)) {
          ok = true;
          break;
        }
      }
    }
    steps.push_back({"device_check", ok, rule->DeviceCheckName});
  }
  return finish();
}

}  // namespace kestramar::core
