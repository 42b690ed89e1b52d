#include "internal/core/domain_certs.h"

#include "internal/core/cert_store.h"
#include "internal/core/certificates.h"
#include "internal/core/entry_testing.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/org_ca.h"
#include "internal/core/signing_keys.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

class DomainCertTest : public EntryTest {
 protected:
  // An "acme" or "org_ca" row of `domain` holding `crt` and the sealed `key`.
  void PutCert(const std::string& domain, const std::string& issuer, const std::string& crt, const std::string& key) {
    const std::string id = "cert-" + std::to_string(++entry_seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .UpsertCertificate(ctx_, {.ID = id, .OrgID = org_, .DomainID = domain, .Issuer = issuer, .CertPEM = crt,
                                       .PrivateKeyEnc = store().Box.Seal(key, certKeyBinding(id)),
                                       .ExpiresAt = 1, .CreatedAt = 1}));
  }
  void SetWildcard(const std::string& zone, const std::string& crt, const std::string& key) {
    Must(sqlcgen::Queries(db_->Writer())
             .SetExternalZoneWildcardCert(ctx_, {.WildcardCertPEM = crt,
                                                 .WildcardKeyEnc = store().Box.Seal(key, wildcardKeyBinding(zone)),
                                                 .WildcardExpiresAt = 1, .OrgID = org_, .ID = zone}));
  }
  // Which stored certificate a domain is answered with, by its text.
  std::string Served(const std::string& domain) {
    auto r = svc_->Certificates().DomainCertificate(ctx_, org_, domain);
    if (!r) return r.error().message();
    if (r->certPem == wild_crt_ && r->keyPem == wild_key_) return "wildcard";
    if (r->certPem == acme_crt_ && r->keyPem == acme_key_) return "acme";
    return "other";
  }
  const std::string wild_crt_ = Testdata("wild.crt"), wild_key_ = Testdata("wild.key");
  const std::string acme_crt_ = Testdata("ec.crt") + Testdata("rsa.crt"), acme_key_ = Testdata("ec.key");
};

TEST_F(DomainCertTest, AWildcardServesNamesOneLabelBelowItsDelegatedZone) {
  const std::string zone = MakeZone(org_, "Example.org");
  SetWildcard(zone, wild_crt_, wild_key_);
  const std::string plain = MakeZone(org_, "plain.test", /*delegated=*/false);
  SetWildcard(plain, wild_crt_, wild_key_);
  const std::string empty = MakeZone(org_, "empty.test");
  struct Case {
    std::string fqdn, zone, served;
  };
  for (const Case& c : std::vector<Case>{{"app.example.org", zone, "wildcard"},
                                         {"WWW.Example.Org", zone, "wildcard"},
                                         {"a.b.example.org", zone, "acme"},
                                         {"example.org", zone, "acme"},
                                         {"app.plain.test", plain, "acme"},
                                         {"app.empty.test", empty, "acme"},
                                         {"app.nozone.test", "", "acme"}}) {
    SCOPED_TRACE(c.fqdn);
    const std::string domain = MakeDomain(org_, app_, c.fqdn, "external", c.zone);
    PutCert(domain, "acme", acme_crt_, acme_key_);
    EXPECT_EQ(Served(domain), c.served);
  }
}

TEST_F(DomainCertTest, NoFallbackBetweenIssuersAndMissingThingsAre404) {
  const std::string external = MakeDomain(org_, app_, "app.example.org");
  PutCert(external, "org_ca", acme_crt_, "der");
  EXPECT_EQ(Served(external), "not_found: certificate not found");
  EXPECT_EQ(Served("no-such-domain"), "not_found: domain not found");
  const Error e = ErrorOf(svc_->Certificates().DomainCertificate(ctx_, org_, "no-such-domain"));
  EXPECT_EQ(e.Status, 404);
  // Another organisation's domain is missing too.
  const std::string other = MakeOrg("other-co").ID;
  EXPECT_FALSE(svc_->Certificates().DomainCertificate(ctx_, other, external));
  // A key that does not open is an error, not a certificate.
  const std::string broken = MakeDomain(org_, app_, "broken.example.org");
  Exec("INSERT INTO certificates (id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, created_at) "
       "VALUES ('c-x', ?1, ?2, 'acme', 'x', x'01020304', 1, 1)",
       {org_, broken});
  auto r = svc_->Certificates().DomainCertificate(ctx_, org_, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error()), nullptr) << r.error().message();
}

TEST_F(DomainCertTest, AnInternalNameGetsItsCACertificateChainAndAnECKey) {
  const std::string domain = MakeDomain(org_, app_, "wiki.acme.internal", "internal");
  svc_->Certificates().maintainCerts(ctx_);
  const controlproto::CertResponse got = Must(svc_->Certificates().DomainCertificate(ctx_, org_, domain));
  EXPECT_TRUE(got.keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << got.keyPem;
  const std::string ca = db::testing::Rows(db_->Writer(), "SELECT cert_pem FROM org_cas WHERE org_id = ?1", {org_})[0];
  const std::string leaf = db::testing::Rows(db_->Writer(), "SELECT cert_pem FROM certificates WHERE domain_id = ?1",
                                             {domain})[0];
  EXPECT_EQ(got.certPem, leaf + ca);

  int status = -1;
  const std::string ca_file = WriteFile("ca.pem", ca);
  const std::string chain_file = WriteFile("chain.pem", got.certPem);
  const std::string key_file = WriteFile("key.pem", got.keyPem);
  // Checked at the time of issue: the store's clock is not the wall clock.
  const std::string at = std::to_string(now_ms_ / 1000);
  EXPECT_EQ(Shell("openssl verify -attime " + at + " -CAfile " + ca_file + " " + chain_file + " 2>&1", &status),
            chain_file + ": OK\n");
  EXPECT_EQ(status, 0);
  const std::string checked = Shell("openssl ec -check -noout -in " + key_file + " 2>&1", &status);
  EXPECT_EQ(status, 0) << checked;

  Exec("DELETE FROM org_cas WHERE org_id = ?1", {org_});
  EXPECT_EQ(Must(svc_->Certificates().DomainCertificate(ctx_, org_, domain)).certPem, leaf);
}

TEST_F(DomainCertTest, FingerprintIsThatOfTheFirstBlocksDER) {
  const std::string file = std::string(KM_CORE_SOURCE_DIR) + "/testdata/entry/ec.crt";
  const std::string oracle = Shell("openssl x509 -in " + file + " -outform DER | sha256sum");
  ASSERT_GE(oracle.size(), 64u);
  EXPECT_EQ(CertFingerprint(Testdata("ec.crt")), oracle.substr(0, 64));
  EXPECT_EQ(CertFingerprint(Testdata("ec.crt") + Testdata("wild.crt")), oracle.substr(0, 64));
  EXPECT_EQ(CertFingerprint("no block here"), "");
  EXPECT_EQ(CertFingerprint(""), "");
  EXPECT_EQ(CertFingerprint(Testdata("ec.key")).size(), 64u);  // any block type
}

TEST(CertName, OfANameInAZone) {
  struct Case {
    std::string zone, host, want;
  };
  for (const Case& c : std::vector<Case>{{"example.org", "example.org", "example.org"},
                                         {"example.org", "app.example.org", "*.example.org"},
                                         {"example.org", "a.b.example.org", ""},
                                         {"example.org", "badexample.org", ""},
                                         {"example.org", ".example.org", ""},
                                         {"example.org", "org", ""}}) {
    EXPECT_EQ(CertName(c.zone, c.host), c.want) << c.host;
  }
}

TEST_F(DomainCertTest, EntryTargetsListActiveEntryGatewaysThenOwnEntryNodes) {
  const std::string served = MakeInstanceGateway({.name = "edge-1"});
  const std::string pending = MakeInstanceGateway({.name = "edge-2", .status = "pending"});
  const std::string no_entry = MakeInstanceGateway({.name = "edge-3"});
  const std::string odd = MakeInstanceGateway({.name = "edge-4"});
  const std::string other_org = MakeInstanceGateway({.name = "edge-5", .orgs = {MakeOrg("other-co").ID}});
  Exec("UPDATE shared_gateways SET entry_enabled = 1 WHERE id <> ?1", {no_entry});
  Exec("UPDATE shared_gateways SET public_addresses = '[\"198.51.100.7\",\"2001:db8::7\"]' WHERE id = ?1", {served});
  Exec("UPDATE shared_gateways SET public_addresses = '{\"a\":1}' WHERE id = ?1", {odd});
  (void)pending;
  (void)other_org;
  auto node = [&](int region, const std::string& name, const std::string& host, int entry) {
    const std::string dev = MakeDevice(org_, DeviceSpec{}.Named(name));
    Exec("INSERT INTO org_nodes (id, org_id, device_id, entry_enabled, region_id, region, public_hostname, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'r', ?6, 1, 1)",
         {"node-" + name, org_, dev, entry, region, host});
  };
  node(902, "by-name", "node.example.org", 1);
  node(901, "by-ip", "203.0.113.9", 1);
  node(903, "relay-only", "203.0.113.10", 0);
  const auto targets = Must(svc_->Certificates().ListEntryTargets(ctx_, Admin(org_)));
  EXPECT_THAT(targets, ElementsAre(EntryTarget{"shared", "edge-1", "edge-1.example.test", {"198.51.100.7", "2001:db8::7"}},
                                   EntryTarget{"shared", "edge-4", "edge-4.example.test", {}},
                                   EntryTarget{"org", "by-ip", "203.0.113.9", {"203.0.113.9"}},
                                   EntryTarget{"org", "by-name", "node.example.org", {}}));
}

TEST_F(DomainCertTest, SigningKeysGetAnActiveRS256KeyFirstAndHideRetiredOnes) {
  now_ms_ = 1'700'000'500'000;
  auto keys = Must(svc_->OIDCProvider().ListSigningKeys(ctx_, Auditor(org_)));
  ASSERT_EQ(keys.size(), 1u);
  const std::string made = keys[0].ID;
  EXPECT_EQ(keys[0].Alg, "RS256");
  EXPECT_EQ(keys[0].Status, "active");
  EXPECT_EQ(keys[0].CreatedAt, base::FromUnixMillis(1'700'000'500'000));
  EXPECT_NE(keys[0].JWK.find(R"("kty":"RSA")"), std::string::npos) << keys[0].JWK;

  Exec("INSERT INTO signing_keys (id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at) "
       "VALUES ('key-old', ?1, 'ES256', '[1]', x'00', 'verify_only', 5, 5), "
       "('key-gone', ?1, 'RS256', '{}', x'00', 'retired', 6, 6)",
       {org_});
  keys = Must(svc_->OIDCProvider().ListSigningKeys(ctx_, Auditor(org_)));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (SigningKeyView{"key-old", "ES256", "verify_only", "", base::FromUnixMillis(5)}));
  EXPECT_EQ(keys[1].ID, made) << "the active key is made once";
}

}  // namespace
}  // namespace kestramar::core::testing
