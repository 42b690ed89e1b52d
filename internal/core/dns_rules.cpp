// Personal DNS rules: every user blocks or allows domain patterns for the
// devices they own.

#include "internal/audit/audit.h"
#include "internal/core/dns.h"
#include "internal/core/errors.h"
#include "internal/core/filter_lists.h"
#include "internal/core/helpers.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/dns.h"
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

DNSRuleView RuleView(const sqlcgen::DnsRule& r) {
  return {.ID = r.ID, .Pattern = r.Pattern, .Action = r.Action, .CreatedAt = FromMs(r.CreatedAt)};
}

}  // namespace

// Each public operation below calls this first, so no rule is read or written with an empty owner.
// The organisation is required before the user is looked at.
Status DNS::ownUser(const authn::Principal& p) {
  requireOrg(p.OrgID);
  if (p.UserID.empty()) return Fail(ErrForbidden("users_only", "only users have DNS rules"));
  return base::Ok();
}

// The query itself is limited to the caller's user ID, so no ownership check follows. A user
// without rules gets an empty list, not an error.
Result<std::vector<DNSRuleView>> DNS::ListMyDNSRules(const base::Context& ctx, const authn::Principal& p) {
  KM_TRY(ownUser(p));
  KM_ASSIGN_OR_RETURN(const auto rows, store_.Org(p.OrgID).ListDNSRulesOfUser(ctx, p.UserID));
  std::vector<DNSRuleView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(RuleView(r));
  return out;
}

// Pattern and action are checked before the write begins, so refused input never opens one. The
// normalized pattern is what gets stored, answered and audited, not the caller's spelling.
Result<DNSRuleView> DNS::CreateMyDNSRule(const base::Context& ctx, const authn::Principal& p,
                                             std::string_view pattern, std::string_view action) {
  KM_TRY(ownUser(p));
  KM_ASSIGN_OR_RETURN(const std::string normalized, NormalizePattern(pattern, "pattern"));
  // Exactly as written: "Block" is refused, never lower-cased.
  if (action != "block" && action != "allow") {
    return Fail(ErrBadRequest("invalid_action", "action", "action must be block or allow"));
  }
  const std::string org = p.OrgID;
  // The ID is made before the write so that the row, the event, the audit entry and the answer all
  // carry the same one.
  DNSRuleView view{.ID = secrets::NewID(), .Pattern = normalized, .Action = std::string(action)};
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    // The creation time answered is the one stored.
    view.CreatedAt = tx.Now;
    // A duplicate shows as the insert's own failure, without a lookup beforehand, and becomes
    // rule_exists. KM_TRY then leaves the lambda, so neither the event nor the audit entry is made
    // for a refused rule.
    KM_TRY(uniqueErr(tx.Org(org).CreateDNSRule(ctx, {.ID = view.ID,
                                                     .OrgID = "",
                                                     .UserID = p.UserID,
                                                     .Pattern = view.Pattern,
                                                     .Action = view.Action,
                                                     .CreatedAt = tx.NowMillis()}),
                     "rule_exists", "you already have a rule for this pattern"));
    tx.Emit(events::kOrgDNS, org, view.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "dns_rule.create", "dns_rule", view.ID,
                      {{"pattern", view.Pattern}, {"action", view.Action}});
  }));
  // The database keeps milliseconds while tx.Now may be finer. The round trip makes this answer
  // equal to what ListMyDNSRules later reads for the same rule.
  view.CreatedAt = FromMs(ms(view.CreatedAt));  // at the stored millisecond
  return view;
}

// The rule is read, checked for its owner and deleted inside one write, so the decision and the
// deletion rest on the same transaction.
Status DNS::DeleteMyDNSRule(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  KM_TRY(ownUser(p));
  const std::string org = p.OrgID;
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    auto rule = q.GetDNSRule(ctx, id);
    // Covers both a failed read and a foreign owner; rule is dereferenced only when the read
    // succeeded. notFound yields a domain error for a missing row, so an error that is still not
    // one, such as a database failure, is returned unchanged instead of being reported as 404.
    if (!rule || rule->UserID != p.UserID) {
      // Another user's rule is as missing as one that does not exist.
      if (!rule && !notFound(rule.error(), "dns rule").As<Error>()) return Fail(rule.error());
      return Fail(ErrNotFound("dns rule"));
    }
    KM_TRY(q.DeleteDNSRule(ctx, rule->ID));
    tx.Emit(events::kOrgDNS, org, rule->ID);
    // The pattern comes from the row read before the deletion; it lets the audit entry tell what
    // was removed.
    return audit::Org(ctx, tx, org, p.Actor(), "dns_rule.delete", "dns_rule", rule->ID, {{"pattern", rule->Pattern}});
  });
}

}  // namespace kestramar::core
