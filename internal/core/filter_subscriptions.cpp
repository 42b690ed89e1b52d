// Filter subscriptions: which filter lists apply to the whole organisation,
// to a team or to a user.

#include "internal/audit/audit.h"
#include "internal/core/dns.h"
#include "internal/core/errors.h"
#include "internal/core/filter_lists.h"
#include "internal/core/helpers.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/abort.h"

namespace kestramar::core {

using base::Fail;
using base::Result;
using base::Status;

namespace {

using base::Fail;

// Writes an absent id as null in the audit details, where the views use an empty string.
audit::Value NullOr(const std::optional<std::string>& v) { return v ? audit::Value(*v) : audit::Value(nullptr); }

}  // namespace

// Turns the requested scope into the pair of ids to store, at most one of them set. An id that
// does not belong to the scope is dropped without an error: "org" ignores both, "team" ignores the
// user id. The lookups go through the caller's q, so they run in its transaction and see only its
// organisation.
Result<subscriptionScope> DNS::checkScope(const base::Context& ctx, const store::OrgQ& q, std::string_view scope,
                                              std::string_view team_id, std::string_view user_id) {
  if (scope == "org") return subscriptionScope{};
  if (scope == "team") {
    // No separate check for an empty id is needed: it finds no team. A read that fails for another
    // reason gives the same 400.
    if (!q.GetTeam(ctx, team_id)) return Fail(ErrBadRequest("invalid_team", "teamId", "unknown team"));
    return subscriptionScope{std::string(team_id), std::nullopt};
  }
  if (scope == "user") {
    if (!q.GetUser(ctx, user_id)) return Fail(ErrBadRequest("invalid_user", "userId", "unknown user"));
    return subscriptionScope{std::nullopt, std::string(user_id)};
  }
  // The names are compared exactly, so "Org" ends here too.
  return Fail(ErrBadRequest("invalid_scope", "scope", "scope must be org, team or user"));
}

Result<std::vector<FilterSubscriptionView>> DNS::ListFilterSubscriptions(const base::Context& ctx,
                                                                            const authn::Principal& p) {
  requireOrg(p.OrgID);
  KM_ASSIGN_OR_RETURN(const auto rows, store_.Org(p.OrgID).ListFilterSubscriptions(ctx));
  std::vector<FilterSubscriptionView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({.ID = r.ID,
                   .FilterListID = r.FilterListID,
                   .FilterListName = r.FilterListName,
                   .Scope = r.Scope,
                   .TeamID = r.TeamID.value_or(""),
                   .TeamName = r.TeamName,
                   .UserID = r.UserID.value_or(""),
                   .UserEmail = r.UserEmail,
                   .CreatedAt = FromMs(r.CreatedAt)});
  }
  return out;
}

// Checks the list, then the scope, then inserts, and returns at the first failure, so the event
// and the audit record are reached only after a successful insert. The id is made before the
// transaction because the row, the event, the audit record and the search afterwards all use it.
Result<FilterSubscriptionView> DNS::CreateFilterSubscription(const base::Context& ctx, const authn::Principal& p,
                                                                 FilterSubscriptionInput in) {
  requireOrg(p.OrgID);
  const std::string org = p.OrgID;
  const std::string id = secrets::NewID();
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Whatever keeps the list from being read, it is an unknown list.
    if (!q.GetFilterList(ctx, in.FilterListID)) {
      return Fail(ErrBadRequest("invalid_filter_list", "filterListId", "unknown filter list"));
    }
    KM_ASSIGN_OR_RETURN(const subscriptionScope who, checkScope(ctx, q, in.Scope, in.TeamID, in.UserID));
    // No lookup for a duplicate comes first: the insert itself fails on one, and uniqueErr turns
    // that into subscription_exists. OrgID stays empty because q is already bound to the
    // organisation.
    KM_TRY(uniqueErr(q.CreateFilterSubscription(ctx, {.ID = id,
                                                      .OrgID = "",
                                                      .FilterListID = in.FilterListID,
                                                      .Scope = in.Scope,
                                                      .TeamID = who.TeamID,
                                                      .UserID = who.UserID,
                                                      .CreatedAt = tx.NowMillis()}),
                     "subscription_exists", "the subscription already exists"));
    tx.Emit(events::kOrgDNS, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "filter_subscription.create", "filter_subscription", id,
                      {{"filter_list_id", in.FilterListID},
                       {"scope", in.Scope},
                       {"team_id", NullOr(who.TeamID)},
                       {"user_id", NullOr(who.UserID)}});
  }));
  // The view needs the list name, team name and user email, which the input lacks, so the new row
  // is read back through the listing. This happens after the transaction, so a subscription
  // deleted in between ends in not_found.
  KM_ASSIGN_OR_RETURN(auto all, ListFilterSubscriptions(ctx, p));
  for (auto& s : all) {
    if (s.ID == id) return std::move(s);
  }
  return Fail(ErrNotFound("subscription"));
}

// Reads the row before deleting it, both to answer not_found for an unknown id and because the
// audit record needs the list id and scope once the row is gone.
Status DNS::DeleteFilterSubscription(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  requireOrg(p.OrgID);
  const std::string org = p.OrgID;
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto sub, notFound(q.GetFilterSubscription(ctx, id), "subscription"));
    KM_TRY(q.DeleteFilterSubscription(ctx, sub.ID));
    tx.Emit(events::kOrgDNS, org, sub.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "filter_subscription.delete", "filter_subscription", sub.ID,
                      {{"filter_list_id", sub.FilterListID}, {"scope", sub.Scope}});
  });
}

}  // namespace kestramar::core
