// Domains, external zones and their ownership across organisations,
// certificates and CAs; filter lists, subscriptions, DNS rules and the names
// of access rules.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/resources.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kForeignKey;
using testing::kUnique;
using testing::Must;

// Checks how zones, names, certificates, filter lists and rules depend on one another in the
// schema: what clashes, what blocks a deletion and what is deleted along with its parent. Zone,
// Name and List insert a row under a fresh id and return that id, which later queries take as a
// key. The tests then change rows through q() and read them back, often with a time on the
// boundary and one just past it. Deletions run in a deliberate order, since a zone cannot go
// before its names.
class DnsTest : public testing::MeshDB {
 protected:
  // A new zone starts as pending, and any other status takes the second query, which also moves
  // UpdatedAt from 1 to 2. The id doubles as the ACME label, so labels differ between zones and a
  // test can look a label up by the returned id.
  std::string Zone(const std::string& org, const std::string& zone, const std::string& status = "verified") {
    const std::string id = "zone-" + std::to_string(Next());
    Must(q().CreateExternalZone(ctx_, {.ID = id, .OrgID = org, .Zone = zone, .TXTToken = "t", .ACMELabel = id,
                                       .CreatedAt = 1, .UpdatedAt = 1}));
    if (status != "pending") {
      // Verifying fails the test through Must when another organisation already holds the zone, so
      // rival claims have to be made with "pending".
      Must(q().SetExternalZoneVerification(ctx_, {.VerificationStatus = status, .VerifiedAt = 2, .ACMEDelegated = 0,
                                                  .LastCheckAt = 2, .UpdatedAt = 2, .OrgID = org, .ID = id}));
    }
    return id;
  }
  // The kind follows the zone: with a zone id the name is external, without one internal.
  std::string Name(const std::string& org, const std::string& fqdn, const std::string& resource,
                   std::optional<std::string> zone = std::nullopt, std::optional<std::string> status = std::nullopt) {
    const std::string id = "dom-" + std::to_string(Next());
    Must(q().CreateDomain(ctx_, {.ID = id, .OrgID = org, .FQDN = fqdn, .Kind = zone ? "external" : "internal",
                                 .ResourceID = resource, .ResourcePortID = std::nullopt, .InternalOnly = 0,
                                 .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1,
                                 .ZoneID = zone, .VerificationStatus = status, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // The interval is in seconds, and the default is the smallest value the schema accepts.
  std::string List(const std::string& org, const std::string& name, std::int64_t interval = 3600) {
    const std::string id = "fl-" + std::to_string(Next());
    Must(q().CreateFilterList(ctx_, {.ID = id, .OrgID = org, .Name = name, .URL = "https://lists.example.test/x",
                                     .Format = "domains", .RefreshIntervalS = interval, .CreatedAt = 1,
                                     .UpdatedAt = 1}));
    return id;
  }
  // Takes its argument by value, so the caller's vector keeps its order. Ids sort as text, which
  // puts "dom-10" before "dom-9".
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(DnsTest, OwnershipProbesSeeOnlyZonesOtherOrganisationsProved) {
  const auto a = Org("aa");
  const auto b = Org("bb");
  const auto c = Org("cc");
  Zone(b, "a.corp.test");
  Zone(b, "shop.test");
  Zone(b, "pending.test", "pending");
  Zone(a, "mine.test");
  Zone(b, "x_y.test");
  // zone_taken looks both ways, at zones above, equal to or below the name, while name_taken
  // counts just those equal to it or above it. That is why "corp.test" gives 1 and 0 when b holds
  // "a.corp.test".
  struct Case {
    std::string name;
    std::int64_t zone_taken, name_taken;
  };
  // The last three cases guard against pattern matching on raw text. In LIKE, "_" stands for any
  // one character, so the zone "x_y.test" would wrongly cover "a.xzy.test", and "%.test" used as a
  // pattern would match every zone here.
  for (const Case& c_ : std::vector<Case>{
           {"corp.test", 1, 0},        // another's zone lies below it
           {"a.corp.test", 1, 1},      // equal
           {"x.a.corp.test", 1, 1},    // lies inside another's zone
           {"SHOP.Test", 1, 1},        // ASCII case is ignored
           {"eshop.test", 0, 0},       // ends with the letters but no dot before them
           {"pending.test", 0, 0},     // not proven
           {"mine.test", 0, 0},        // the asking organisation's own
           {"a.xzy.test", 0, 0},       // "_" is no wildcard
           {"a.x_y.test", 1, 1},
           {"%.test", 0, 0},           // nor is "%"
       }) {
    SCOPED_TRACE(c_.name);
    EXPECT_EQ(Must(q().ExternalZoneTaken(ctx_, {.OrgID = a, .Zone = c_.name})), c_.zone_taken);
    EXPECT_EQ(Must(q().ExternalNameTaken(ctx_, {.OrgID = a, .FQDN = c_.name})), c_.name_taken);
  }
  // The result is a count rather than a yes or no. Seen from c, the zones of both others count:
  // three proven ones of b and one of a, without the pending one.
  EXPECT_EQ(Must(q().ExternalZoneTaken(ctx_, {.OrgID = c, .Zone = "test"})), 4);  // every proven zone below it

  // Finds the owner without being told the organisation, and ignores case.
  EXPECT_EQ(Must(q().GetVerifiedExternalZone(ctx_, "SHOP.TEST")).OrgID, b);
  ExpectNoRows(q().GetVerifiedExternalZone(ctx_, "pending.test"));
  // The id and the ACME label are new, so the zone is what clashes; within one organisation it is
  // unique whatever its case.
  ExpectFailure(q().CreateExternalZone(ctx_, {.ID = "z-dup", .OrgID = b, .Zone = "Shop.Test", .TXTToken = "t",
                                              .ACMELabel = "fresh", .CreatedAt = 1, .UpdatedAt = 1}),
                kUnique);
  // Another organisation may claim the zone, but not prove it while b holds it.
  const auto claim = Zone(a, "shop.test", "pending");
  // The claim was stored without trouble; the clash appears only when it is verified, so the code
  // that verifies must be ready for this failure.
  ExpectFailure(q().SetExternalZoneVerification(ctx_, {.VerificationStatus = "verified", .VerifiedAt = 3,
                                                       .ACMEDelegated = 0, .LastCheckAt = 3, .UpdatedAt = 3,
                                                       .OrgID = a, .ID = claim}),
                kUnique);
  EXPECT_EQ(Must(q().ACMELabelExists(ctx_, claim)), 1);
  EXPECT_EQ(Must(q().ACMELabelExists(ctx_, "nope")), 0);
}

TEST_F(DnsTest, ZonesHoldTheirNamesAndSweepsStopAtTheirThreshold) {
  const auto a = Org("aa");
  const auto app = App(a, "app", AnyDevice(a, "host"));
  const auto zone = Zone(a, "corp.test", "pending");
  const auto unchecked = Zone(a, "other.test", "pending");
  // Starts as pending so that the update by zone below has something to change.
  const auto name = Name(a, "app.corp.test", app, zone, std::string("pending"));
  // Selects names by their zone and not by their own id, so the names follow when the status of
  // the zone changes.
  Must(q().SetZoneDomainsVerification(ctx_, {.VerificationStatus = std::string("verified"), .UpdatedAt = 4,
                                             .OrgID = a, .ZoneID = zone}));
  EXPECT_EQ(Must(q().GetDomain(ctx_, {.OrgID = a, .ID = name})).VerificationStatus, "verified");
  EXPECT_EQ(Must(q().GetDomain(ctx_, {.OrgID = a, .ID = name})).ResourceName, "app");

  const auto zones = Must(q().ListExternalZones(ctx_, a));
  // ASSERT stops the test here, as the lines below index into the result.
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].Zone, "corp.test");
  EXPECT_EQ(zones[0].DomainCount, 1);
  EXPECT_EQ(zones[1].DomainCount, 0);

  // A name still refers to the zone, so the foreign key refuses the deletion instead of taking the
  // name along. The next line confirms that the zone is still there, and the same deletion passes
  // once the name is gone.
  ExpectFailure(q().DeleteExternalZone(ctx_, {.OrgID = a, .ID = zone}), kForeignKey);
  Must(q().GetExternalZone(ctx_, {.OrgID = a, .ID = zone}));
  EXPECT_EQ(Must(q().DeleteDomain(ctx_, {.OrgID = a, .ID = name})), 1);
  EXPECT_EQ(Must(q().DeleteExternalZone(ctx_, {.OrgID = a, .ID = zone})), 1);

  // Gives this zone a last check at 100, while the next one is never checked at all.
  Must(q().SetExternalZoneVerification(ctx_, {.VerificationStatus = "failed", .VerifiedAt = std::nullopt,
                                              .ACMEDelegated = 0, .LastCheckAt = 100, .UpdatedAt = 100, .OrgID = a,
                                              .ID = unchecked}));
  const auto never = Zone(a, "never.test", "pending");
  auto due = [&](std::int64_t before) {
    std::vector<std::string> ids;
    for (const auto& z : Must(q().ListExternalZonesCheckedBefore(ctx_, before))) ids.push_back(z.ID);
    return Sorted(ids);
  };
  // A zone never checked is always due. The other was checked at 100, which is not before 100, so
  // it joins at 101.
  EXPECT_EQ(due(100), std::vector<std::string>{never});
  EXPECT_EQ(due(101), Sorted({never, unchecked}));

  Must(q().SetExternalZoneWildcardCert(ctx_, {.WildcardCertPEM = "pem", .WildcardKeyEnc = std::string("k"),
                                              .WildcardExpiresAt = 9, .OrgID = a, .ID = never}));
  const auto w = Must(q().GetExternalZone(ctx_, {.OrgID = a, .ID = never}));
  EXPECT_EQ(w.WildcardCertPEM, "pem");
  // Storing a wildcard certificate is not an edit of the zone, so UpdatedAt keeps its value from
  // creation.
  EXPECT_EQ(w.UpdatedAt, 1);
}

TEST_F(DnsTest, CertificatesRenewInPlaceAndCAsAreOnePerOrganisation) {
  const auto a = Org("aa");
  const auto app = App(a, "app", AnyDevice(a, "host"));
  const auto web = Name(a, "web.internal", app);
  const auto api = Name(a, "API.internal", app);
  // Gets no certificate, so that the sweep for names without one has exactly one to find.
  const auto bare = Name(a, "bare.internal", app);
  // The PEM and the key are built from the id and CreatedAt from the expiry, so a row read back
  // shows which call wrote each column.
  auto upsert = [&](const std::string& id, const std::string& domain, const std::string& issuer, std::int64_t expires) {
    Must(q().UpsertCertificate(ctx_, {.ID = id, .OrgID = a, .DomainID = domain, .Issuer = issuer,
                                      .CertPEM = "pem-" + id, .PrivateKeyEnc = std::string("key-" + id),
                                      .ExpiresAt = expires, .CreatedAt = expires - 10}));
  };
  upsert("c1", web, "org_ca", 100);
  // Same name and issuer as c1, so the row is renewed in place: it keeps the id c1 but takes the
  // content of c2, with expiry 200 and creation time 200 - 10 = 190.
  upsert("c2", web, "org_ca", 200);
  // Another issuer for the same name gets a row of its own.
  upsert("c3", web, "acme", 50);
  upsert("c4", api, "org_ca", 101);
  const auto cert = Must(q().GetCertificate(ctx_, {.OrgID = a, .DomainID = web, .Issuer = "org_ca"}));
  EXPECT_EQ(cert.ID, "c1");
  EXPECT_EQ(cert.CertPEM, "pem-c2");
  EXPECT_EQ(cert.PrivateKeyEnc, std::string("key-c2"));
  EXPECT_EQ(cert.ExpiresAt, 200);
  EXPECT_EQ(cert.CreatedAt, 190);

  std::vector<std::string> order;
  for (const auto& c : Must(q().ListCertificates(ctx_, a))) order.push_back(c.FQDN + "/" + c.Issuer);
  // Ordered by name and then by issuer.
  EXPECT_EQ(order, (std::vector<std::string>{"API.internal/org_ca", "web.internal/acme", "web.internal/org_ca"}));

  // The sweeps: org_ca certificates strictly before the time, names without one.
  const auto expiring = Must(q().ListCertificatesExpiringBefore(ctx_, 101));
  EXPECT_TRUE(expiring.empty());
  const auto expiring2 = Must(q().ListCertificatesExpiringBefore(ctx_, 102));
  ASSERT_EQ(expiring2.size(), 1u);
  EXPECT_EQ(expiring2[0].DomainID, api);
  const auto bare_names = Must(q().ListInternalDomainsWithoutCertificate(ctx_));
  ASSERT_EQ(bare_names.size(), 1u);
  EXPECT_EQ(bare_names[0].ID, bare);

  Must(q().CreateOrgCA(ctx_, {.OrgID = a, .CertPEM = "ca", .PrivateKeyEnc = std::string("cakey"), .ExpiresAt = 9, .CreatedAt = 1}));
  // The text matched is the general part of the message, so the test does not depend on which kind
  // of constraint refuses the second CA.
  ExpectFailure(q().CreateOrgCA(ctx_, {.OrgID = a, .CertPEM = "ca2", .PrivateKeyEnc = std::string("k"), .ExpiresAt = 9, .CreatedAt = 1}),
                "constraint failed");
  EXPECT_EQ(Must(q().ListOrgCAs(ctx_)).size(), 1u);
  // Certificates and CA are removed by separate calls; this one takes what org_ca issued and
  // leaves other issuers alone.
  Must(q().DeleteOrgCACertificates(ctx_, a));
  Must(q().DeleteOrgCA(ctx_, a));
  // Deleting a CA that is already gone is not an error.
  Must(q().DeleteOrgCA(ctx_, a));
  ExpectNoRows(q().GetOrgCA(ctx_, a));
  EXPECT_EQ(Must(q().ListCertificates(ctx_, a)).size(), 1u);  // the acme one stays
  // A name takes its certificates with it, here the remaining acme one.
  EXPECT_EQ(Must(q().DeleteDomain(ctx_, {.OrgID = a, .ID = web})), 1);
  EXPECT_TRUE(Must(q().ListCertificates(ctx_, a)).empty());
  // Deleting the resource removes the two names left on it, api and bare.
  Must(q().DeleteResource(ctx_, {.OrgID = a, .ID = app}));
  EXPECT_TRUE(Must(q().ListDomains(ctx_, a)).empty());
}

TEST_F(DnsTest, FilterListsAreDueAfterTheirIntervalAndKeepTheirContent) {
  const auto a = Org("aa");
  const auto l = List(a, "ads");
  // One second below the smallest interval, 3600.
  ExpectFailure(q().CreateFilterList(ctx_, {.ID = "short", .OrgID = a, .Name = "short", .URL = "u",
                                            .Format = "hosts", .RefreshIntervalS = 3599, .CreatedAt = 1,
                                            .UpdatedAt = 1}),
                kCheck);
  // Counts due lists across organisations; the query takes nothing but the time.
  auto due = [&](std::int64_t now) { return Must(q().ListFilterListsDue(ctx_, now)).size(); };
  EXPECT_EQ(due(0), 1u);  // never refreshed

  const auto empty = Must(q().GetFilterListContent(ctx_, {.OrgID = a, .ID = l}));
  // Before the first fetch the content reads as empty rather than as a missing row.
  EXPECT_EQ(empty.Content, std::string());
  EXPECT_FALSE(empty.LastFetchedAt.has_value());

  // Times are in milliseconds but the interval is in seconds: 3600 s is 3'600'000 ms. The list is
  // due strictly after that, so not at t + 3'600'000 but one millisecond later.
  const std::int64_t t = 1'000'000;
  EXPECT_EQ(Must(q().SetFilterListContent(ctx_, {.Content = std::string("zstd"), .Entries = 2, .Etag = "e1",
                                                 .LastFetchedAt = t, .OrgID = a, .ID = l})),
            1);
  auto row = Must(q().GetFilterList(ctx_, {.OrgID = a, .ID = l}));
  EXPECT_EQ(row.LastFetchedAt, t);
  // The query takes a single time and writes it to both columns, so new content counts as an
  // update of the list.
  EXPECT_EQ(row.UpdatedAt, t);
  EXPECT_EQ(due(t + 3'600'000), 0u);
  EXPECT_EQ(due(t + 3'600'001), 1u);

  // Records the error of a failed fetch along with the time of the attempt.
  Must(q().SetFilterListFetched(ctx_, {.LastError = "timeout", .LastFetchedAt = t + 5, .OrgID = a, .ID = l}));
  EXPECT_EQ(Must(q().GetFilterList(ctx_, {.OrgID = a, .ID = l})).LastError, "timeout");
  // For a fetch that found nothing new: it clears the error and stores the new Etag, but leaves
  // entries, content and UpdatedAt alone. UpdatedAt therefore stays at t although LastFetchedAt
  // moves on.
  Must(q().SetFilterListUnchanged(ctx_, {.Etag = "e2", .LastFetchedAt = t + 6, .OrgID = a, .ID = l}));
  row = Must(q().GetFilterList(ctx_, {.OrgID = a, .ID = l}));
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(row.Etag, "e2");
  EXPECT_EQ(row.Entries, 2);
  EXPECT_EQ(row.UpdatedAt, t);
  EXPECT_EQ(Must(q().GetFilterListContent(ctx_, {.OrgID = a, .ID = l})).Content, std::string("zstd"));

  EXPECT_EQ(Must(q().UpdateFilterList(ctx_, {.Name = "ads2", .URL = "u2", .Format = "adblock",
                                             .RefreshIntervalS = 7200, .UpdatedAt = t + 7, .OrgID = a, .ID = l})),
            1);
  // Editing the settings, even URL and format, does not reset the number of entries.
  EXPECT_EQ(Must(q().ListFilterLists(ctx_, a))[0].Entries, 2);
  EXPECT_EQ(Must(q().SetFilterListFetched(ctx_, {.LastError = "", .LastFetchedAt = 1, .OrgID = a, .ID = "gone"})), 0);
}

TEST_F(DnsTest, SubscriptionsRulesAndRuleNames) {
  const auto a = Org("aa");
  const auto l = List(a, "ads");
  const auto team = Team(a, "ops");
  const auto u1 = User(a, "u1@example.test");
  const auto u2 = User(a, "u2@example.test");
  // Returns the raw result so that the caller decides whether failure is expected. CreatedAt comes
  // from the counter, so later subscriptions carry later times.
  auto sub = [&](const std::string& scope, std::optional<std::string> t, std::optional<std::string> u) {
    return q().CreateFilterSubscription(ctx_, {.ID = "sub-" + std::to_string(Next()), .OrgID = a,
                                               .FilterListID = l, .Scope = scope, .TeamID = t, .UserID = u,
                                               .CreatedAt = Next()});
  };
  // Scope and target have to agree: "team" needs a team, and "org" may not name a user.
  ExpectFailure(sub("team", std::nullopt, std::nullopt), kCheck);
  ExpectFailure(sub("org", std::nullopt, u1), kCheck);
  Must(sub("user", std::nullopt, u1));
  Must(sub("team", team, std::nullopt));
  Must(sub("org", std::nullopt, std::nullopt));
  ExpectFailure(sub("team", team, std::nullopt), kUnique);
  const auto subs = Must(q().ListFilterSubscriptions(ctx_, a));
  // The rows went in as user, team, org and come back as org, team, user, so the listing does not
  // follow creation time.
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].Scope, "org");
  EXPECT_EQ(subs[0].TeamName, "");
  EXPECT_EQ(subs[0].UserEmail, "");
  EXPECT_EQ(subs[0].FilterListName, "ads");
  EXPECT_EQ(subs[1].TeamName, "ops");
  EXPECT_EQ(subs[2].UserEmail, "u1@example.test");
  const auto pairs = Must(q().ListSubscribedFilterLists(ctx_));
  // Three subscriptions share one list, and the list is still returned just once.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].FilterListID, l);

  auto rule = [&](const std::string& user, const std::string& pattern) {
    return q().CreateDNSRule(ctx_, {.ID = "dr-" + std::to_string(Next()), .OrgID = a, .UserID = user,
                                    .Pattern = pattern, .Action = "allow", .CreatedAt = 1});
  };
  Must(rule(u1, "ads.example"));
  // A pattern is unique per user whatever its case, while the same pattern for u2 below is
  // accepted.
  ExpectFailure(rule(u1, "ADS.example"), kUnique);
  Must(rule(u2, "ads.example"));
  Must(rule(u1, "Beta.example"));
  Must(rule(u1, "alpha.example"));
  std::vector<std::string> patterns;
  for (const auto& r : Must(q().ListDNSRulesOfUser(ctx_, {.OrgID = a, .UserID = u1}))) patterns.push_back(r.Pattern);
  // Case is ignored in the order as well; by bytes "Beta.example" would come first.
  EXPECT_EQ(patterns, (std::vector<std::string>{"ads.example", "alpha.example", "Beta.example"}));
  // Three rules of u1 and one of u2.
  EXPECT_EQ(Must(q().ListDNSRules(ctx_, a)).size(), 4u);

  // Deleting a name takes it out of its rules; the rule stays, with no names.
  const auto app = App(a, "app", AnyDevice(a, "host"));
  const auto n1 = Name(a, "one.internal", app);
  const auto n2 = Name(a, "two.internal", app);
  Must(q().CreateAccessRule(ctx_, {.ID = "rule", .OrgID = a, .UserID = u1, .TeamID = std::nullopt,
                                   .TeamRoleID = std::nullopt, .DeviceID = std::nullopt, .Everyone = 0,
                                   .ResourceID = app, .Description = "", .Path = "domains",
                                   .DeviceCheckID = std::nullopt, .ValidFrom = 0, .ValidUntil = std::nullopt,
                                   .MaxSessionAgeS = std::nullopt, .ApprovalRequired = 0, .SshUsers = "[]",
                                   .InternetMode = "optional", .ApprovedBy = "", .ApprovedAt = std::nullopt,
                                   .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = 1, .UpdatedAt = 1}));
  // Added in reverse, n2 before n1, so the sorted result below cannot come from the order of
  // insertion.
  for (const auto& n : {n2, n1}) Must(q().AddAccessRuleDomain(ctx_, {.OrgID = a, .AccessRuleID = "rule", .DomainID = n}));
  // A name can be in a rule just once, and adding it again fails rather than being ignored.
  ExpectFailure(q().AddAccessRuleDomain(ctx_, {.OrgID = a, .AccessRuleID = "rule", .DomainID = n1}), "constraint failed");
  EXPECT_EQ(Must(q().ListAccessRuleDomains(ctx_, {.OrgID = a, .AccessRuleID = "rule"})), Sorted({n1, n2}));
  Must(q().DeleteDomain(ctx_, {.OrgID = a, .ID = n1}));
  Must(q().DeleteDomain(ctx_, {.OrgID = a, .ID = n2}));
  EXPECT_TRUE(Must(q().ListAllAccessRuleDomains(ctx_, a)).empty());
  // Must asserts that the rule outlived both of its names, so code that reads rules has to cope
  // with one whose list of names is empty.
  Must(q().GetAccessRule(ctx_, {.OrgID = a, .ID = "rule"}));
}

}  // namespace
}  // namespace kestramar::sqlcgen
