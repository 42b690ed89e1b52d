/*
 * Runs external zones against a fake resolver: create and delete, the TXT proof that makes a zone
 * verified or failed, the ACME delegation, the wildcard probe and the re-check. The fixture writes
 * the resolver's address into the instance settings. Most tests then create a zone, publish DNS
 * answers made from its stored token and label, run a check, and read back the row, events, audit
 * records or log. The clock, events and audit trail are shared within a test, so steps that must
 * stay silent clear or count them first.
 */
#include "internal/core/external_zones.h"

#include "internal/core/certificates.h"
#include "internal/core/dns_testing.h"
#include "internal/core/entry_testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Written into the settings and passed to FailServer, so a simulated failure hits the very server
// that the checks ask.
constexpr const char* kResolver = "192.0.2.53:53";

class ZonesTest : public WithDNSSteps<EntryTest> {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    Exec("UPDATE instance_settings SET external_resolvers = ?1", {std::string("[\"") + kResolver + "\"]"});
    // Has to follow the direct SQL update, which bypasses the service: settings cached earlier
    // would otherwise still lack the fake resolver.
    SetPublicURL(kBootstrapURL);  // also drops the cached settings
  }
  // Goes through the real operation, so the zone starts as "pending" with its own token and label.
  // An empty `org` means the fixture's organisation.
  ExternalZoneView Create(const std::string& name, const std::string& org = "") {
    return Must(svc_->DNS().CreateExternalZone(ctx_, Owner(org.empty() ? org_ : org), name));
  }
  // Reads the stored row, not the view: the view has no ACMELabel, and the row's times are plain
  // milliseconds that compare directly with now_ms_.
  sqlcgen::ExternalZone Row(const std::string& id, const std::string& org = "") {
    return Must(store().Org(org.empty() ? org_ : org).GetExternalZone(ctx_, id));
  }
  // Publishes the zone's proof (and delegation) on the fake resolver.
  void Publish(const sqlcgen::ExternalZone& z, bool proof, bool delegation = false) {
    // Names given to the fake resolver end in a dot, unlike TXTName in the view. The value "other"
    // is present with and without the proof, so a check must look for the token among several
    // values and not just for a record.
    dns_->Answer("_kestramar-challenge." + z.Zone + ".", DNSType::kTXT,
                 proof ? std::vector<std::string>{"other", z.TXTToken} : std::vector<std::string>{"other"});
    // The delegation shows as the zone's own ACMELabel among the TXT values at the challenge name;
    // an empty list leaves that name without values.
    dns_->Answer("_acme-challenge." + z.Zone + ".", DNSType::kTXT,
                 delegation ? std::vector<std::string>{z.ACMELabel, "value"} : std::vector<std::string>{});
  }
  // Writes the status directly, without running a check. The verification time 1000 is far from
  // the test clock, so a later assertion can tell a kept time from a new one.
  void SetStatus(const std::string& id, const std::string& status) {
    Exec("UPDATE external_zones SET verification_status = ?1, verified_at = ?2 WHERE id = ?3",
         {status, status == "verified" ? db::Value(std::int64_t{1000}) : db::Value(std::monostate{}), id});
  }
  std::string Text(const std::string& sql, std::vector<db::Value> args) {
    auto rows = db::testing::Rows(db_->Writer(), sql, std::move(args));
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string LogText() const {
    std::string all;
    for (const auto& l : log_->Lines()) all += l + "\n";
    return all;
  }
};

TEST_F(ZonesTest, CreateNormalisesTheNameAndMakesTokenAndLabel) {
  events_.Clear();
  // The input exercises three steps at once: outer spaces are trimmed, letters lowered and the
  // closing dot dropped.
  const ExternalZoneView z = Create(" Example.COM. ");
  EXPECT_EQ(z.Zone, "example.com");
  EXPECT_EQ(z.TXTName, "_kestramar-challenge.example.com");
  EXPECT_EQ(z.ACMEName, "_acme-challenge.example.com");
  EXPECT_EQ(z.TXTToken.size(), 52u);
  EXPECT_EQ(z.VerificationStatus, "pending");
  EXPECT_FALSE(z.VerifiedAt);
  EXPECT_FALSE(z.LastCheckAt);
  const std::string label = Row(z.ID).ACMELabel;
  EXPECT_EQ(label.size(), 16u);
  // The challenge zone server is off: no target, never delegated.
  EXPECT_EQ(z.ACMETarget, "");
  // Only the switch changes here, not the zone: the target is worked out when the zone is read,
  // from the stored label and the challenge zone.
  svc_->Certificates().ACMEDNS = true;
  EXPECT_EQ(Must(svc_->DNS().GetExternalZone(ctx_, Auditor(org_), z.ID)).ACMETarget,
            label + ".acme.access.example.test");
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "external_zone.create",
                                                   .target_type = "external_zone",
                                                   .target_id = z.ID,
                                                   .details = R"({"zone":"example.com"})"}));

  EXPECT_EQ(Create("corp.internal").Zone, "corp.internal");  // a last label of letters is enough
  // In turn: a single label, a digit in the last label, a label that starts with a hyphen, and no
  // name at all.
  for (const std::string bad : {"localhost", "example.c0m", "-x.example.com", ""}) {
    const Error e = ErrorOf(svc_->DNS().CreateExternalZone(ctx_, Owner(org_), bad));
    EXPECT_EQ(e.Code + "@" + e.Field, "invalid_zone@zone") << bad;
  }
  // Duplicates are found after normalisation, so other capitals do not make a second zone.
  EXPECT_EQ(ErrorOf(svc_->DNS().CreateExternalZone(ctx_, Owner(org_), "EXAMPLE.com")).Code, "zone_exists");
  // Names are unique per organisation only. Two organisations may both hold an unproven zone; a
  // conflict is settled when the proof is checked.
  EXPECT_EQ(Create("example.com", MakeOrg("other-co").ID).Zone, "example.com");
}

TEST_F(ZonesTest, DeleteRefusesAZoneWithDomains) {
  const ExternalZoneView used = Create("used.example");
  MakeDomain(org_, app_, "app.used.example", "external", used.ID);
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteExternalZone(ctx_, Owner(org_), used.ID)).Code,
            "zone_in_use");
  const ExternalZoneView unused = Create("unused.example");
  ASSERT_TRUE(svc_->DNS().DeleteExternalZone(ctx_, Owner(org_), unused.ID));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "external_zone.delete", .details = R"({"zone":"unused.example"})"}));
  const auto again = svc_->DNS().DeleteExternalZone(ctx_, Owner(org_), unused.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsError(again.error())->Code, "not_found");
  // The one zone left is used.example, which shows that the refused delete kept it.
  EXPECT_EQ(Must(svc_->DNS().ListExternalZones(ctx_, Auditor(org_))).size(), 1u);
}

// Each case runs one check from a stored status, with or without the proof. A missing proof is an
// outcome and not an error: the check succeeds and stores "failed". Only taken.example returns an
// error, and its row is still updated.
TEST_F(ZonesTest, TheCheckFollowsTheStateTable) {
  const std::string rival = MakeOrg("rival-co").ID;
  MakeZone(rival, "deep.taken.example");  // verified, below the taken zone
  struct Case {
    std::string zone, stored;
    bool proof;
    std::string status, error;
    // True only for a zone that was verified before and passes again: its time stays 1000 instead
    // of moving to now.
    bool verified_at_kept;
  };
  for (const Case& c : std::vector<Case>{
           {"a.example", "pending", false, "failed", "", false},
           {"b.example", "failed", false, "failed", "", false},
           {"taken.example", "pending", true, "failed", "zone_taken", false},
           {"c.example", "pending", true, "verified", "", false},
           {"d.example", "failed", true, "verified", "", false},
           {"e.example", "verified", true, "verified", "", true},
           {"f.example", "verified", false, "failed", "", false},
       }) {
    SCOPED_TRACE(c.zone + " " + c.stored);
    const std::string id = Create(c.zone).ID;
    if (c.stored != "pending") SetStatus(id, c.stored);
    Publish(Row(id), c.proof);
    const base::Status st = CheckZone(org_, id, Owner(org_).Actor());
    EXPECT_EQ(st ? "" : AsError(st.error())->Code, c.error);
    const sqlcgen::ExternalZone after = Row(id);
    EXPECT_EQ(after.VerificationStatus, c.status);
    // The time of the check is stored on every path, including the one that returns zone_taken.
    EXPECT_EQ(after.LastCheckAt, now_ms_);
    if (c.status != "verified") {
      EXPECT_FALSE(after.VerifiedAt);
    } else {
      EXPECT_EQ(after.VerifiedAt, c.verified_at_kept ? 1000 : now_ms_.load());
    }
  }
  // A zone recorded as taken answers zone_taken through the operation too.
  std::string taken;
  for (const auto& z : Must(svc_->DNS().ListExternalZones(ctx_, Auditor(org_)))) {
    if (z.Zone == "taken.example") taken = z.ID;
  }
  // The proof published in the loop is still there, so the refusal comes from the rival's verified
  // zone and not from a missing token.
  const auto verify = svc_->DNS().VerifyExternalZone(ctx_, Owner(org_), taken);
  EXPECT_EQ(ErrorOf(verify).Code, "zone_taken");
  EXPECT_EQ(ErrorOf(verify).Status, 409);
}

TEST_F(ZonesTest, AVerifiedZoneIsNotComparedAgainAndAnUnchangedCheckWritesOnlyTheTime) {
  const std::string id = Create("mine.example").ID;
  // Being verified already is what matters here: from "pending", the same proof beside a rival's
  // verified subzone would end in zone_taken, as taken.example shows above.
  SetStatus(id, "verified");
  MakeZone(MakeOrg("rival-co").ID, "sub.mine.example");  // verified later elsewhere, below it
  Publish(Row(id), true);
  events_.Clear();
  const std::size_t audits = AuditRecords(org_).size();
  // Moves the clock so that the new check time cannot be mistaken for one left by the setup.
  now_ms_ += 5000;
  ASSERT_TRUE(CheckZone(org_, id, Owner(org_).Actor()));
  EXPECT_EQ(Row(id).VerificationStatus, "verified");
  EXPECT_EQ(Row(id).LastCheckAt, now_ms_);
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_EQ(AuditRecords(org_).size(), audits);
}

TEST_F(ZonesTest, AChangeOfStatusMovesTheZonesDomainsWithOneEventAndRecord) {
  const std::string id = Create("shop.example").ID;
  const std::string domain = MakeDomain(org_, app_, "www.shop.example", "external", id);
  // Set explicitly, so that "verified" below can only come from the check of the zone.
  Exec("UPDATE domains SET verification_status = 'pending' WHERE id = ?1", {domain});
  Publish(Row(id), true);
  events_.Clear();
  ASSERT_TRUE(CheckZone(org_, id, Owner(org_).Actor()));
  EXPECT_EQ(Text("SELECT verification_status FROM domains WHERE id = ?1", {domain}), "verified");
  // ElementsAre wants exactly one event, although both the zone and its domain changed.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " " + id));
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "external_zone.verification",
                                                   .actor = Owner(org_).Actor(),
                                                   .target_id = id,
                                                   .details = R"({"zone":"shop.example","status":"verified"})"}));
}

TEST_F(ZonesTest, TheDelegationCountsOnlyWithTheProofAndWhileTheChallengeZoneServes) {
  svc_->Certificates().ACMEDNS = true;
  const std::string id = Create("acme.example").ID;
  // The label is published without the token: the delegation alone must not count.
  Publish(Row(id), false, true);
  ASSERT_TRUE(CheckZone(org_, id, Owner(org_).Actor()));
  EXPECT_EQ(Row(id).ACMEDelegated, 0);

  Publish(Row(id), true, true);
  ASSERT_TRUE(CheckZone(org_, id, Owner(org_).Actor()));
  EXPECT_EQ(Row(id).ACMEDelegated, 1);
  // This one check changes both the status and the delegation and writes a record for each; the
  // verification record comes last.
  EXPECT_EQ(AuditActions(org_).back(), "external_zone.verification");
  EXPECT_THAT(AuditActions(org_), ::testing::Contains("external_zone.acme_delegation"));
  EXPECT_TRUE(Must(svc_->DNS().GetExternalZone(ctx_, Auditor(org_), id)).ACMEDelegated);

  // The challenge zone server stops: the next check sees no delegation.
  svc_->Certificates().ACMEDNS = false;
  // The view reports no delegation as soon as the server is off, before any check; the check below
  // then brings the stored flag to 0.
  EXPECT_FALSE(Must(svc_->DNS().GetExternalZone(ctx_, Auditor(org_), id)).ACMEDelegated);
  events_.Clear();
  ASSERT_TRUE(CheckZone(org_, id, audit::SystemActor()));
  EXPECT_EQ(Row(id).ACMEDelegated, 0);
  // Losing the delegation does not touch the proof, so the zone stays verified.
  EXPECT_EQ(Row(id).VerificationStatus, "verified");
  EXPECT_THAT(events_.Lines(), ElementsAre("org.dns " + org_ + " " + id));
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "external_zone.acme_delegation",
                                                   .actor = audit::SystemActor(),
                                                   .details = R"({"zone":"acme.example","delegated":false})"}));
}

// Kept as designed: a lookup that fails is no proof, so a resolver outage
// turns a verified zone and its domains "failed" until a later check.
TEST_F(ZonesTest, AFailingLookupCountsAsNoProof) {
  // A proof name that does not exist is a plain "failed", without a line.
  const std::string missing = Create("missing.example").ID;
  const std::size_t lines = log_->Lines().size();
  ASSERT_TRUE(CheckZone(org_, missing, audit::SystemActor()));
  EXPECT_EQ(Row(missing).VerificationStatus, "failed");
  EXPECT_EQ(log_->Lines().size(), lines);

  const std::string id = Create("outage.example").ID;
  SetStatus(id, "verified");
  const std::string domain = MakeDomain(org_, app_, "app.outage.example", "external", id);
  // The proof is in place, so the "failed" below can only come from the server's failure.
  Publish(Row(id), true);
  dns_->FailServer(kResolver, 2);  // SERVFAIL
  ASSERT_TRUE(CheckZone(org_, id, audit::SystemActor()));
  EXPECT_EQ(Row(id).VerificationStatus, "failed");
  EXPECT_EQ(Text("SELECT verification_status FROM domains WHERE id = ?1", {domain}), "failed");
  EXPECT_THAT(LogText(), HasSubstr("zone verification lookup failed"));
  EXPECT_THAT(LogText(), HasSubstr("SERVFAIL"));
}

TEST_F(ZonesTest, TheWildcardProbeComparesWithTheEntryTargets) {
  const std::string zone = "probe.example";
  const std::string probe = "kestramar-check." + zone + ".";
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "");  // no entry targets
  const std::string gw = MakeInstanceGateway({.name = "edge-1"});
  // The gateway counts as an entry target once entry is enabled; its public addresses are stored
  // as a JSON array.
  Exec("UPDATE shared_gateways SET entry_enabled = 1, public_addresses = '[\"198.51.100.7\"]' WHERE id = ?1", {gw});
  ASSERT_EQ(Must(svc_->Certificates().ListEntryTargets(ctx_, Owner(org_)))[0].Hostname, "edge-1.example.test");
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "missing");
  // Capitals and the closing dot must not matter when the CNAME is compared with the target's host
  // name.
  dns_->Answer(probe, DNSType::kCNAME, {"EDGE-1.Example.Test."});
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "ok");
  // The CNAME is removed first, so the next "ok" rests on the address alone.
  dns_->Answer(probe, DNSType::kCNAME, {});
  dns_->Answer(probe, DNSType::kA, {"198.51.100.7"});
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "ok");
  dns_->Answer(probe, DNSType::kA, {"203.0.113.5"});
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "elsewhere");
  // An address the target's host name resolves to counts as the target's.
  dns_->Answer("edge-1.example.test.", DNSType::kAAAA, {"2001:db8::5", "203.0.113.5"});
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "ok");
  // A resolver that fails says nothing about the wildcard, so the result is empty and not
  // "missing".
  dns_->FailServer(kResolver, -1);
  EXPECT_EQ(CheckWildcard(Owner(org_), zone), "");
}

TEST_F(ZonesTest, TheRecheckTakesZonesDueAfterSixHoursAndGoesOnPastFailures) {
  const std::int64_t now = now_ms_;
  const std::string fresh = Create("fresh.example").ID, due = Create("due.example").ID,
                    never = Create("never.example").ID, broken = Create("broken.example").ID;
  const std::string rival = MakeOrg("rival-co").ID;
  // Checked just now, so the re-check leaves it verified.
  Exec("UPDATE external_zones SET last_check_at = ?1 WHERE id = ?2", {now, MakeZone(rival, "taken.example")});
  const std::string taken = Create("taken.example").ID;
  // 5 h 59 min is 21,540 s, just under the six hours, so this zone must be left alone.
  Exec("UPDATE external_zones SET last_check_at = ?1 WHERE id = ?2", {now - (5 * 3600 + 59 * 60) * 1000, fresh});
  // 6 h and 1 s is 21,601 s, just past the limit. The zone `never` keeps no check time at all,
  // which also makes it due.
  Exec("UPDATE external_zones SET last_check_at = ?1 WHERE id IN (?2, ?3, ?4)",
       {now - (6 * 3600 + 1) * 1000, due, broken, taken});
  Publish(Row(due), true);
  Publish(Row(taken), true);
  // Makes each later update of the broken zone's row abort. It must come after the update of
  // last_check_at above, which the trigger would otherwise stop as well.
  Exec("CREATE TRIGGER zone_write_fails BEFORE UPDATE ON external_zones WHEN NEW.id = '" + broken +
       "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  RecheckZones();
  // An untouched check time shows that the zone was skipped, not checked with the same result.
  EXPECT_EQ(Row(fresh).LastCheckAt, now - (5 * 3600 + 59 * 60) * 1000);
  EXPECT_EQ(Row(due).LastCheckAt, now);
  EXPECT_EQ(Row(due).VerificationStatus, "verified");
  EXPECT_EQ(Row(never).LastCheckAt, now);
  EXPECT_EQ(Row(taken).VerificationStatus, "failed");
  EXPECT_EQ(AuditRecords(org_).back().actor, audit::SystemActor());
  EXPECT_THAT(LogText(), HasSubstr("zone re-check"));
  EXPECT_THAT(LogText(), HasSubstr(broken));
  // A taken zone is an expected outcome kept in its row, so unlike the broken zone it must not
  // appear in the log as a failure.
  EXPECT_THAT(LogText(), Not(HasSubstr(taken)));
}

}  // namespace
}  // namespace kestramar::core::testing
