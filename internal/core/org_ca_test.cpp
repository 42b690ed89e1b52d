/*
 * Tests for an organisation's own certificate authority: how the CA is made, rotated and stored,
 * and how certificates for internal domains are issued and renewed under it. Tests insert domains
 * straight into the database, run the service inside store transactions or through its maintenance
 * pass, then read the rows back. Results are judged twice where it matters, by the OpenSSL library
 * in process and by the openssl command on files in a temporary folder. Time comes from the
 * fixture's now_ms_, which tests move forward to reach expiry cases. A CA must exist before its
 * row or key is read, so tests first call GetOrgCA or Issue, or insert one.
 */
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "internal/core/certificates.h"
#include "internal/core/org_ca.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/dns.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/openssl/owned.h"
#include "platform/openssl/time.h"

namespace kestramar::core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One day in milliseconds, the unit of now_ms_ and the expires_at columns: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// Tests that shell out ask this first and skip themselves when the command is missing, so they
// don't fail on such machines.
bool HaveOpenSSL() { return base::testutil::Sh("command -v openssl").status == 0; }

// Trims each line because openssl indents its text output by nesting depth; headings and values
// can then be compared whole.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(std::string(base::TrimSpace(line)));
  return out;
}

// Gives a null pointer when the text holds no readable certificate. The memory BIO reads from pem
// in place, so pem has to outlive the parse, which it does within this call.
openssl::X509Ptr ParsePEM(const std::string& pem) {
  openssl::BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return openssl::X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// A self-signed CA with the given name-constraint configuration, as an
// earlier build might have made it: its PEM and its SEC 1 DER key.
std::pair<std::string, std::string> CAWithConstraints(const std::string& constraints) {
  // The values here bypass the service, so a test can put a CA in the database that the current
  // code would not create itself.
  openssl::EvpKey key(EVP_EC_gen("P-256"));
  openssl::X509Ptr cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  // The library hands out the certificate's own subject, so adding the entry changes the
  // certificate directly. Setting the same name as issuer afterwards makes it self-issued; done
  // earlier, the issuer would lack the CN.
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Old Root CA"), -1, -1,
                             0);
  X509_set_issuer_name(c, name);
  // Fixed times in seconds, from November 2023 to May 2033, which span the tests' starting clock
  // of 1,700,000,000.
  ASN1_TIME_set(X509_getm_notBefore(c), 1'699'000'000);
  ASN1_TIME_set(X509_getm_notAfter(c), 2'000'000'000);
  X509_set_pubkey(c, key.get());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE,pathlen:0")},
                            std::pair{NID_key_usage, std::string("critical,keyCertSign,cRLSign")},
                            std::pair{NID_name_constraints, constraints}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are both the certificate itself, as fits a self-signed one.
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    EXPECT_TRUE(ext) << value;
    // X509_add_ext stores a copy, so ext may be freed at the end of each round; -1 appends,
    // keeping the list's order.
    X509_add_ext(c, ext.get(), -1);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a later change would invalidate it.
  X509_sign(c, key.get(), EVP_sha256());
  openssl::BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied into a string before b goes away.
  const long n = BIO_get_mem_data(b.get(), &data);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is freed by
  // hand once copied.
  const int len = i2d_PrivateKey(key.get(), &der);
  std::string key_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return {std::string(data, static_cast<std::size_t>(n)), key_der};
}

// The fixed constraints, in their order, as configuration text.
std::string FixedConstraints(bool reorder = false, bool drop_one = false) {
  // These eleven names and the five address ranges below are the sixteen entries that the profile
  // test expects in the same order.
  std::vector<std::string> dns = {"internal", "home.arpa", "local", "test", "localhost", "lan",
                                  "corp",     "home",      "mail",  "intranet", "private"};
  // Swaps "internal" and "home.arpa": the same set of names in another sequence.
  if (reorder) std::swap(dns[0], dns[1]);
  // Removes the last name, "private", and leaves the rest as they are.
  if (drop_one) dns.pop_back();
  std::string conf = "critical";
  // Each entry brings its own leading comma, so the text grows as
  // "critical,permitted;DNS:internal,permitted;DNS:home.arpa" and so on.
  for (const auto& d : dns) conf += ",permitted;DNS:" + d;
  conf += ",permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,"
          "permitted;IP:100.64.0.0/255.192.0.0,permitted;IP:fc00::/fe00::";
  return conf;
}

// Adds domain rows, issuing and openssl helpers to the shared fixture. Rows go in by plain SQL, so
// creating a domain here issues no certificate; tests decide when that happens.
class OrgCATest : public DomainTest {
 protected:
  // A domain of `kind` on an app of `org` (one app per organisation).
  std::string Domain(const std::string& org, const std::string& fqdn, const std::string& kind = "internal") {
    // The reference creates an empty entry on first use, and filling it below makes later domains
    // of the organisation share the app.
    std::string& app = apps_[org];
    if (app.empty()) {
      app = "app-" + std::to_string(++seq_);
      Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
           "VALUES (?1, ?2, ?1, 'app', ?3, 1, 1)",
           {app, org, Device(org)});
    }
    // Apps and domains draw on one counter, so no number is used twice within a test.
    const std::string id = "dom-" + std::to_string(++seq_);
    // Only external domains get a verification status; for other kinds the CASE has no ELSE and
    // yields NULL.
    Exec("INSERT INTO domains (id, org_id, fqdn, kind, resource_id, verification_status, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?4 = 'external' THEN 'pending' END, 1, 1)",
         {id, org, fqdn, kind, app});
    return id;
  }
  // Success does not mean that a certificate was written: a name outside the permitted domains
  // also returns success and leaves no row.
  Status Issue(const std::string& org, const std::string& domain, const std::string& fqdn) {
    return store().Write(ctx_, [&](store::Tx& tx) { return svc_->Certificates().issueInternalCert(ctx_, tx, org, domain, fqdn); });
  }
  // Looks only at certificates whose issuer is "org_ca". Any failed read gives nullopt, so a
  // database error looks the same as a missing row.
  std::optional<sqlcgen::Certificate> CertOf(const std::string& org, const std::string& domain) {
    auto c = store().Org(org).GetCertificate(ctx_, {.OrgID = org, .DomainID = domain, .Issuer = "org_ca"});
    if (!c) return std::nullopt;
    return *c;
  }
  std::int64_t CACount(const std::string& org) { return Count("SELECT count(*) FROM org_cas WHERE org_id = ?1", {org}); }
  sqlcgen::OrgCa CARow(const std::string& org) { return Must(store().Org(org).GetOrgCA(ctx_)); }
  // Writes the text to a file of the test's folder and returns its path.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = files_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The CA key opened from the database, as a PEM file (written by openssl
  // ec, which also checks it).
  std::string CAKeyFile(const std::string& org) {
    // The key is sealed together with a binding made from the organisation id, so opening needs
    // the same binding. Must fails the test if it does not open.
    const std::string der = Must(store().Box.Open(*CARow(org).PrivateKeyEnc, caKeyBinding(org)));
    const std::string der_path = File("ca-key.der", der);
    const std::string pem_path = files_.File("ca-key.pem");
    // The file names are fixed, so a second call in the same test overwrites the first key.
    auto r = base::testutil::Sh("openssl ec -inform DER -in " + der_path + " -check -out " + pem_path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("EC Key valid"));
    return pem_path;
  }
  // The arguments pass through a shell, so callers can chain commands with a pipe or "&&". Paths
  // and names are put in unquoted and must hold no spaces or shell characters.
  base::testutil::CmdResult OpenSSL(const std::string& args) { return base::testutil::Sh("openssl " + args); }

  // Organisation id to the id of its one app, filled by Domain on first use.
  std::map<std::string, std::string> apps_;
  base::testutil::TempDir files_{"km-orgca-"};
};

// Reads the new CA with an independent tool, so that an error shared by the service's writer and
// reader would still show.
TEST_F(OrgCATest, CAProfileAsOpenSSLReadsIt) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl tool is not installed";
  const auto org = MakeOrg("acme", "Acme Inc").ID;
  const OrgCAView view = Must(svc_->Certificates().GetOrgCA(ctx_, Owner(org)));
  EXPECT_EQ(view.Subject, "Kestramar acme Root CA");
  EXPECT_TRUE(view.InstallRoot);  // new organisations ask for it
  const std::string ca = File("ca.pem", view.CertPEM);

  auto text = OpenSSL("x509 -noout -text -in " + ca);
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_THAT(text.out, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text.out, HasSubstr("ASN1 OID: prime256v1"));
  // Compared as literal text, so both the order, CN before O, and the tool's spacing around "="
  // count.
  EXPECT_THAT(text.out, HasSubstr("Subject: CN = Kestramar acme Root CA, O = Acme Inc"));
  EXPECT_THAT(text.out, HasSubstr("CA:TRUE, pathlen:0"));
  const auto lines = Lines(text.out);
  // Returns the line below a heading. The heading must match a whole trimmed line, so passing "...
  // critical" also checks that the extension is critical. A missing heading fails the test and
  // gives an empty string.
  auto after = [&](const std::string& heading) {
    auto it = std::find(lines.begin(), lines.end(), heading);
    EXPECT_NE(it, lines.end()) << heading;
    return it == lines.end() ? "" : *(it + 1);
  };
  EXPECT_EQ(after("X509v3 Key Usage: critical"), "Certificate Sign, CRL Sign");
  auto nc = std::find(lines.begin(), lines.end(), "X509v3 Name Constraints: critical");
  ASSERT_NE(nc, lines.end()) << text.out;
  ASSERT_EQ(*(nc + 1), "Permitted:");
  // nc is the heading and nc + 1 is "Permitted:", so the entries run from nc + 2 up to but not
  // including nc + 18: sixteen, eleven names and five ranges.
  const std::vector<std::string> permitted(nc + 2, nc + 18);
  EXPECT_THAT(permitted, ::testing::ElementsAre(
                             "DNS:internal", "DNS:home.arpa", "DNS:local", "DNS:test", "DNS:localhost", "DNS:lan",
                             "DNS:corp", "DNS:home", "DNS:mail", "DNS:intranet", "DNS:private",
                             "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0", "IP:192.168.0.0/255.255.0.0",
                             "IP:100.64.0.0/255.192.0.0", ::testing::StartsWith("IP:FC00:0:0:0:0:0:0:0/FE00:0")));
  // Guards against an excluded list, which the comparison of the permitted entries alone would not
  // notice.
  EXPECT_THAT(text.out, Not(HasSubstr("Excluded")));

  // Ten years (3650 days) after one hour before the transaction.
  auto dates = OpenSSL("x509 -noout -startdate -enddate -in " + ca);
  // The transaction runs at 22:13:20 on 14 November 2023, and the start lies one hour before it.
  // The end is 3650 days after the transaction itself; the leap days of 2024, 2028 and 2032 make
  // that 11 November rather than 14.
  EXPECT_THAT(dates.out, HasSubstr("notBefore=Nov 14 21:13:20 2023 GMT"));
  EXPECT_THAT(dates.out, HasSubstr("notAfter=Nov 11 22:13:20 2033 GMT"));
  EXPECT_EQ(view.NotAfter, base::FromUnixMillis(now_ms_ + 3650 * kDay));
  EXPECT_EQ(CARow(org).ExpiresAt, now_ms_ + 3650 * kDay);

  // The fingerprint is the SHA-256 of the DER, and the sealed key opens.
  auto der = OpenSSL("x509 -in " + ca + " -outform DER | openssl dgst -sha256 -r");
  ASSERT_EQ(der.status, 0) << der.out;
  // With -r the digest comes first on the line: 32 bytes as 64 hex digits, followed by the input's
  // name, which substr cuts off.
  EXPECT_EQ(der.out.substr(0, 64), view.SHA256);
  // Called for the checks inside it; the returned path is not needed here.
  CAKeyFile(org);
}

// Covers both directions: certificates from the service verify against the CA, and certificates
// signed with the same CA key for other names do not.
TEST_F(OrgCATest, ServerCertificatesVerifyAndNameConstraintsHold) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl tool is not installed";
  const auto org = MakeOrg("acme").ID;
  const std::string ca = File("ca.pem", Must(svc_->Certificates().GetOrgCA(ctx_, Owner(org))).CertPEM);
  // One name under a single-label permitted domain and one under a two-label domain.
  for (const std::string name : {"app.internal", "foo.home.arpa"}) {
    SCOPED_TRACE(name);
    const auto domain = Domain(org, name);
    Must(Issue(org, domain, name));
    const auto cert = CertOf(org, domain);
    ASSERT_TRUE(cert);
    const std::string leaf = File(name + ".pem", cert->CertPEM);
    auto text = OpenSSL("x509 -noout -text -in " + leaf);
    EXPECT_THAT(text.out, HasSubstr("Subject: CN = " + name));
    EXPECT_THAT(text.out, HasSubstr("Issuer: CN = Kestramar acme Root CA"));
    // The line break after the name shows that no further alternative name follows it.
    EXPECT_THAT(text.out, HasSubstr("DNS:" + name + "\n"));
    EXPECT_THAT(text.out, HasSubstr("TLS Web Server Authentication"));
    EXPECT_THAT(text.out, HasSubstr("Digital Signature"));
    // A server certificate must not look like a CA, so neither the CA extension nor the signing
    // usage may appear.
    EXPECT_THAT(text.out, Not(HasSubstr("Basic Constraints")));
    EXPECT_THAT(text.out, Not(HasSubstr("Certificate Sign")));
    EXPECT_EQ(cert->ExpiresAt, now_ms_ + 90 * kDay);
    // -attime takes seconds, hence the division. Without it openssl would use the real clock, by
    // which a 90-day certificate from November 2023 has run out.
    auto verify = OpenSSL("verify -attime " + std::to_string(now_ms_ / 1000) + " -CAfile " + ca +
                          " -purpose sslserver " + leaf);
    EXPECT_EQ(verify.status, 0) << verify.out;
    // The stored key belongs to the certificate and passes the check.
    const std::string key = Must(store().Box.Open(*cert->PrivateKeyEnc, certKeyBinding(cert->ID)));
    auto check = OpenSSL("ec -inform DER -in " + File(name + ".der", key) + " -check -noout");
    EXPECT_EQ(check.status, 0) << check.out;
  }

  // Names outside the constraints, signed by the CA's own key, are refused.
  const std::string ca_key = CAKeyFile(org);
  for (const std::string san : {"DNS:evil.example.com", "IP:8.8.8.8"}) {
    SCOPED_TRACE(san);
    const std::string leaf_key = files_.File("leaf.key");
    const std::string csr = files_.File("leaf.csr");
    const std::string leaf = files_.File("leaf.pem");
    const std::string ext = File("leaf.ext", "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    // The shell signs the request only if making it succeeded. Here openssl does the signing, so
    // the service's own name check plays no part and only the CA's constraints can refuse the
    // name.
    auto made = OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + leaf_key +
                        " -subj /CN=leaf -out " + csr + " && openssl x509 -req -in " + csr + " -CA " + ca +
                        " -CAkey " + ca_key + " -set_serial 99 -days 30 -extfile " + ext + " -out " + leaf);
    ASSERT_EQ(made.status, 0) << made.out;
    // No -attime here: openssl dated this certificate by the real clock.
    auto verify = OpenSSL("verify -CAfile " + ca + " " + leaf);
    EXPECT_NE(verify.status, 0) << verify.out;
    // Pins the reason, since a non-zero status alone could come from dates or a bad signature.
    EXPECT_THAT(verify.out, HasSubstr("permitted subtree violation"));
  }
}

// A refused name is not an error: issuing succeeds, writes no certificate and does not even create
// a CA.
TEST_F(OrgCATest, OnlyNamesUnderPermittedDomainsGetCertificates) {
  struct Case {
    std::string name;
    bool issued;
  };
  // Matching works on whole labels at the end of the name and is case-sensitive. The permitted
  // domain itself counts, so "internal" passes, while "ainternal" only shares letters and "arpa"
  // is merely the parent of "home.arpa".
  const std::vector<Case> cases = {
      {"internal", true},          {"a.internal", true},         {"x.y.home.arpa", true},
      {"ainternal", false},        {"internal.example", false},  {"A.INTERNAL", false},
      {"app.Internal", false},     {"home.arpa.example", false}, {"arpa", false},
      // Longer than a common name may be: the name is in the SAN alone.
      {std::string(60, 'a') + ".internal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh organisation per case, so the CA count reflects that case alone.
    const auto org = MakeOrg("org-" + std::to_string(++seq_)).ID;
    const auto domain = Domain(org, c.name);
    Must(Issue(org, domain, c.name));
    EXPECT_EQ(CertOf(org, domain).has_value(), c.issued);
    EXPECT_EQ(CACount(org), c.issued ? 1 : 0);
  }
}

TEST_F(OrgCATest, ShowingTheCACreatesItOnce) {
  const auto org = MakeOrg("acme").ID;
  // Drops what creating the organisation may have sent, so the next check sees only events from
  // GetOrgCA.
  events_.Clear();
  const OrgCAView first = Must(svc_->Certificates().GetOrgCA(ctx_, Admin(org)));
  EXPECT_THAT(events_.Lines(), ::testing::ElementsAre("org.dns " + org + " "));
  // Another role gets the same CA; reading it again adds neither an event nor an audit record.
  const OrgCAView second = Must(svc_->Certificates().GetOrgCA(ctx_, Auditor(org)));
  EXPECT_EQ(second.SHA256, first.SHA256);
  EXPECT_EQ(second.CertPEM, first.CertPEM);
  EXPECT_EQ(first.SHA256.size(), 64u);
  EXPECT_EQ(events_.Events().size(), 1u);
  const auto records = AuditRecords(org);
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.action == "org_ca.create"; }),
            1);
  // The system is the actor although an admin's request set off the creation.
  EXPECT_THAT(records.back(), AuditIs({.action = "org_ca.create",
                                       .actor = audit::SystemActor(),
                                       .target_type = "org",
                                       .target_id = org,
                                       .details = R"({"subject":"Kestramar acme Root CA"})"}));
  auto cert = ParsePEM(first.CertPEM);
  ASSERT_TRUE(cert);
  // The maintenance pass must leave this CA alone, so the service's own check has to accept what
  // the service creates.
  EXPECT_TRUE(constrained(cert.get()));
}

// Each case differs from the fixed constraints in one respect, showing that order, completeness
// and the critical flag are all compared.
TEST_F(OrgCATest, CAsWithOtherConstraintsAreRotatedWithTheirCertificates) {
  struct Case {
    std::string what;
    std::string constraints;
  };
  const std::vector<Case> cases = {
      {"reordered", FixedConstraints(/*reorder=*/true)},
      {"one name fewer", FixedConstraints(false, /*drop_one=*/true)},
      {"not critical", FixedConstraints().substr(std::string("critical,").size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto org = MakeOrg("org-" + std::to_string(++seq_)).ID;
    const auto [old_pem, old_key] = CAWithConstraints(c.constraints);
    auto old_cert = ParsePEM(old_pem);
    // Confirms the starting point: if this CA already counted as constrained, maintenance would
    // have nothing to rotate.
    ASSERT_FALSE(constrained(old_cert.get()));
    // The key is sealed with the binding the service uses, so that it can be opened for signing
    // like one the service stored.
    Exec("INSERT INTO org_cas (org_id, cert_pem, private_key_enc, expires_at, created_at) VALUES (?1, ?2, ?3, 1, 1)",
         {org, old_pem, db::Blob{store().Box.Seal(old_key, caKeyBinding(org))}});
    const auto internal = Domain(org, "app.internal");
    const auto external = Domain(org, "app.example.com", "external");
    // Issued before maintenance so that there is a certificate to replace.
    Must(Issue(org, internal, "app.internal"));
    const auto before = CertOf(org, internal);
    ASSERT_TRUE(before);

    svc_->Certificates().maintainCerts(ctx_);

    const auto ca = CARow(org);
    auto new_cert = ParsePEM(ca.CertPEM);
    EXPECT_TRUE(constrained(new_cert.get()));
    const auto after = CertOf(org, internal);
    ASSERT_TRUE(after);
    EXPECT_NE(after->CertPEM, before->CertPEM);
    auto leaf = ParsePEM(after->CertPEM);
    // A changed PEM could also come from signing again with the old key; this shows that the new
    // CA's key signed it. X509_verify checks the signature alone and returns 1 on success, with 0
    // or less for failure.
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(new_cert.get())), 1);
    EXPECT_FALSE(CertOf(org, external));
    EXPECT_THAT(AuditActions(org), ::testing::IsSupersetOf({"org_ca.create", "org_ca.rotate"}));
    // The rotation is the newest record, after the new CA's creation.
    EXPECT_THAT(AuditRecords(org).back(), AuditIs({.action = "org_ca.rotate",
                                                   .actor = audit::SystemActor(),
                                                   .target_type = "org",
                                                   .target_id = org,
                                                   .details = R"({"reason":"name constraints"})"}));
  }
  // A constrained CA is kept.
  const auto org = MakeOrg("kept").ID;
  const std::string sha = Must(svc_->Certificates().GetOrgCA(ctx_, Owner(org))).SHA256;
  svc_->Certificates().maintainCerts(ctx_);
  // A rotation would bring a new key and so a new fingerprint.
  EXPECT_EQ(Must(svc_->Certificates().GetOrgCA(ctx_, Owner(org))).SHA256, sha);
  EXPECT_THAT(AuditActions(org), Not(::testing::Contains("org_ca.rotate")));
}

TEST_F(OrgCATest, ReissueKeepsTheRowIdAndSealsTheNewKeyForIt) {
  const auto org = MakeOrg("acme").ID;
  const auto domain = Domain(org, "app.internal");
  Must(Issue(org, domain, "app.internal"));
  const auto first = *CertOf(org, domain);
  // Moves the clock so that the second issue can be told from the first by its creation time.
  now_ms_ += kDay;
  Must(Issue(org, domain, "app.internal"));
  const auto second = *CertOf(org, domain);
  // The key's binding is made from the row id, so id and sealed key have to stay in step when a
  // certificate is replaced.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_NE(second.CertPEM, first.CertPEM);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt + kDay);
  const std::string der = Must(store().Box.Open(*second.PrivateKeyEnc, certKeyBinding(second.ID)));
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate one and der stays
  // usable for the comparison below.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::EvpKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(key);
  auto cert = ParsePEM(second.CertPEM);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // Stored exactly as OpenSSL's own SEC 1 encoder writes it.
  unsigned char* encoded = nullptr;
  const int n = i2d_PrivateKey(key.get(), &encoded);
  openssl::Allocated<unsigned char> owned(encoded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)), der);
}

TEST_F(OrgCATest, ACAWhoseCreationRolledBackIsNotUsed) {
  const auto org = MakeOrg("acme").ID;
  static const base::FailureKind kUndo{"undo"};
  auto undone = store().Write(ctx_, [&](store::Tx& tx) -> Status {
    // The CA is created successfully first; the failure returned afterwards then makes the store
    // roll the whole transaction back.
    KM_TRY(svc_->Certificates().ensureCA(ctx_, tx, org));
    return base::Fail(kUndo);
  });
  ASSERT_FALSE(undone);
  EXPECT_EQ(CACount(org), 0);
  const auto domain = Domain(org, "app.internal");
  Must(Issue(org, domain, "app.internal"));
  auto ca = ParsePEM(CARow(org).CertPEM);
  auto leaf = ParsePEM(CertOf(org, domain)->CertPEM);
  // Had the undone CA been used for signing, the certificate would carry a signature that the
  // stored CA's key cannot verify.
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
}

TEST_F(OrgCATest, CertificatesNeverOutliveTheirCA) {
  const auto org = MakeOrg("acme").ID;
  Must(svc_->Certificates().GetOrgCA(ctx_, Owner(org)));
  const std::int64_t ca_expiry = CARow(org).ExpiresAt;
  // With 89 days left, the usual 90 days would pass the CA's end by one day, so the expiry is cut
  // to the CA's own.
  now_ms_ = ca_expiry - 89 * kDay;
  const auto domain = Domain(org, "app.internal");
  Must(Issue(org, domain, "app.internal"));
  EXPECT_EQ(CertOf(org, domain)->ExpiresAt, ca_expiry);
  auto ca = ParsePEM(CARow(org).CertPEM);
  auto leaf = ParsePEM(CertOf(org, domain)->CertPEM);
  // Compares the dates inside the two certificates, as the expires_at column could be right while
  // the signed date is not.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(ca.get())), 0);
}

TEST_F(OrgCATest, MaintenanceIssuesMissingAndSoonExpiringCertificates) {
  const auto org = MakeOrg("acme").ID;
  const auto missing = Domain(org, "missing.internal");
  const auto soon = Domain(org, "soon.internal");
  const auto later = Domain(org, "later.internal");
  const auto external = Domain(org, "www.example.com", "external");
  Must(Issue(org, soon, "soon.internal"));
  Must(Issue(org, later, "later.internal"));
  // 29 and 31 days lie on either side of the renewal limit. Only the column changes, not the
  // certificate, so maintenance must decide by the column.
  Exec("UPDATE certificates SET expires_at = ?1 WHERE domain_id = ?2", {now_ms_ + 29 * kDay, soon});
  Exec("UPDATE certificates SET expires_at = ?1 WHERE domain_id = ?2", {now_ms_ + 31 * kDay, later});
  const auto later_before = *CertOf(org, later);
  events_.Clear();

  svc_->Certificates().maintainCerts(ctx_);

  EXPECT_TRUE(CertOf(org, missing));
  EXPECT_EQ(CertOf(org, soon)->ExpiresAt, now_ms_ + 90 * kDay);
  EXPECT_EQ(CertOf(org, later)->CertPEM, later_before.CertPEM);
  EXPECT_FALSE(CertOf(org, external));
  // One event for each certificate issued; the one with 31 days left and the external domain cause
  // none.
  EXPECT_THAT(events_.Lines(),
              ::testing::ElementsAre("org.dns " + org + " " + missing, "org.dns " + org + " " + soon));
  const auto records = AuditRecords(org);
  ASSERT_GE(records.size(), 2u);
  // Only the last two records belong to this pass; earlier ones come from the setup.
  EXPECT_THAT(std::vector(records.end() - 2, records.end()),
              ::testing::ElementsAre(AuditIs({.action = "certificate.issue", .actor = audit::SystemActor(),
                                              .target_type = "domain", .target_id = missing,
                                              .details = R"({"fqdn":"missing.internal","issuer":"org_ca"})"}),
                                     AuditIs({.action = "certificate.issue", .target_id = soon})));
  // Listed by name, times in UTC.
  const auto listed = Must(svc_->Certificates().ListCertificates(ctx_, Auditor(org)));
  std::vector<std::string> names;
  for (const auto& c : listed) names.push_back(c.FQDN);
  // The domains were created as missing, soon, later, so this order can only come from sorting by
  // name.
  EXPECT_THAT(names, ::testing::ElementsAre("later.internal", "missing.internal", "soon.internal"));
  EXPECT_EQ(listed[2].ExpiresAt, base::FromUnixMillis(now_ms_ + 90 * kDay));
}

}  // namespace
}  // namespace kestramar::core::testing
