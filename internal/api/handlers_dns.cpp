// The organisation's names and DNS: domains, external zones, filter lists
// and their subscriptions, and each user's personal DNS rules.

#include "internal/api/convert_dns.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/dns.h"

namespace kestramar::api {

namespace {
// Every handler here answers one HTTP operation with one call on the DNS service. A serve helper
// hands the lambda the calling principal, the lambda passes it on with the request's context, and
// a converter such as domainJSON turns the result into the response record. Operations with a body
// go through serveBody, which also gives the lambda the decoded input, while deletions go through
// serveNoContent and need no converter. The handlers share only the DNS member and keep no state
// between requests, so their order in the file does not matter.
auto zoneOnly(const core::ExternalZoneView& v) { return zoneJSON(v); }
}  // namespace

// ---- Domains.

http::Task<void> API::ListDomains(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return DNS->ListDomains(r.Context(), p); }, domainJSON);
}

http::Task<void> API::CreateDomain(http::ResponseWriter& w, http::Request& r) {
  // The input type is named explicitly because it selects what the request body is decoded into.
  // 201 is the status for success, where UpdateDomain passes 200 for the same record.
  co_await serveBody<apigen::DomainInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::DomainInput& in) {
        return DNS->CreateDomain(r.Context(), p, fromDomain(in));
      },
      domainJSON);
}

http::Task<void> API::GetDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return DNS->GetDomain(r.Context(), p, id.ToString()); }, domainJSON);
}

http::Task<void> API::UpdateDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::DomainInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::DomainInput& in) {
        // Update takes the same DomainInput through the same fromDomain as create, so a field
        // added to that conversion reaches both operations. Only the id argument tells the two
        // calls apart.
        return DNS->UpdateDomain(r.Context(), p, id.ToString(), fromDomain(in));
      },
      domainJSON);
}

http::Task<void> API::DeleteDomain(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The lambda captures id by reference. That holds because id is a by-value parameter kept in
  // this coroutine's frame, and the frame lives until the awaited call has finished.
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return DNS->DeleteDomain(r.Context(), p, id.ToString());
  });
}

// ---- External zones.

http::Task<void> API::ListExternalZones(http::ResponseWriter& w, http::Request& r) {
  // The converter is zoneOnly rather than zoneJSON itself, because zoneJSON can also take a
  // wildcard flag and the wrapper fixes the call to the form without it.
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return DNS->ListExternalZones(r.Context(), p); },
      zoneOnly);
}

http::Task<void> API::CreateExternalZone(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::ExternalZoneInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::ExternalZoneInput& in) {
        // The zone is the one field taken from the body, so no conversion function stands between
        // the input record and the service.
        return DNS->CreateExternalZone(r.Context(), p, in.Zone);
      },
      zoneOnly);
}

http::Task<void> API::DeleteExternalZone(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return DNS->DeleteExternalZone(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::VerifyExternalZone(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // This is the one zone answer built with the wildcard flag set. Listing and creating go through
  // zoneOnly, so a change to what the flag adds shows up in this response alone.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return DNS->VerifyExternalZone(r.Context(), p, id.ToString()); },
      [](const core::ExternalZoneView& v) { return zoneJSON(v, /*wildcard=*/true); });
}

// ---- Filter lists and subscriptions.

http::Task<void> API::ListFilterLists(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return DNS->ListFilterLists(r.Context(), p); },
      filterListJSON);
}

http::Task<void> API::CreateFilterList(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::FilterListInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::FilterListInput& in) {
        // An empty id makes SaveFilterList create a list. UpdateFilterList calls the same method
        // with the id from the path, so both operations share one save routine and differ in the
        // id and in the status, 201 against 200.
        return DNS->SaveFilterList(r.Context(), p, "", fromFilterList(in));
      },
      filterListJSON);
}

http::Task<void> API::UpdateFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::FilterListInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::FilterListInput& in) {
        return DNS->SaveFilterList(r.Context(), p, id.ToString(), fromFilterList(in));
      },
      filterListJSON);
}

http::Task<void> API::DeleteFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return DNS->DeleteFilterList(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::RefreshFilterList(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The refresh is awaited and its result converted, so the caller gets the filter list as
  // RefreshFilterListNow returned it and not a bare acknowledgement.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return DNS->RefreshFilterListNow(r.Context(), p, id.ToString()); },
      filterListJSON);
}

http::Task<void> API::ListFilterSubscriptions(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return DNS->ListFilterSubscriptions(r.Context(), p); },
      filterSubscriptionJSON);
}

http::Task<void> API::CreateFilterSubscription(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::FilterSubscriptionInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::FilterSubscriptionInput& in) {
        return DNS->CreateFilterSubscription(r.Context(), p, fromFilterSubscription(in));
      },
      filterSubscriptionJSON);
}

http::Task<void> API::DeleteFilterSubscription(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return DNS->DeleteFilterSubscription(r.Context(), p, id.ToString());
  });
}

// ---- Personal DNS rules.

http::Task<void> API::ListMyDNSRules(http::ResponseWriter& w, http::Request& r) {
  // No user id is part of this operation: whose rules are listed follows from the principal p
  // alone. The same holds for creating a rule below.
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return DNS->ListMyDNSRules(r.Context(), p); },
      dnsRuleJSON);
}

http::Task<void> API::CreateMyDNSRule(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::DNSRuleInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::DNSRuleInput& in) {
        return DNS->CreateMyDNSRule(r.Context(), p, in.Pattern, in.Action.value());
      },
      dnsRuleJSON);
}

http::Task<void> API::DeleteMyDNSRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    // The rule id comes from the path but the user comes from p, and both are passed, so the
    // service can tie the rule to its owner.
    return DNS->DeleteMyDNSRule(r.Context(), p, id.ToString());
  });
}

}  // namespace kestramar::api
