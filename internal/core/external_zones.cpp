// External zones: create, delete, list and verify, the check that records
// a zone's proof and ACME delegation, the wildcard probe, and the periodic
// re-check of zones not checked for six hours.

#include "internal/core/external_zones.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/certificates.h"
#include "internal/core/dns.h"
#include "internal/core/domains.h"
#include "internal/core/entry.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kZoneKind = "zone";
// The longest a DNS name can be in text form.
constexpr std::size_t kMaxZoneLength = 253;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kLabelBytes = 10;
// Both lookups of a check share one limit; the wildcard probe has its own.
constexpr auto kCheckTimeout = std::chrono::seconds(10);
constexpr auto kRecheckAge = std::chrono::hours(6);

// An absent time stays absent instead of becoming the start of 1970.
std::optional<base::TimePoint> timeOf(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return base::FromUnixMillis(*ms);
}

// Compares whole texts exactly, including case: a TXT record that merely contains the token does
// not count.
bool holds(const std::vector<std::string>& texts, std::string_view want) {
  return std::find(texts.begin(), texts.end(), want) != texts.end();
}

// Host names in DNS do not depend on case.
bool sameHost(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

}  // namespace

// Without an ACME zone the target stays empty and the delegation stays at its default, whatever
// the row says. With one, label "abc" and zone "acme.example" give the target "abc.acme.example".
ExternalZoneView zoneView(const sqlcgen::ListExternalZonesRow& row, std::string_view acme_zone) {
  ExternalZoneView v;
  v.ID = row.ID;
  v.Zone = row.Zone;
  v.TXTName = std::string(kZoneProofLabel) + row.Zone;
  v.TXTToken = row.TXTToken;
  v.VerificationStatus = row.VerificationStatus;
  v.VerifiedAt = timeOf(row.VerifiedAt);
  v.LastCheckAt = timeOf(row.LastCheckAt);
  v.Domains = row.DomainCount;
  v.CreatedAt = base::FromUnixMillis(row.CreatedAt);
  v.ACMEName = std::string(kZoneACMELabel) + row.Zone;
  if (!acme_zone.empty()) {
    v.ACMETarget = row.ACMELabel + "." + std::string(acme_zone);
    v.ACMEDelegated = row.ACMEDelegated == 1;
  }
  return v;
}

Result<std::vector<ExternalZoneView>> DNS::ListExternalZones(const base::Context& ctx,
                                                                 const authn::Principal& p) {
  KM_ASSIGN_OR_RETURN(const auto rows, store_.Org(p.OrgID).ListExternalZones(ctx));
  const std::string acme = certs_.ACMEZone();
  std::vector<ExternalZoneView> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(zoneView(row, acme));
  return out;
}

// Searches the organisation's own list, so the view carries the same domain count and ACME fields
// as the listing, and the id of another organisation's zone is not found.
Result<ExternalZoneView> DNS::GetExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto all, ListExternalZones(ctx, p));
  for (auto& z : all) {
    if (z.ID == id) return std::move(z);
  }
  return base::Fail(ErrNotFound(kZoneKind));
}

Result<ExternalZoneView> DNS::CreateExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                     std::string_view zone) {
  // Brings the name into one form before it is checked and stored: " Example.COM. " becomes
  // "example.com". Without this, the unique rule could miss two spellings of one zone.
  std::string name = base::ToLower(base::TrimSpace(zone));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!publicName(name) || name.size() > kMaxZoneLength) {
    return base::Fail(ErrBadRequest("invalid_zone", "zone", "enter a domain with a public top-level domain"));
  }
  const std::string& org = p.OrgID;
  const std::string id = secrets::NewID();
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::int64_t now = tx.NowMillis();
    // Uniqueness is left to the database, and uniqueErr turns its refusal into zone_exists. The
    // zone and its audit record are written in one transaction, so neither exists without the
    // other.
    KM_TRY(uniqueErr(tx.Org(org).CreateExternalZone(ctx, {.ID = id,
                                                          .OrgID = org,
                                                          .Zone = name,
                                                          .TXTToken = secrets::RandomString(kTokenBytes),
                                                          .ACMELabel = secrets::RandomString(kLabelBytes),
                                                          .CreatedAt = now,
                                                          .UpdatedAt = now}),
                     "zone_exists", "the zone already exists in this org"));
    return audit::Org(ctx, tx, org, p.Actor(), "external_zone.create", "external_zone", id, {{"zone", name}});
  }));
  return GetExternalZone(ctx, p, id);
}

// The view read first supplies the domain count for an early refusal and the zone name for the
// audit record, which could not be read after the deletion.
Status DNS::DeleteExternalZone(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  KM_ASSIGN_OR_RETURN(const ExternalZoneView zone, GetExternalZone(ctx, p, id));
  const auto inUse = [] { return base::Fail(ErrConflict("zone_in_use", "remove the domains of this zone first")); };
  if (zone.Domains > 0) return inUse();
  const std::string& org = p.OrgID;
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto deleted = tx.Org(org).DeleteExternalZone(ctx, id);
    // A domain added since the read above still refers to the zone.
    if (!deleted && deleted.error().message().find("FOREIGN KEY") != std::string::npos) return inUse();
    KM_TRY(deleted);
    // Zero rows means that the zone went away between the read above and this write.
    if (*deleted == 0) return base::Fail(ErrNotFound(kZoneKind));
    return audit::Org(ctx, tx, org, p.Actor(), "external_zone.delete", "external_zone", id, {{"zone", zone.Zone}});
  });
}

// Looks up the proof and the delegation, then records the outcome in one write. A missing proof is
// a recorded outcome and not an error: the zone becomes failed and the call returns Ok. Errors are
// left for an unknown zone, a zone taken by another organisation and a failing store.
Status DNS::checkZone(const base::Context& ctx, std::string_view org_id, std::string_view zone_id,
                          const audit::Actor& actor) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::ExternalZone stored,
                      notFound(store_.Org(org_id).GetExternalZone(ctx, zone_id), kZoneKind));

  // The lookups run before the write and share one limit.
  const base::Context lookups = ctx.WithTimeout(kCheckTimeout, clock_);
  const auto proof_texts = resolver_->LookupTXT(lookups, std::string(kZoneProofLabel) + stored.Zone);
  // A lookup that failed counts as no proof, just like an answer without the token.
  const bool proof = proof_texts && holds(*proof_texts, stored.TXTToken);
  bool delegated = false;
  // The delegation is looked up only once the proof holds and an ACME zone is set; otherwise it
  // counts as absent.
  if (const std::string acme = certs_.ACMEZone(); proof && !acme.empty()) {
    // The resolver follows the CNAME to the challenge zone, whose server
    // answers a label it knows with the label itself.
    const auto acme_texts = resolver_->LookupTXT(lookups, std::string(kZoneACMELabel) + stored.Zone);
    delegated = acme_texts && holds(*acme_texts, stored.ACMELabel);
  }
  lookups.Cancel();

  // Kept outside the write because a taken zone must still be stored as failed. Returning the
  // conflict from inside would give up that write, so it is returned after the commit.
  bool taken = false;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::int64_t now = tx.NowMillis();
    std::string status(kZoneFailed);
    std::optional<std::int64_t> verified_at;
    taken = false;
    if (proof) {
      // The overlap is looked for only when the zone is about to become verified. A zone that
      // already is verified keeps its status as long as its proof holds.
      if (stored.VerificationStatus != kZoneVerified) {
        KM_ASSIGN_OR_RETURN(const std::int64_t overlapping,
                            tx.Auth().ExternalZoneTaken(ctx, {.OrgID = stored.OrgID, .Zone = stored.Zone}));
        taken = overlapping > 0;
      }
      if (!taken) {
        status = kZoneVerified;
        // Keeps the time of the first success. Verified at 1000 and checked again at 5000, the
        // zone keeps 1000; a failed check clears the time, and a success at 9000 then stores 9000.
        verified_at = stored.VerifiedAt ? *stored.VerifiedAt : now;
      }
    }
    // Delegation depends on the final status, so a zone with a valid proof that another
    // organisation has taken is stored as not delegated.
    const bool now_delegated = status == kZoneVerified && delegated;
    const store::OrgQ q = tx.Org(stored.OrgID);
    // Written on each check, even when nothing changed, because the new LastCheckAt is what keeps
    // the zone out of the periodic re-check until it is due again.
    KM_TRY(q.SetExternalZoneVerification(ctx, {.VerificationStatus = status,
                                               .VerifiedAt = verified_at,
                                               .ACMEDelegated = now_delegated ? 1 : 0,
                                               .LastCheckAt = now,
                                               .UpdatedAt = now,
                                               .OrgID = stored.OrgID,
                                               .ID = stored.ID}));
    const bool same_status = status == stored.VerificationStatus;
    if (now_delegated != (stored.ACMEDelegated == 1)) {
      KM_TRY(audit::Org(ctx, tx, stored.OrgID, actor, "external_zone.acme_delegation", "external_zone", stored.ID,
                        {{"zone", stored.Zone}, {"delegated", now_delegated}}));
      // Ends here only when the delegation alone changed. If the status changed too, the code
      // below emits the event, so it is emitted once.
      if (same_status) {
        tx.Emit(events::kOrgDNS, stored.OrgID, stored.ID);
        return base::Ok();
      }
    }
    if (same_status) return base::Ok();
    // The domains of the zone take over its new status in the same transaction, so the two cannot
    // differ after a change.
    KM_TRY(q.SetZoneDomainsVerification(
        ctx, {.VerificationStatus = status, .UpdatedAt = now, .OrgID = stored.OrgID, .ZoneID = stored.ID}));
    tx.Emit(events::kOrgDNS, stored.OrgID, stored.ID);
    return audit::Org(ctx, tx, stored.OrgID, actor, "external_zone.verification", "external_zone", stored.ID,
                      {{"zone", stored.Zone}, {"status", status}});
  }));
  if (taken) {
    return base::Fail(ErrConflict("zone_taken", "another org has verified this zone or one above or below it"));
  }
  if (!proof_texts) {
    log_.Debug("zone verification lookup failed",
              {{"org", stored.OrgID}, {"zone", stored.ID}, {"err", proof_texts.error().message()}});
  }
  return base::Ok();
}

// Tells whether names under the zone lead to one of the entry targets. An empty result means that
// it could not be told: no resolver, no targets, or a failed lookup. It is advice for the caller
// and never an error.
std::string DNS::checkWildcard(const base::Context& ctx, const authn::Principal& p, std::string_view zone) {
  const HostResolver* hosts = resolver_.get();
  if (hosts == nullptr) return "";
  auto targets = certs_.ListEntryTargets(ctx, p);
  if (!targets || targets->empty()) return "";
  const base::Context lookups = ctx.WithTimeout(kCheckTimeout, clock_);
  const auto probe = hosts->LookupHost(lookups, std::string(kZoneProbeLabel) + std::string(zone));
  std::string result;
  if (!probe) {
    // A failed lookup says nothing about the record, while a successful but empty answer means
    // that the wildcard is missing.
    result = "";
  } else if (probe->CanonicalName.empty() && probe->Addresses.empty()) {
    result = kWildcardMissing;
  } else {
    // Assumed until one target matches, either by canonical name or by a shared address; the first
    // match ends the loop.
    result = kWildcardElsewhere;
    for (const EntryTarget& target : *targets) {
      std::string_view host = target.Hostname;
      if (host.ends_with('.')) host.remove_suffix(1);
      if (!probe->CanonicalName.empty() && sameHost(probe->CanonicalName, host)) {
        result = kWildcardOK;
        break;
      }
      std::vector<std::string> candidates = target.Addresses;
      // A target given as a host name is resolved too, since the probe may answer with its
      // addresses instead of a CNAME. A host name that is itself an address needs no lookup. If
      // the lookup fails, the target's listed addresses still count.
      if (!host.empty() && !netip::Addr::Parse(host)) {
        if (auto found = hosts->LookupHost(lookups, host)) {
          candidates.insert(candidates.end(), found->Addresses.begin(), found->Addresses.end());
        }
      }
      // One common address is enough: a probe answering A and B matches a target with B and C.
      if (std::any_of(probe->Addresses.begin(), probe->Addresses.end(),
                      [&](const std::string& a) { return holds(candidates, a); })) {
        result = kWildcardOK;
        break;
      }
    }
  }
  lookups.Cancel();
  return result;
}

// The check runs before the view is read, so the answer shows the state just stored. A zone that
// is taken returns its conflict without a wildcard probe.
Result<ExternalZoneView> DNS::VerifyExternalZone(const base::Context& ctx, const authn::Principal& p,
                                                     std::string_view id) {
  KM_TRY(notFound(store_.Org(p.OrgID).GetExternalZone(ctx, id), kZoneKind));
  KM_TRY(checkZone(ctx, p.OrgID, id, p.Actor()));
  KM_ASSIGN_OR_RETURN(ExternalZoneView view, GetExternalZone(ctx, p, id));
  // The probe's result goes only into this answer and is not stored; the listing leaves the field
  // at its default.
  view.Wildcard = checkWildcard(ctx, p, view.Zone);
  return view;
}

void DNS::recheckZones(const base::Context& ctx) {
  // With the age of six hours, a run at 12:00 takes up the zones last checked before 06:00.
  const std::int64_t cutoff = base::UnixMillis(store_.Now() - kRecheckAge);
  auto due = store_.Auth().ListExternalZonesCheckedBefore(ctx, cutoff);
  if (!due) return;
  for (const auto& zone : *due) {
    const Status checked = checkZone(ctx, zone.OrgID, zone.ID, audit::SystemActor());
    // Refusals with an error type of their own, such as a taken or deleted zone, are normal
    // outcomes here and are not logged. Other errors are, and the loop goes on, so one zone does
    // not hold up the rest.
    if (!checked && AsError(checked.error()) == nullptr) {
      log_.Warn("zone re-check", {{"org", zone.OrgID}, {"zone", zone.ID}, {"err", checked.error().message()}});
    }
  }
}

}  // namespace kestramar::core
