/*
 * Lets an organisation add email domains, prove control of them through a DNS TXT record, and
 * remove them. Creating stores the normalised name with a fresh random token; verifying looks for
 * exactly that token in DNS and records the outcome; deleting drops the row. The organisation
 * comes from the caller, and each change shares one transaction with its audit record, so neither
 * is kept without the other.
 */
#include <algorithm>
#include <chrono>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/domains.h"
#include "internal/core/errors.h"
#include "internal/core/external_zones.h"
#include "internal/core/org_settings.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kTokenPrefix = "kestramar-verify=";
constexpr auto kLookupTimeout = std::chrono::seconds(15);

}  // namespace

Result<sqlcgen::OrgEmailDomain> Service::CreateEmailDomain(const base::Context& ctx, const authn::Principal& caller,
                                                           std::string_view given) {
  // Normalising comes before both the check and the insert, so " Example.COM. " is stored as
  // "example.com" and spelling variants meet the same uniqueness rule.
  std::string domain = base::ToLower(base::TrimSpace(given));
  // back() is undefined on an empty string, hence the first test.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!publicName(domain)) {
    return base::Fail(ErrBadRequest("invalid_domain", "domain", "{} is not a valid domain", base::Quote(domain)));
  }
  const std::string& org_id = caller.OrgID;
  const audit::Actor actor = caller.Actor();
  sqlcgen::OrgEmailDomain created;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org_id);
    const std::string id = secrets::NewID();
    KM_TRY(uniqueErr(q.CreateEmailDomain(ctx, {.ID = id,
                                               .OrgID = org_id,
                                               .Domain = domain,
                                               .TXTToken = std::string(kTokenPrefix) + secrets::RandomString(20),
                                               .CreatedAt = tx.NowMillis()}),
                     "domain_exists", "domain already added"));
    KM_ASSIGN_OR_RETURN(created, q.GetEmailDomain(ctx, id));
    return audit::Org(ctx, tx, org_id, actor, "email_domain.create", "email_domain", id, {{"domain", domain}});
  }));
  return created;
}

Result<sqlcgen::OrgEmailDomain> Service::VerifyEmailDomain(const base::Context& ctx, const authn::Principal& caller,
                                                           std::string_view domain_id) {
  const std::string& org_id = caller.OrgID;
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgEmailDomain before,
                      notFound(Store.Org(org_id).GetEmailDomain(ctx, domain_id), "email domain"));

  // Outside any transaction: the lookup may take its whole time limit.
  bool verified = false;
  // Without a resolver the check counts as not passed, yet its time and audit record are still
  // written.
  if (Resolver) {
    const base::Context lookup_ctx = ctx.WithTimeout(kLookupTimeout, *limitClock_);
    auto texts = Resolver->LookupTXT(lookup_ctx, std::string(kZoneProofLabel) + before.Domain);
    // A failed lookup is no proof rather than an error. One TXT value must equal the stored token
    // in full, prefix included; other values beside it do not matter.
    verified = texts && std::find(texts->begin(), texts->end(), before.TXTToken) != texts->end();
  }

  const audit::Actor actor = caller.Actor();
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const std::int64_t now = tx.NowMillis();
    // A verified domain stays verified, with its first verification time.
    std::optional<std::int64_t> verified_at = before.VerifiedAt;
    // If the first success comes at 1000, a later check at 5000, passed or not, keeps 1000 and
    // moves only LastCheckAt.
    if (verified && !verified_at) verified_at = now;
    KM_TRY(uniqueErr(tx.Org(org_id).SetEmailDomainCheck(
                         ctx, {.VerifiedAt = verified_at, .LastCheckAt = now, .OrgID = org_id, .ID = before.ID}),
                     "domain_claimed", "this domain is already verified by another org"));
    return audit::Org(ctx, tx, org_id, actor, "email_domain.verify", "email_domain", before.ID,
                      {{"domain", before.Domain}, {"verified", verified}});
  }));
  // Read again after the commit: a proof that was not found still returns the row, and a domain
  // deleted meanwhile gives not found.
  return notFound(Store.Org(org_id).GetEmailDomain(ctx, domain_id), "email domain");
}

Status Service::DeleteEmailDomain(const base::Context& ctx, const authn::Principal& caller,
                                  std::string_view domain_id) {
  const std::string& org_id = caller.OrgID;
  const audit::Actor actor = caller.Actor();
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted, tx.Org(org_id).DeleteEmailDomain(ctx, domain_id));
    // Failing on zero rows also prevents an audit record of a deletion that did not happen.
    if (deleted == 0) return base::Fail(ErrNotFound("email domain"));
    return audit::Org(ctx, tx, org_id, actor, "email_domain.delete", "email_domain", domain_id);
  });
}

}  // namespace kestramar::core
