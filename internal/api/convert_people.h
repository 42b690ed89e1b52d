#pragma once
// Conversions of the organisation's settings and of teams, their roles and
// memberships between the domain's records and the API's.

#include <string_view>

#include "internal/api/gen/records/org.h"
#include "internal/api/gen/records/teams.h"
#include "internal/core/networks_fwd.h"
#include "internal/core/org_settings.h"
#include "internal/db/sqlcgen/teams.h"
#include "platform/base/clock.h"

namespace kestramar::api {

// One to one, values unchanged (durations stay whole seconds).
apigen::OrgSettings orgSettingsJSON(const core::OrgSettings& s);
// The two optional switches stay absent when the request leaves them out.
core::OrgSettings orgSettingsInput(const apigen::OrgSettings& in);

// A team row (ListTeamsRow, GetTeamRow) with `can_manage` applied to its id.
template <class Row>
apigen::Team teamJSON(const Row& t, const core::TeamRightsFunc& can_manage) {
  apigen::Team out;
  out.CanManage = can_manage(t.ID);
  out.CreatedAt = base::FromUnixMillis(t.CreatedAt);
  out.Description = t.Description;
  out.Id = t.ID;
  out.MemberCount = t.MemberCount;
  out.Name = t.Name;
  out.NetworkCount = t.NetworkCount;
  return out;
}
apigen::TeamRole teamRoleJSON(const sqlcgen::TeamRole& role);
apigen::TeamMembership teamMembershipJSON(const sqlcgen::ListTeamMembersRow& m);

}  // namespace kestramar::api
