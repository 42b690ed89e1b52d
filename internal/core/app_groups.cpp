// App groups: the list with each group's number of apps, creation at the
// end of the order, renaming, reordering, deletion, and an app's membership.

#include "internal/core/app_groups.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/app_groups.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using base::Fail;

// Keeps an organisation's app groups and the group each app sits in. The group operations check
// the caller's right before they touch the store, while setting an app's group checks ownership of
// the app inside the transaction. Each change does its reads, writes and audit record in one
// Store.Write callback, so an error from any step, the audit record included, leaves nothing of
// the change behind. The views handed back are read again after the transaction has ended.
const authz::Permission kResourcesManage = "resources.manage";
constexpr std::string_view kGroupExists = "an app group with this name exists";

// Refusals of an order share one code and field; the message alone tells a wrong count or
// duplicate from an unknown id.
base::Failure OrderErr(std::string_view message) {
  return ErrBadRequest("invalid_order", "ids", "{}", message);
}

}  // namespace

base::Status requireGroupAdmin(const authn::Principal& p) {
  if (!p.OrgWide(kResourcesManage))
    return Fail(ErrForbidden("not_org_admin", "only org admins manage app groups"));
  return base::Ok();
}

base::Result<std::string> validGroupName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  // The limit counts bytes after trimming: "  Tools " becomes "Tools" with 5, while 60 letters of
  // two bytes each make 120 and are refused.
  if (trimmed.empty() || trimmed.size() > kMaxGroupName) {
    return Fail(ErrBadRequest("invalid_name", "name", "name is required (max. 60 characters)"));
  }
  return std::string(trimmed);
}

// Reads groups and memberships separately and joins them in memory. The result keeps the order in
// which the query returns the groups.
Result<std::vector<AppGroupView>> Service::ListAppGroups(const base::Context& ctx,
                                                         const authn::Principal& p) {
  requireOrg(p.OrgID);
  const auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(const auto groups, q.ListAppGroups(ctx));
  KM_ASSIGN_OR_RETURN(const auto members, q.ListAppGroupMembers(ctx));
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> apps;
  // The first membership of a group creates its counter at 0 before adding one, so a group without
  // apps has no entry here and needs the fallback to 0 below.
  for (const auto& m : members) ++apps[m.AppGroupID];
  std::vector<AppGroupView> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    auto it = apps.find(g.ID);
    out.push_back({.ID = g.ID,
                   .Name = g.Name,
                   .Position = g.Position,
                   .Apps = it == apps.end() ? 0 : it->second,
                   .CreatedAt = FromMs(g.CreatedAt)});
  }
  return out;
}

// Searches the full list instead of reading one row, so the view carries the same position and app
// count as a listing.
Result<AppGroupView> Service::appGroup(const base::Context& ctx, const authn::Principal& p,
                                       std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto all, ListAppGroups(ctx, p));
  for (auto& g : all) {
    if (g.ID == id) return std::move(g);
  }
  return Fail(ErrNotFound("app group"));
}

Result<AppGroupView> Service::SaveAppGroup(const base::Context& ctx, const authn::Principal& p,
                                           std::string_view id, std::string_view name) {
  KM_TRY(requireGroupAdmin(p));
  KM_ASSIGN_OR_RETURN(const std::string trimmed, validGroupName(name));
  const std::string org = p.OrgID;
  const bool create = id.empty();
  // The id is fixed before the transaction because the insert, the audit record and the final read
  // all need the same one.
  const std::string group_id = create ? secrets::NewID() : std::string(id);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    if (create) {
      // No position is passed: the insert places the group after the highest one. With positions 0
      // and 1, deleting 0 and creating again gives 2.
      KM_TRY(uniqueErr(
          q.CreateAppGroup(
              ctx, {.ID = group_id, .OrgID = "", .Name = trimmed, .CreatedAt = now, .UpdatedAt = now}),
          "app_group_exists", kGroupExists));
    } else {
      KM_ASSIGN_OR_RETURN(
          const auto changed,
          uniqueErr(q.RenameAppGroup(ctx, {.Name = trimmed, .UpdatedAt = now, .OrgID = "", .ID = group_id}),
                    "app_group_exists", kGroupExists));
      // The update reports the rows it matched. Saving a group under its present name still counts
      // as a change and is audited; zero means the organisation has no such group.
      if (changed == 0) return Fail(ErrNotFound("app group"));
    }
    return audit::Org(ctx, tx, org, p.Actor(), create ? "app_group.create" : "app_group.update", "app_group",
                      group_id, {{"name", trimmed}});
  }));
  return appGroup(ctx, p, group_id);
}

Result<std::vector<AppGroupView>> Service::OrderAppGroups(const base::Context& ctx, const authn::Principal& p,
                                                          const std::vector<std::string>& ids) {
  KM_TRY(requireGroupAdmin(p));
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto groups, q.ListAppGroups(ctx));
    const std::set<std::string_view> distinct(ids.begin(), ids.end());
    // The first test catches duplicates, the second a wrong count. With groups a, b and c, the ids
    // a, b, b are three but two distinct, and c, b are too few. An organisation without groups
    // passes with an empty list.
    if (distinct.size() != ids.size() || ids.size() != groups.size()) {
      return Fail(OrderErr("name every app group once"));
    }
    const std::int64_t now = tx.NowMillis();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      KM_ASSIGN_OR_RETURN(
          const auto changed,
          q.SetAppGroupPosition(
              ctx, {.Position = static_cast<std::int64_t>(i), .UpdatedAt = now, .OrgID = "", .ID = ids[i]}));
      // An id from elsewhere passes the count check and is caught here, perhaps after earlier
      // positions were written; failing undoes those. Distinct ids, equal in number to the groups
      // and each matching a row, must name every group once.
      if (changed == 0) return Fail(OrderErr("unknown app group"));
    }
    audit::Value::List order(ids.begin(), ids.end());
    return audit::Org(ctx, tx, org, p.Actor(), "app_group.update", "app_group", "",
                      {{"order", std::move(order)}});
  }));
  return ListAppGroups(ctx, p);
}

Status Service::DeleteAppGroup(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  KM_TRY(requireGroupAdmin(p));
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Read before deleting, both to answer 404 for an unknown id and to have the name for the
    // audit record.
    KM_ASSIGN_OR_RETURN(const auto group, notFound(q.GetAppGroup(ctx, id), "app group"));
    KM_TRY(q.DeleteAppGroup(ctx, group.ID));
    return audit::Org(ctx, tx, org, p.Actor(), "app_group.delete", "app_group", group.ID,
                      {{"name", group.Name}});
  });
}

Result<ResourceView> Service::SetResourceGroup(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view resource_id, std::string_view group_id) {
  requireOrg(p.OrgID);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto resource, notFound(q.GetResource(ctx, resource_id), "resource"));
    // The right asked for here is ownership of the app, not the group admin right, so this check
    // needs the stored resource first.
    KM_TRY(requireResourceOwner(ctx, q, p, resource.ID));
    if (resource.Kind != kKindApp)
      return Fail(ErrBadRequest("apps_only", "groupId", "only apps go into groups"));
    std::string group_name;
    if (!group_id.empty()) {
      auto group = q.GetAppGroup(ctx, group_id);
      if (!group) return Fail(ErrBadRequest("invalid_group", "groupId", "unknown app group"));
      group_name = group->Name;
      // Setting replaces an earlier membership: an app in one group moves to the other, and
      // repeating the same group succeeds.
      KM_TRY(q.SetAppGroupMember(ctx, {.OrgID = "", .ResourceID = resource.ID, .AppGroupID = group->ID}));
    } else {
      // An empty group id takes the app out of its group; for an app that has none this succeeds
      // too, and the audit record then carries an empty group name.
      KM_TRY(q.ClearAppGroupMember(ctx, resource.ID));
    }
    return audit::Org(ctx, tx, org, p.Actor(), "resource.update", "resource", resource.ID,
                      {{"name", resource.Name}, {"group", group_name}});
  }));
  return GetResource(ctx, p, resource_id);
}

}  // namespace kestramar::core
