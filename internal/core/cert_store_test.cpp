/*
 * Tests the intake from the outside: files go in through storageOp, and the outcome is read back
 * from the database, the event list and the audit records. IntakeTest holds the helpers for
 * storing and counting, and its tests follow a domain's pair through renewal, then key formats,
 * namespaces and wildcards. The LeafOf test needs no fixture and calls the parsing functions
 * directly on files from the testdata directory.
 */
#include "internal/core/cert_store.h"

#include <openssl/evp.h>

#include "internal/core/acme_storage.h"
#include "internal/core/certificates.h"
#include "internal/core/entry_testing.h"
#include "internal/core/org_ca.h"
#include "platform/base/encoding.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Certificate files as the gateways' ACME client lays them out.
std::string CertKey(const std::string& name, const std::string& ext) {
  // The name stands twice, as directory and as file name, because the intake requires the two to
  // agree. The directory before them may have any name.
  return "certificates/acme-v02.api.example/" + name + "/" + name + "." + ext;
}

class IntakeTest : public EntryTest {
 protected:
  void Store(const std::string& name, const std::string& ext, const std::string& text,
             const std::string& ns = "shared") {
    Must(svc_->Certificates().storageOp(ctx_, ns, "store", CertKey(name, ext), text, false));
  }
  // The certificate goes in first, so the intake can complete the pair only when the key follows.
  void StorePair(const std::string& name, const std::string& crt, const std::string& key,
                 const std::string& ns = "shared") {
    Store(name, "crt", Testdata(crt), ns);
    Store(name, "key", Testdata(key), ns);
  }
  // The organisation's "certificate.issue" records.
  std::vector<AuditRecord> Issued() {
    // Records of other actions are left out, so the exact lists in the tests depend on issued
    // certificates alone.
    std::vector<AuditRecord> out;
    for (auto& r : AuditRecords(org_))
      if (r.action == "certificate.issue") out.push_back(r);
    return out;
  }
  // The issuer is part of the query because a domain can also hold a certificate of the
  // organisation's own CA.
  std::int64_t AcmeRows(const std::string& domain) {
    return Count("SELECT count(*) FROM certificates WHERE domain_id = ?1 AND issuer = 'acme'", {domain});
  }
};

TEST_F(IntakeTest, APairIsTakenOverOnceBothFilesAreStored) {
  const std::string domain = MakeDomain(org_, app_, "app.example.org");
  // Drops whatever the setup queued, so the list compared below holds the intake's events alone.
  events_.Clear();
  const std::string crt = Testdata("ec.crt"), key = Testdata("ec.key");
  Store("app.example.org", "crt", crt);
  // The intake has already run once here, but found no key file to load.
  EXPECT_EQ(AcmeRows(domain), 0);
  Store("app.example.org", "key", key);
  ASSERT_EQ(AcmeRows(domain), 1);

  auto rows = db::testing::Rows(db_->Writer(), "SELECT id, cert_pem, expires_at FROM certificates WHERE domain_id = ?1",
                                {domain});
  // The row comes back as one text with "|" between the columns, so the id is all that stands
  // before the first bar.
  const std::string id = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], id + "|" + crt + "|" + std::to_string(ms(Must(leafOf(crt, key)).NotAfter)));
  const std::string sealed = db::testing::Rows(db_->Writer(), "SELECT hex(private_key_enc) FROM certificates")[0];
  // Opening with the binding of this row's id shows that the key was sealed to that id and is
  // stored unchanged.
  EXPECT_EQ(Must(store().Box.Open(Must(base::HexDecode(sealed)), certKeyBinding(id))), key);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " " + domain));
  const AuditWant issued{.action = "certificate.issue",
                         .actor = audit::SystemActor(),
                         .target_type = "domain",
                         .target_id = domain,
                         .details = R"({"fqdn":"app.example.org","issuer":"acme"})"};
  EXPECT_THAT(Issued(), ElementsAre(AuditIs(issued)));

  // The same pair again writes nothing.
  events_.Clear();
  Store("app.example.org", "crt", crt);
  Store("app.example.org", "key", key);
  EXPECT_THAT(events_.Events(), IsEmpty());
  EXPECT_THAT(Issued(), ElementsAre(AuditIs(issued)));

  // A renewed pair replaces the row under its id.
  Store("app.example.org", "crt", Testdata("rsa.crt"));
  // Until this call the RSA certificate sits beside the old EC key, which leafOf refuses, so the
  // row changes only now.
  Store("app.example.org", "key", Testdata("rsa_pkcs1.key"));
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT id, cert_pem FROM certificates")[0],
            id + "|" + Testdata("rsa.crt"));
}

TEST_F(IntakeTest, OnlyMatchingPairsOfSupportedKeysAreTakenOver) {
  struct Case {
    std::string crt, key;
    bool taken;
  };
  // The four pairs taken cover two encodings each of an EC and an RSA key. The refused ones have a
  // different EC key, a key of another type, a public key, and a key file in place of the
  // certificate.
  const std::vector<Case> cases = {
      {"ec.crt", "ec.key", true},        {"ec.crt", "ec_sec1.key", true},  {"rsa.crt", "rsa.key", true},
      {"rsa.crt", "rsa_pkcs1.key", true}, {"ec.crt", "ec2.key", false},    {"ec.crt", "rsa.key", false},
      {"ec.crt", "ec_pub.pem", false},    {"ec.key", "ec.key", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crt + " " + c.key);
    // Each case gets a domain of its own, "c1.example.org" and so on, so no row from an earlier
    // case can be counted.
    const std::string name = "c" + std::to_string(++n) + ".example.org";
    const std::string domain = MakeDomain(org_, app_, name);
    StorePair(name, c.crt, c.key);
    EXPECT_EQ(AcmeRows(domain), c.taken ? 1 : 0);
    // The stored files stay whatever happened.
    EXPECT_TRUE(Must(svc_->Certificates().storageOp(ctx_, "shared", "exists", CertKey(name, "key"), "", false)).exists);
  }
}

TEST_F(IntakeTest, AnotherOrganisationsNamespaceTakesNothingOver) {
  const std::string other = MakeOrg("other-co").ID;
  struct Case {
    std::string ns;
    bool taken;
  };
  int n = 0;
  // The domain belongs to org_ in all three cases and the pair is a good one, so the namespace
  // alone decides.
  for (const Case& c : std::vector<Case>{{orgNamespace(other), false}, {orgNamespace(org_), true}, {"shared", true}}) {
    SCOPED_TRACE(c.ns);
    const std::string name = "n" + std::to_string(++n) + ".example.org";
    const std::string domain = MakeDomain(org_, app_, name);
    StorePair(name, "ec.crt", "ec.key", c.ns);
    EXPECT_EQ(AcmeRows(domain), c.taken ? 1 : 0);
  }
  // Keys that do not follow the layout are stored and never interpreted.
  const std::string domain = MakeDomain(org_, app_, "flat.example.org");
  // This key splits into 2 parts where the intake wants 4, so it returns before loading a file.
  Must(svc_->Certificates().storageOp(ctx_, "shared", "store", "certificates/flat.example.org.crt", Testdata("ec.crt"), false));
  Must(svc_->Certificates().storageOp(ctx_, "shared", "store", "certificates/flat.example.org.key", Testdata("ec.key"), false));
  EXPECT_EQ(AcmeRows(domain), 0);
}

TEST_F(IntakeTest, AWildcardPairFillsItsVerifiedZone) {
  const std::string zone = MakeZone(org_, "example.org");
  events_.Clear();
  // The capitals test the lower-casing: the zone is registered as "example.org".
  StorePair("wildcard_.Example.ORG", "wild.crt", "wild.key");
  auto rows = db::testing::Rows(db_->Writer(), "SELECT wildcard_cert_pem, hex(wildcard_key_enc), wildcard_expires_at "
                                               "FROM external_zones WHERE id = ?1", {zone});
  ASSERT_EQ(rows.size(), 1u);
  const std::string crt = Testdata("wild.crt");
  ASSERT_TRUE(rows[0].starts_with(crt + "|")) << rows[0];
  // The columns are cut off from the left: the certificate by its known length, then the sealed
  // key up to the next bar, which leaves the expiry time.
  const std::string rest = rows[0].substr(crt.size() + 1);
  const std::string sealed_hex = rest.substr(0, rest.find('|'));
  EXPECT_EQ(Must(store().Box.Open(Must(base::HexDecode(sealed_hex)), wildcardKeyBinding(zone))), Testdata("wild.key"));
  EXPECT_EQ(rest.substr(rest.find('|') + 1),
            std::to_string(ms(Must(leafOf(crt, Testdata("wild.key"))).NotAfter)));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " " + zone));
  // The audited name is built from the zone's record, so it carries none of the capitals of the
  // stored file name.
  EXPECT_THAT(Issued(), ElementsAre(AuditIs({.action = "certificate.issue",
                                                       .actor = audit::SystemActor(),
                                                       .target_type = "external_zone",
                                                       .target_id = zone,
                                                       .details = R"({"fqdn":"*.example.org","issuer":"acme"})"})));
  events_.Clear();
  // Another spelling means other store keys but the same zone, whose certificate is already equal,
  // so no event is queued.
  StorePair("wildcard_.example.org", "wild.crt", "wild.key");
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST(LeafOf, NamesWhatIsWrongWithAPair) {
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(KM_CORE_SOURCE_DIR) + "/testdata/entry/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  struct Case {
    std::string crt, key, error;
  };
  // The cases follow the order of leafOf's checks: certificate, key block, key format, match. Each
  // one passes the checks before the one it names.
  for (const Case& c : std::vector<Case>{{"", read("ec.key"), "no certificate"},
                                         {read("ec_pub.pem"), read("ec.key"), "no certificate"},
                                         {read("ec.crt"), "", "no key"},
                                         {read("ec.crt"), read("ec_pub.pem"), "unsupported private key"},
                                         {read("ec.crt"), read("ec2.key"), "key does not match the certificate"}}) {
    auto r = leafOf(c.crt, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A chain's leaf is its first certificate.
  EXPECT_TRUE(leafOf(read("ec.crt") + read("wild.crt"), read("ec_sec1.key")));
  // The cases above compare messages only; this one also shows that a PKCS #1 file comes out as an
  // RSA key.
  auto rsa = parsePrivateKey(read("rsa_pkcs1.key"));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(EVP_PKEY_get_base_id(rsa->get()), EVP_PKEY_RSA);
}

}  // namespace
}  // namespace kestramar::core::testing
