#pragma once
// The certificates area of the domain service: each organisation's private
// CA and the internal certificates it issues, the certificate store that
// gateways' ACME clients use (with its named locks), the intake of the
// certificates they store there, the certificates sidecars serve, entry
// sign-in codes and sessions, and the ACME DNS-01 challenge answers.
//
//   core::Certificates& certs = svc.Certificates();
//   auto ca = certs.GetOrgCA(ctx, principal);
//
// Failures of the operations are domain errors (errors.h); refusals of the
// control routes are controlproto errors.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/controlproto/entry.h"
#include "internal/core/acme_state.h"
#include "internal/core/cert_store.h"
#include "internal/core/concurrent_map.h"
#include "internal/core/domain_certs.h"
#include "internal/core/entry.h"
#include "internal/core/org_ca.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::store {
class Store;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

namespace testing {
class DomainTest;
}

// The challenge zone of a public URL (without trailing slashes): "acme."
// and its host lower-cased; empty when the URL has no host.
std::string acmeZoneOf(std::string_view public_url);

class Certificates {
 public:
  // The challenge zone kept with the current instance settings, read
  // without allocating; never null.
  using ZoneOfSettings = std::function<std::shared_ptr<const std::string>()>;

  // `clock` times the storage locks' leases and polls; `zone` gives the
  // challenge zone of the instance settings in force.
  Certificates(store::Store& store, base::Logger log, const base::Clock& clock, ZoneOfSettings zone);
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // Set once the ACME DNS listener has started in this process; never set
  // back.
  std::atomic<bool> ACMEDNS{false};

  // ---- The organisation CA and its internal certificates (org_ca.h).

  // The organisation's CA inside the caller's write, created on first need
  // ("org.dns" queued, "org_ca.create" audited by the system).
  base::Result<orgCA> ensureCA(const base::Context& ctx, store::Tx& tx, std::string_view org_id);
  // A server certificate of the CA for an internal name inside the
  // caller's write; a name outside the permitted domains is left alone
  // (and creates no CA). A re-issue keeps the row id. Queues and audits
  // nothing.
  base::Status issueInternalCert(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                 std::string_view domain_id, std::string_view fqdn);
  // Showing the CA creates it when missing.
  base::Result<OrgCAView> GetOrgCA(const base::Context& ctx, const authn::Principal& caller);
  // Every certificate of the organisation, by name then issuer.
  base::Result<std::vector<CertificateView>> ListCertificates(const base::Context& ctx,
                                                              const authn::Principal& caller);
  // The DNS maintenance task's certificate work: rotates CAs whose
  // constraints differ, then issues missing and soon-expiring internal
  // certificates. Failures are logged, one item at a time.
  void maintainCerts(const base::Context& ctx);
  void rotateCAs(const base::Context& ctx);

  // ---- Entry sign-in (entry.h).

  // A one-time entry code (60 seconds) for the user on the domain; the
  // caller has checked the user's access. No audit record, no event.
  base::Result<std::string> IssueEntryCode(const base::Context& ctx, std::string_view org_id,
                                           std::string_view user_id, std::string_view domain_id);
  // Uses the code up for a new entry session of `session_ttl_s`, in one
  // write ("entry_session.create"); every refusal is "session_invalid" and
  // leaves the code in place.
  base::Result<EntryLogin> RedeemEntryCode(const base::Context& ctx, std::string_view code, std::string_view domain);
  // Checks an entry session token for the host on the read pool; refreshes
  // its last-seen time at most every 5 minutes. No Token in the result.
  base::Result<EntryLogin> EntrySession(const base::Context& ctx, std::string_view token, std::string_view host);

  // ---- The gateways' certificate store (acme_storage.h, cert_store.h).

  // The certificate store's operations that do not wait ("store", "load",
  // "delete", "exists", "stat", "list", "unlock"; anything else but "lock"
  // is "unknown storage operation"). They block on the database: the
  // control server runs them through Storage (acme_storage.h). A "store"
  // takes a complete certificate and key pair over into the domain records.
  base::Result<controlproto::StorageResponse> storageOp(const base::Context& ctx, std::string_view ns,
                                                        std::string_view op, std::string_view key,
                                                        std::string_view value, bool recursive);
  // The store's named locks, and the clock of their leases and polls.
  acmeLocks& storageLocks() { return locks_; }
  const base::Clock& storageClock() const { return clock_; }

  // ---- Domain certificates and entry targets (domain_certs.h).

  // The certificate and key a sidecar serves for a domain: a covering
  // wildcard, else the "acme" row of an external name, else the "org_ca"
  // row with the CA appended. 404 "domain" or "certificate".
  base::Result<controlproto::CertResponse> DomainCertificate(const base::Context& ctx, std::string_view org_id,
                                                             std::string_view domain_id);
  // Active entry gateways serving the organisation, then its own entry nodes.
  base::Result<std::vector<EntryTarget>> ListEntryTargets(const base::Context& ctx, const authn::Principal& p);

  // ---- ACME DNS-01 challenges (acme_state.h).

  // The challenge zone, "acme." and the public URL's host lower-cased;
  // empty while ACMEDNS is off or the public URL has no host.
  std::string ACMEZone();
  // The same, kept with the settings it came from and so read without
  // allocating; null while ACMEDNS is off, empty when the URL has no host.
  std::shared_ptr<const std::string> ACMEZoneShared();
  // The TXT texts of `label` below the challenge zone: the label itself,
  // then its live values; found is false when no external zone has the
  // label, or when the database cannot tell.
  std::pair<std::vector<std::string>, bool> ACMEAnswer(const base::Context& ctx, std::string_view label);
  // ACMEAnswer of each of `labels` into `out` (`out[i]` for `labels[i]`,
  // the same size), their counts read in one read transaction. When the
  // transaction cannot begin, every label is not found.
  void ACMEAnswers(const base::Context& ctx, std::span<const std::string_view> labels,
                   std::span<std::pair<std::vector<std::string>, bool>> out);
  // The verified, ACME-delegated external zone named `name` (a leading
  // "*." ignored); anything else, and any failure, is the control error
  // "registration_denied".
  base::Result<sqlcgen::ExternalZone> ACMEChallengeZone(const base::Context& ctx, std::string_view name);
  // Adds (present) or removes a challenge value of `label`, on the store's clock.
  void SetACMEChallenge(std::string_view label, std::string_view value, bool present);

 private:
  friend class testing::DomainTest;

  // The intake of stored certificate pairs, which ends silently on
  // anything it does not take over.
  void ingestACMECert(const base::Context& ctx, std::string_view ns, std::string_view key);
  void ingestWildcardCert(const base::Context& ctx, std::string_view ns, std::string_view zone_name,
                          std::string_view cert_pem, std::string_view key_pem, const leafCert& leaf);

  store::Store& store_;
  const base::Logger log_;
  const base::Clock& clock_;
  const ZoneOfSettings zone_;
  // Parsed CAs by organisation id.
  ConcurrentMap<parsedCA> orgCAs_;
  acmeLocks locks_;
  acmeChallenges acmeTXT_;
};

}  // namespace kestramar::core
