/*
 * Turns a certificate and key from the gateways' ACME store into a database record. ingestACMECert
 * takes a store key apart, loads both files of the pair through storageOp and has leafOf check
 * them; a wildcard name then goes on to ingestWildcardCert, another name to its domain's row. Both
 * paths need a verified owner and a namespace that mayWrite accepts, and they save the
 * certificate, queue the event and add the audit record in one store write. What is not taken over
 * ends without a log line, while a failed write logs a warning.
 */
#include "internal/core/cert_store.h"

#include <vector>

#include "internal/audit/audit.h"
#include "internal/core/acme_storage.h"
#include "internal/core/certificates.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/openssl/certificate.h"
#include "platform/openssl/pem.h"

namespace kestramar::core {
namespace {

// Compared with a name that is already lower-cased, so it has to be lower case itself.
constexpr std::string_view kWildcardPrefix = "wildcard_.";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The shared namespace may supply certificates for any organisation, an organisation's own
// namespace just for that one.
bool mayWrite(std::string_view ns, std::string_view org_id) {
  return ns == kSharedNamespace || ns == orgNamespace(org_id);
}

}  // namespace

// The zone id ties the sealed key to its zone: opening it takes the same id again.
std::string wildcardKeyBinding(std::string_view zone_id) {
  return secrets::SealBinding("external_zones", "wildcard_key", zone_id);
}

base::Result<std::shared_ptr<evp_pkey_st>> parsePrivateKey(std::string_view pem) {
  auto der = openssl::FirstPEMBlock(pem);
  if (!der) return base::Fail("no key");
  return openssl::ParsePrivateKeyDER(*der);
}

base::Result<leafCert> leafOf(std::string_view cert_pem, std::string_view key_pem) {
  auto der = openssl::FirstPEMBlock(cert_pem);
  if (!der) return base::Fail("no certificate");
  auto cert = openssl::ParseCertificateDER(*der);
  if (!cert) return base::Fail("no certificate");
  leafCert leaf{*cert, openssl::NotAfter(cert->get())};
  KM_ASSIGN_OR_RETURN(auto key, parsePrivateKey(key_pem));
  // Each file can be fine alone and still not belong to the other: during a renewal the new
  // certificate sits beside the old key until the new key is stored.
  if (!openssl::PublicKeyMatches(cert->get(), key.get())) return base::Fail("key does not match the certificate");
  return leaf;
}

// Either file's key leads to the same pair, so the two may be stored in either order.
void Certificates::ingestACMECert(const base::Context& ctx, std::string_view ns, std::string_view key) {
  std::vector<std::string_view> parts;
  // Empty parts are kept, so a doubled slash raises the count tested below.
  for (std::size_t at = 0;;) {
    const std::size_t slash = key.find('/', at);
    parts.push_back(key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 4 || parts[0] != "certificates") return;
  const std::string name(parts[2]);
  if (parts[3] != name + ".crt" && parts[3] != name + ".key") return;
  const std::string dir = std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + name + "/" + name;
  auto cert = storageOp(ctx, ns, "load", dir + ".crt", "", false);
  if (!cert) return;
  auto key_file = storageOp(ctx, ns, "load", dir + ".key", "", false);
  if (!key_file) return;
  auto leaf = leafOf(cert->value, key_file->value);
  if (!leaf) return;

  // The loads above use the name as the key spells it, the lookups below this form:
  // "wildcard_.Example.ORG" leads to the zone "example.org".
  const std::string lname = lower(name);
  if (lname.starts_with(kWildcardPrefix)) {
    ingestWildcardCert(ctx, ns, lname.substr(kWildcardPrefix.size()), cert->value, key_file->value, *leaf);
    return;
  }
  auto domain = store_.Auth().GetVerifiedExternalDomain(ctx, lname);
  if (!domain || !mayWrite(ns, domain->OrgID)) return;
  const std::string& org_id = domain->OrgID;
  auto stored = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    auto q = tx.Org(org_id);
    auto row = q.GetCertificate(ctx, {.OrgID = org_id, .DomainID = domain->ID, .Issuer = "acme"});
    std::string id;
    if (row) {
      // Comparing the certificate is enough, as leafOf has matched the key to it.
      if (row->CertPEM == cert->value) return base::Ok();
      id = row->ID;
    } else if (row.error().Is(db::kNoRows)) {
      // The id is settled before the upsert because the private key is sealed to it.
      id = secrets::NewID();
    } else {
      // Only a missing row may lead to a new id; another failure ends the write.
      return base::Fail(row.error());
    }
    KM_TRY(q.UpsertCertificate(ctx, {.ID = id,
                                     .OrgID = org_id,
                                     .DomainID = domain->ID,
                                     .Issuer = "acme",
                                     .CertPEM = cert->value,
                                     .PrivateKeyEnc = tx.Box().Seal(key_file->value, certKeyBinding(id)),
                                     .ExpiresAt = ms(leaf->NotAfter),
                                     .CreatedAt = tx.NowMillis()}));
    tx.Emit(events::kOrgDNS, org_id, domain->ID);
    return audit::Org(ctx, tx, org_id, audit::SystemActor(), "certificate.issue", "domain", domain->ID,
                      {{"fqdn", name}, {"issuer", "acme"}});
  });
  if (!stored) log_.Warn("store ACME certificate", {{"domain", domain->ID}, {"err", stored.error().message()}});
}

void Certificates::ingestWildcardCert(const base::Context& ctx, std::string_view ns, std::string_view zone_name,
                                 std::string_view cert_pem, std::string_view key_pem, const leafCert& leaf) {
  auto zone = store_.Auth().GetVerifiedExternalZone(ctx, zone_name);
  if (!zone || !mayWrite(ns, zone->OrgID)) return;
  // Tested before a write is opened, so a repeated pair costs a lookup and no event.
  if (zone->WildcardCertPEM == cert_pem) return;
  auto stored = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    KM_TRY(tx.Org(zone->OrgID).SetExternalZoneWildcardCert(
        ctx, {.WildcardCertPEM = std::string(cert_pem),
              .WildcardKeyEnc = tx.Box().Seal(key_pem, wildcardKeyBinding(zone->ID)),
              .WildcardExpiresAt = ms(leaf.NotAfter),
              .OrgID = zone->OrgID,
              .ID = zone->ID}));
    tx.Emit(events::kOrgDNS, zone->OrgID, zone->ID);
    return audit::Org(ctx, tx, zone->OrgID, audit::SystemActor(), "certificate.issue", "external_zone", zone->ID,
                      {{"fqdn", "*." + zone->Zone}, {"issuer", "acme"}});
  });
  if (!stored) log_.Warn("store wildcard certificate", {{"zone", zone->ID}, {"err", stored.error().message()}});
}

}  // namespace kestramar::core
