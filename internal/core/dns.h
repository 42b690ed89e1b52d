#pragma once
// The DNS area of the domain service: the organisation's domains and
// external zones, its filter lists with their subscriptions, each user's
// personal DNS rules, and the maintenance pass that refreshes due lists,
// re-checks zones and renews certificates.
//
//   core::DNS& dns = svc.DNS();
//   auto zone = dns.CreateExternalZone(ctx, principal, "example.com");
//
// Failures of the operations are domain errors (errors.h): 400 with a code
// naming the field, 404 "domain", "zone", "filter list" or "dns rule", 409
// for a name taken.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/authn/authn.h"
#include "internal/core/domains.h"
#include "internal/core/external_zones.h"
#include "internal/core/filter_lists.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::netguard {
class Client;
}
namespace kestramar::store {
class Store;
class Tx;
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

class Certificates;
class ServiceTasks;
class dnsResolver;
namespace testing {
class DNSSteps;
}

class DNS {
 public:
  // `certs` gives the certificate operations that the domains, zones and
  // the maintenance pass call; the tasks run the maintenance loop and the
  // refresh after a save; the clock limits lookups and refreshes.
  // The resolver is the service's own field, read at each lookup.
  DNS(Certificates& certs, store::Store& store, base::Logger log, ServiceTasks& tasks, const base::Clock& clock,
      const std::shared_ptr<const dnsResolver>& resolver);
  ~DNS();
  DNS(const DNS&) = delete;
  DNS& operator=(const DNS&) = delete;

  // Replaces the guarded client of filter-list downloads when set; the
  // server never sets it.
  std::shared_ptr<const netguard::Client> FilterListHTTP;

  // ---- Domains and external zones (domains.h, external_zones.h).
  // Domains, ordered by name, with the expiry of the certificate each is
  // served with; GetDomain is the listing's entry (404 "domain").
  base::Result<std::vector<DomainView>> ListDomains(const base::Context& ctx, const authn::Principal& p);
  base::Result<DomainView> GetDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // An internal name gets its certificate in the creating write.
  base::Result<DomainView> CreateDomain(const base::Context& ctx, const authn::Principal& p, DomainInput in);
  // The stored name and kind stay; the zone, status and certificates too.
  base::Result<DomainView> UpdateDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id,
                                        DomainInput in);
  base::Status DeleteDomain(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Zones, ordered by name; GetExternalZone is the listing's entry (404 "zone").
  base::Result<std::vector<ExternalZoneView>> ListExternalZones(const base::Context& ctx, const authn::Principal& p);
  base::Result<ExternalZoneView> GetExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                 std::string_view id);
  base::Result<ExternalZoneView> CreateExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                    std::string_view zone);
  // 409 zone_in_use while the zone holds domains.
  base::Status DeleteExternalZone(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Checks the zone now and probes its wildcard.
  base::Result<ExternalZoneView> VerifyExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                    std::string_view id);

  // ---- Filter lists, their refresh and DNS maintenance; filter
  // subscriptions and personal DNS rules (filter_lists.h).

  // The organisation's lists, by name.
  base::Result<std::vector<FilterListView>> ListFilterLists(const base::Context& ctx, const authn::Principal& p);
  // Creates (empty id) or updates a list; a new list, or a changed URL or
  // format, starts a background refresh (120 s) after the commit. The view
  // is read again, usually before that refresh has ended.
  base::Result<FilterListView> SaveFilterList(const base::Context& ctx, const authn::Principal& p,
                                              std::string_view id, FilterListInput in);
  // Its subscriptions go with it; "org.dns" with the list id.
  base::Status DeleteFilterList(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // Downloads the list now; a failed download shows in LastError.
  base::Result<FilterListView> RefreshFilterListNow(const base::Context& ctx, const authn::Principal& p,
                                                    std::string_view id);
  // One download of the list and its outcome in one write: the error text
  // (content kept), a new ETag, or new content with "org.dns". Fails only
  // on database failures.
  base::Status RefreshFilterList(const base::Context& ctx, std::string_view org_id, std::string_view id);
  // One maintenance pass: the due lists one after another (120 s each,
  // database failures logged), then the zone re-checks, then the renewal
  // of certificates.
  void MaintainDNS(const base::Context& ctx);
  // Starts the maintenance task on the service's tasks: a pass at once, then
  // one per period, never two at a time; it ends with `ctx` or Close.
  base::Status RunDNSMaintenance(const base::Context& ctx, std::chrono::nanoseconds period);
  // For tests: runs at the start of every maintenance pass, on its thread.
  // Set before the task starts.
  void SetDNSMaintenanceHookForTest(std::function<void()> hook) { dns_pass_hook_ = std::move(hook); }
  // For tests: runs after each background filter-list refresh has ended.
  void SetFilterListRefreshHookForTest(std::function<void()> hook) { filter_refresh_hook_ = std::move(hook); }

  // Ordered by list name, scope, creation.
  base::Result<std::vector<FilterSubscriptionView>> ListFilterSubscriptions(const base::Context& ctx,
                                                                            const authn::Principal& p);
  base::Result<FilterSubscriptionView> CreateFilterSubscription(const base::Context& ctx, const authn::Principal& p,
                                                                FilterSubscriptionInput in);
  base::Status DeleteFilterSubscription(const base::Context& ctx, const authn::Principal& p, std::string_view id);
  // The caller's rules by pattern; 403 users_only for callers without a user.
  base::Result<std::vector<DNSRuleView>> ListMyDNSRules(const base::Context& ctx, const authn::Principal& p);
  base::Result<DNSRuleView> CreateMyDNSRule(const base::Context& ctx, const authn::Principal& p,
                                            std::string_view pattern, std::string_view action);
  // Another user's rule is 404 "dns rule" like a missing one.
  base::Status DeleteMyDNSRule(const base::Context& ctx, const authn::Principal& p, std::string_view id);

 private:
  friend class testing::DNSSteps;

  // Filter lists: one list read as a view (404 "filter list"), one GET of
  // its URL (FilterListHTTP, else the guarded client) conditional on the
  // stored ETag after a successful attempt (304: no content; 200: the parsed
  // content; any other status "fetch: <status>"), the refresh within its
  // time limit with its failure logged, and the background refresh after a
  // save.
  base::Result<FilterListView> filterList(const base::Context& ctx, std::string_view org_id, std::string_view id);
  base::Result<FetchedFilterList> fetchFilterList(const base::Context& ctx, const sqlcgen::GetFilterListRow& row);
  void refreshFilterListLogged(const base::Context& ctx, const std::string& org_id, const std::string& id);
  void startFilterListRefresh(const base::Context& ctx, const std::string& org_id, const std::string& id);
  const netguard::Client& filterListHTTP() const;
  // Subscriptions and rules: the scope check and the caller check.
  base::Result<subscriptionScope> checkScope(const base::Context& ctx, const store::OrgQ& q, std::string_view scope,
                                             std::string_view team_id, std::string_view user_id);
  static base::Status ownUser(const authn::Principal& p);
  // Domains and external zones: the re-check of every zone whose last
  // check is older than six hours, one after another, run by each
  // maintenance pass; a zone's failure is logged and the loop goes on.
  void recheckZones(const base::Context& ctx);
  // The zone of an external name inside the running write: 409
  // domain_taken under another organisation's verified zone, else the
  // longest of the organisation's zones holding it, else no_zone.
  base::Result<zoneRef> zoneOf(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                               std::string_view fqdn);
  // Looks up the zone's proof and delegation, then records the outcome in
  // one write decided against the row read before the lookups; 409
  // zone_taken after recording "failed" when another organisation holds
  // an overlapping verified zone.
  base::Status checkZone(const base::Context& ctx, std::string_view org_id, std::string_view zone_id,
                         const audit::Actor& actor);
  // "ok", "elsewhere", "missing", or empty when the probe did not run.
  std::string checkWildcard(const base::Context& ctx, const authn::Principal& p, std::string_view zone);

  Certificates& certs_;
  store::Store& store_;
  const base::Logger log_;
  ServiceTasks& tasks_;
  const base::Clock& clock_;
  const std::shared_ptr<const dnsResolver>& resolver_;
  // Outbound HTTP to public addresses only.
  static constexpr std::chrono::seconds kFilterListHTTPTimeout{90};
  std::unique_ptr<netguard::Client> guardedHTTP_;
  std::function<void()> dns_pass_hook_;
  std::function<void()> filter_refresh_hook_;
};

}  // namespace kestramar::core
