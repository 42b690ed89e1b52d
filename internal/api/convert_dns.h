#pragma once
// Conversions of the organisation's names and DNS: domains, external
// zones, the organisation CA and certificates, filter lists with their
// subscriptions, and personal DNS rules.

#include "internal/api/gen/records/dns_filtering.h"
#include "internal/api/gen/records/domains.h"
#include "internal/core/domains.h"
#include "internal/core/external_zones.h"
#include "internal/core/filter_lists.h"
#include "internal/core/org_ca.h"

namespace kestramar::api {

apigen::Domain domainJSON(const core::DomainView& v);
core::DomainInput fromDomain(const apigen::DomainInput& in);
// `wildcard` only in the answer of a verification; every other answer
// leaves it out whatever the view holds.
apigen::ExternalZone zoneJSON(const core::ExternalZoneView& v, bool wildcard = false);
apigen::OrgCA orgCAJSON(const core::OrgCAView& v);
apigen::Certificate certificateJSON(const core::CertificateView& v);
apigen::FilterList filterListJSON(const core::FilterListView& v);
core::FilterListInput fromFilterList(const apigen::FilterListInput& in);
apigen::FilterSubscription filterSubscriptionJSON(const core::FilterSubscriptionView& v);
core::FilterSubscriptionInput fromFilterSubscription(const apigen::FilterSubscriptionInput& in);
apigen::DNSRule dnsRuleJSON(const core::DNSRuleView& v);

}  // namespace kestramar::api
