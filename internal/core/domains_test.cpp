#include "internal/core/dns.h"
#include "internal/core/domains.h"

#include "internal/core/entry_testing.h"
#include "internal/core/resources.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

std::string DomainCodeOf(const base::Status& st) {
  if (st) return "";
  const Error* e = AsError(st.error());
  if (e == nullptr) return "not a domain error: " + st.error().message();
  return e->Code + (e->Field.empty() ? "" : "@" + e->Field);
}
template <class T>
std::string DomainCodeOf(const base::Result<T>& r) {
  return r ? "" : DomainCodeOf(base::Status(base::Fail(r.error())));
}

DomainInput In(std::string fqdn, std::string kind, std::string resource = "", std::string port = "") {
  DomainInput in;
  in.FQDN = std::move(fqdn);
  in.Kind = std::move(kind);
  in.ResourceID = std::move(resource);
  in.ResourcePortID = std::move(port);
  return in;
}

class DomainsTest : public EntryTest {
 protected:
  // An app of `org_` on `host` (a new device when empty) with one TCP port
  // per mode given; its view holds the port ids in that order.
  ResourceView AppWith(const std::vector<std::string>& modes, std::string host = "") {
    ResourceInput in;
    in.Name = "web-" + std::to_string(++entry_seq_);
    in.HostDeviceID = host.empty() ? Device(org_) : host;
    std::int64_t port = 8000;
    for (const auto& mode : modes) {
      // SSH is served on port 22 only.
      in.Ports.push_back(PortSpec{.ID = "", .Protocol = "tcp", .From = mode == "ssh" ? 22 : ++port, .To = 0,
                                  .Mode = mode, .Name = "", .Scheme = ""});
    }
    return MakeResource(org_, std::move(in));
  }
  std::int64_t Count(const std::string& table) {
    return std::stoll(db::testing::Rows(db_->Writer(), "SELECT count(*) FROM " + table)[0]);
  }
};

TEST_F(DomainsTest, ValidationNormalisesNamesPathsAndAges) {
  struct Case {
    std::string fqdn, kind, want, stored;
  };
  for (const Case& c : std::vector<Case>{
           {" Example.COM. ", "external", "", "example.com"},
           {"intranet", "internal", "invalid_fqdn@fqdn", ""},
           {"home.arpa", "internal", "", "home.arpa"},
           {"wiki.acme.internal", "internal", "", "wiki.acme.internal"},
           {"app.example.com", "internal", "internal_name_public@fqdn", ""},
           {"x.corp", "external", "", "x.corp"},
           {"app.example.c0m", "external", "invalid_fqdn@fqdn", ""},
           {"-app.example.com", "external", "invalid_fqdn@fqdn", ""},
           {"app..example.com", "external", "invalid_fqdn@fqdn", ""},
           {std::string(250, 'a') + ".com", "external", "invalid_fqdn@fqdn", ""},
           {"app.example.com", "public", "invalid_domain_kind@kind", ""},
       }) {
    SCOPED_TRACE(c.fqdn + " " + c.kind);
    DomainInput in = In(c.fqdn, c.kind);
    const base::Status st = in.validate();
    EXPECT_EQ(DomainCodeOf(st), c.want);
    if (st) {
      EXPECT_EQ(in.FQDN, c.stored);
    }
  }

  DomainInput paths = In("a.internal", "internal");
  paths.PublicPaths = {" /b ", "/a", "/b"};
  ASSERT_TRUE(paths.validate());
  EXPECT_EQ(paths.PublicPaths, (std::vector<std::string>{"/a", "/b"}));
  paths.PublicPaths = {"/x", "/*"};
  ASSERT_TRUE(paths.validate());
  EXPECT_EQ(paths.PublicPaths, std::vector<std::string>{"/"});
  for (const std::string bad : {"", "x", "/a b", "/a?b", "/a#b"}) {
    paths.PublicPaths = {"/ok", bad};
    const base::Status st = paths.validate();
    EXPECT_EQ(DomainCodeOf(st), "invalid_public_path@publicPaths") << bad;
    if (bad.empty()) {
      EXPECT_EQ(AsError(st.error())->Message, "\"\" is not a path");
    }
  }

  DomainInput age = In("a.internal", "internal");
  age.MaxSessionAgeS = 59;
  EXPECT_EQ(DomainCodeOf(age.validate()), "invalid_session_age@maxSessionAgeSeconds");
  age.MaxSessionAgeS = 60;
  EXPECT_TRUE(age.validate());
}

TEST_F(DomainsTest, TheAppAndPortMustFitTheKindOfName) {
  MakeZone(org_, "example.com");
  const ResourceView app = AppWith({"http", "https", "ssh", "raw"});
  const ResourceView other = AppWith({"http"});
  const std::string inet = MakeFailoverResource(org_, Device(org_));
  std::map<std::string, std::string> port;  // mode -> id
  for (const auto& p : app.Ports) port[p.Mode] = p.ID;
  const std::string http = port["http"], https = port["https"], ssh = port["ssh"], raw = port["raw"];
  struct Case {
    DomainInput in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {In("a.example.com", "external", "no-such-app", http), "invalid_resource@resourceId"},
           {In("b.example.com", "external", inet, http), "invalid_resource@resourceId"},
           {In("c.example.com", "external", app.ID, other.Ports[0].ID), "invalid_port@resourcePortId"},
           {In("d.example.com", "external", app.ID, ssh), "port_not_http@resourcePortId"},
           {In("e.example.com", "external", app.ID, raw), "port_not_http@resourcePortId"},
           {In("f.example.com", "external", app.ID), "port_required@resourcePortId"},
           {In("g.example.com", "external", app.ID, http), ""},
           {In("h.example.com", "external", app.ID, https), ""},
           {In("i.acme.internal", "internal", app.ID), ""},
           {In("j.acme.internal", "internal", app.ID, ssh), ""},
       }) {
    SCOPED_TRACE(c.in.FQDN);
    EXPECT_EQ(DomainCodeOf(svc_->DNS().CreateDomain(ctx_, Owner(org_), c.in)), c.want);
  }
}

TEST_F(DomainsTest, AnExternalNameTakesTheInnermostOwnZoneUnlessAnotherOrgHoldsIt) {
  const std::string outer = MakeZone(org_, "example.com");
  const std::string inner = MakeZone(org_, "dev.example.com", true, "pending");
  const ResourceView web = AppWith({"https"});
  auto create = [&](const std::string& fqdn) {
    return svc_->DNS().CreateDomain(ctx_, Owner(org_), In(fqdn, "external", web.ID, web.Ports[0].ID));
  };
  const DomainView own = Must(create("example.com"));
  EXPECT_EQ(own.ZoneID, outer);
  EXPECT_EQ(own.VerificationStatus, "verified");
  const DomainView nested = Must(create("a.dev.example.com"));
  EXPECT_EQ(nested.ZoneID, inner);
  EXPECT_EQ(nested.VerificationStatus, "pending");
  EXPECT_EQ(DomainCodeOf(create("x.corp")), "no_zone@fqdn");

  const std::string rival = MakeOrg("rival-co").ID;
  MakeZone(rival, "other.com");
  MakeZone(org_, "other.com", false, "pending");
  auto taken = create("shop.other.com");
  EXPECT_EQ(DomainCodeOf(taken), "domain_taken");
  EXPECT_EQ(ErrorOf(taken).Status, 409);
}

TEST_F(DomainsTest, AnInternalNameGetsAVerifiableCertificateInTheCreatingWrite) {
  if (Shell("command -v openssl").empty()) GTEST_SKIP() << "needs openssl";
  const ResourceView app = AppWith({"http"});
  events_.Clear();
  DomainInput in = In(" Wiki.Acme.Internal. ", "internal", app.ID);
  in.PublicPaths = {"/b", "/a"};
  const DomainView made = Must(svc_->DNS().CreateDomain(ctx_, Owner(org_), in));
  EXPECT_EQ(made.FQDN, "wiki.acme.internal");
  EXPECT_EQ(made.ResourceName, app.Name);
  EXPECT_EQ(made.ZoneID, "");
  EXPECT_EQ(made.VerificationStatus, "");
  EXPECT_EQ(made.PublicPaths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(made.MaxSessionAgeS);
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT max_session_age_s IS NULL FROM domains WHERE id = ?1",
                              {made.ID})[0],
            "1");
  const auto leaf = db::testing::Rows(
      db_->Writer(), "SELECT cert_pem FROM certificates WHERE domain_id = ?1 AND issuer = 'org_ca'", {made.ID});
  ASSERT_EQ(leaf.size(), 1u);
  ASSERT_TRUE(made.CertUntil);
  EXPECT_EQ(std::to_string(base::UnixMillis(*made.CertUntil)),
            db::testing::Rows(db_->Writer(), "SELECT expires_at FROM certificates WHERE domain_id = ?1", {made.ID})[0]);
  const std::string ca = db::testing::Rows(db_->Writer(), "SELECT cert_pem FROM org_cas WHERE org_id = ?1", {org_})[0];
  int status = -1;
  const std::string at = std::to_string(now_ms_ / 1000);
  const std::string leaf_file = WriteFile("leaf.pem", leaf[0]);
  EXPECT_EQ(Shell("openssl verify -attime " + at + " -CAfile " + WriteFile("ca.pem", ca) + " " + leaf_file + " 2>&1",
                  &status),
            leaf_file + ": OK\n");
  EXPECT_THAT(events_.Kinds(), ::testing::Contains("org.dns"));
  EXPECT_EQ(events_.Lines().back(), "org.dns " + org_ + " " + made.ID);
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "domain.create",
                       .actor = Owner(org_).Actor(),
                       .target_type = "domain",
                       .target_id = made.ID,
                       .details = R"({"fqdn":"wiki.acme.internal","kind":"internal","resource_id":")" + app.ID +
                                  R"(","resource_port_id":"","internal_only":false,"public_paths":["/a","/b"],)"
                                  R"("max_session_age_s":null,"inject_headers":false})"}));

  EXPECT_EQ(DomainCodeOf(svc_->DNS().CreateDomain(ctx_, Owner(org_), In("wiki.acme.internal", "internal", app.ID))),
            "domain_exists");

  // An issuance that fails takes the whole write with it.
  Exec("UPDATE org_cas SET private_key_enc = x'00' WHERE org_id = ?1", {org_});
  const std::int64_t domains = Count("domains"), certs = Count("certificates"), audits = Count("audit_events");
  events_.Clear();
  auto failed = svc_->DNS().CreateDomain(ctx_, Owner(org_), In("git.acme.internal", "internal", app.ID));
  ASSERT_FALSE(failed);
  EXPECT_EQ(AsError(failed.error()), nullptr) << failed.error().message();
  EXPECT_EQ(Count("domains"), domains);
  EXPECT_EQ(Count("certificates"), certs);
  EXPECT_EQ(Count("audit_events"), audits);
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(DomainsTest, UpdatesKeepNameAndKindAndNeedRightsOnBothApps) {
  const std::string net = MakeNetwork(org_, "lab");
  const ResourceView free_app = AppWith({"https"});
  const ResourceView lab_app = AppWith({"https"}, Device(org_, DeviceSpec::Server(net)));
  const DomainView d = Must(svc_->DNS().CreateDomain(ctx_, Admin(org_), In("app.acme.internal", "internal", free_app.ID)));
  DomainInput change = In("renamed.acme.internal", "external", free_app.ID, free_app.Ports[0].ID);
  change.MaxSessionAgeS = 3600;
  change.InjectHeaders = true;
  const DomainView updated = Must(svc_->DNS().UpdateDomain(ctx_, Admin(org_), d.ID, change));
  EXPECT_EQ(updated.FQDN, "app.acme.internal");
  EXPECT_EQ(updated.Kind, "internal");
  EXPECT_EQ(updated.ResourcePortID, free_app.Ports[0].ID);
  EXPECT_EQ(updated.MaxSessionAgeS, 3600);
  EXPECT_TRUE(updated.InjectHeaders);
  EXPECT_EQ(updated.CertUntil, d.CertUntil);
  EXPECT_EQ(AuditActions(org_).back(), "domain.update");

  // To an app the admin may not change, and from one.
  auto to_lab = svc_->DNS().UpdateDomain(ctx_, Admin(org_), d.ID, In("", "", lab_app.ID));
  EXPECT_EQ(ErrorOf(to_lab).Code, "not_network_owner");
  EXPECT_EQ(ErrorOf(to_lab).Status, 403);
  const DomainView in_lab = Must(svc_->DNS().CreateDomain(ctx_, Owner(org_), In("lab.acme.internal", "internal", lab_app.ID)));
  EXPECT_EQ(ErrorOf(svc_->DNS().UpdateDomain(ctx_, Admin(org_), in_lab.ID, In("", "", free_app.ID))).Code,
            "not_network_owner");
  EXPECT_EQ(ErrorOf(svc_->DNS().UpdateDomain(ctx_, Owner(org_), "no-such-domain", In("", "", free_app.ID))).Status, 404);
}

TEST_F(DomainsTest, DeleteQueuesDNSThenAccessAndAuditsTheStoredName) {
  const ResourceView app = AppWith({"https"});
  const DomainView d = Must(svc_->DNS().CreateDomain(ctx_, Owner(org_), In("gone.acme.internal", "internal", app.ID)));
  events_.Clear();
  ASSERT_TRUE(svc_->DNS().DeleteDomain(ctx_, Owner(org_), d.ID));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " " + d.ID, "org.access " + org_ + " " + d.ID));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "domain.delete", .details = R"({"fqdn":"gone.acme.internal","kind":"internal"})"}));
  EXPECT_EQ(Count("certificates"), 0);
  EXPECT_EQ(ErrorOf(svc_->DNS().GetDomain(ctx_, Owner(org_), d.ID)).Code, "not_found");
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteDomain(ctx_, Owner(org_), d.ID)).Status, 404);
}

TEST_F(DomainsTest, ListingShowsTheWildcardExpiryOneLabelBelowADelegatedZone) {
  const std::string zone = MakeZone(org_, "example.org");
  Exec("UPDATE external_zones SET wildcard_cert_pem = 'pem', wildcard_expires_at = 9000 WHERE id = ?1", {zone});
  auto cert = [&](const std::string& domain, const std::string& issuer, std::int64_t expires) {
    Exec("INSERT INTO certificates (id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, "
         "created_at) VALUES (?1, ?2, ?3, ?4, 'pem', x'00', ?5, 1)",
         {"c-" + std::to_string(++entry_seq_), org_, domain, issuer, expires});
  };
  const std::string below = MakeDomain(org_, app_, "app.example.org", "external", zone);
  const std::string apex = MakeDomain(org_, app_, "example.org", "external", zone);
  const std::string deep = MakeDomain(org_, app_, "a.b.example.org", "external", zone);
  const std::string internal = MakeDomain(org_, app_, "both.acme.internal", "internal");
  const std::string bare = MakeDomain(org_, app_, "bare.acme.internal", "internal");
  cert(below, "acme", 1000);
  cert(apex, "acme", 2000);
  cert(deep, "acme", 3000);
  cert(internal, "acme", 4000);
  cert(internal, "org_ca", 5000);
  std::vector<DomainView> all;
  const auto statements = StatementsOf([&] { all = Must(svc_->DNS().ListDomains(ctx_, Auditor(org_))); });
  EXPECT_EQ(statements.size(), 3u);
  std::map<std::string, std::optional<std::int64_t>> until;
  for (const auto& d : all) until[d.FQDN] = d.CertUntil ? std::optional(base::UnixMillis(*d.CertUntil)) : std::nullopt;
  EXPECT_EQ(until, (std::map<std::string, std::optional<std::int64_t>>{{"a.b.example.org", 3000},
                                                                     {"app.example.org", 9000},
                                                                     {"bare.acme.internal", std::nullopt},
                                                                     {"both.acme.internal", 5000},
                                                                     {"example.org", 2000}}));
  for (const auto& d : all) EXPECT_EQ(Must(svc_->DNS().GetDomain(ctx_, Auditor(org_), d.ID)), d);
  // An undelegated zone's wildcard does not count.
  Exec("UPDATE external_zones SET acme_delegated = 0 WHERE id = ?1", {zone});
  EXPECT_EQ(base::UnixMillis(*Must(svc_->DNS().GetDomain(ctx_, Auditor(org_), below)).CertUntil), 1000);
  static_cast<void>(bare);
}

}  // namespace
}  // namespace kestramar::core::testing
