// Shares between two organisations against a real database: the offer, the
// target's subjects, acceptance, revocation from either side, the release
// of the addresses the pair gave each other, and the views of both sides.

#include "internal/core/shares.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A single port, so From and To are equal. Mode is left empty here and comes back as "raw" in the
// views the tests compare.
PortSpec Port(std::string protocol, std::int64_t from, std::string name = "") {
  return PortSpec{
      .ID = "", .Protocol = std::move(protocol), .From = from, .To = from, .Mode = "", .Name = name};
}

// Two organisations, "source" and "partner", with one app "wiki" on a device of the source. Tests
// act as S() for the source's owner and D() for the partner's, and move now_ms_ to control the
// time the service sees.
class SharesTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before the fixtures are built on it.
    if (HasFatalFailure()) return;
    // The two plans do not overlap, so an address handed out in one organisation cannot equal one
    // from the other.
    src_ = MakeOrgWithPlan("source", {.ipv4 = "100.64.0.0/16", .ipv6 = "fd7a:115c:a1e0:1::/64"}).ID;
    dst_ = MakeOrgWithPlan("partner", {.ipv4 = "100.65.0.0/16", .ipv6 = "fd7a:115c:a1e0:2::/64"}).ID;
    host_ = MakeDevice(src_, DeviceSpec::Person());
    ResourceInput in;
    in.Name = "wiki";
    in.Description = "the team wiki";
    in.HostDeviceID = host_;
    // Listed in neither number nor protocol order, so the port order the tests expect has to come
    // from the service.
    in.Ports = {Port("udp", 53, "dns"), Port("tcp", 443, "web"), Port("tcp", 22, "")};
    app_ = MakeResource(src_, in);
    check_ = SeedDeviceCheck(src_, "managed");
  }
  // Port IDs are made when the app is stored, so tests name a port by its number. A missing number
  // marks the test as failed and returns an empty ID, because ADD_FAILURE does not stop the test.
  std::string PortOf(std::int64_t from) const {
    for (const auto& p : app_.Ports) {
      if (p.From == from) return p.ID;
    }
    ADD_FAILURE() << "no port " << from;
    return "";
  }
  // A valid offer to the partner that tests then alter. Without arguments it chooses no ports,
  // which offers the whole app.
  ShareInput Offer(std::vector<std::string> ports = {}) const {
    return {.ResourceID = app_.ID,
            .TargetOrgSlug = "partner",
            .Description = "",
            .PortIDs = std::move(ports),
            .DeviceCheckID = "",
            .ValidUntil = std::nullopt};
  }
  // A share offered by the source's owner, made a second later than the last.
  ShareView Offered(ShareInput in) {
    // Distinct creation times make a newest-first listing predictable.
    now_ms_ += 1000;
    return Must(svc_->CreateShare(ctx_, S(), std::move(in)));
  }
  // Accepts without a subject list, so the share has no subjects afterwards.
  ShareView Accepted(ShareInput in) {
    const ShareView v = Offered(std::move(in));
    return Must(svc_->AcceptShare(ctx_, D(), v.ID, std::nullopt));
  }
  // The partner's owner offering one of the partner's apps back to the
  // source, a second later than the last share.
  ShareView OfferedBack(const std::string& resource_id) {
    now_ms_ += 1000;
    return Must(svc_->CreateShare(ctx_, D(),
                                  {.ResourceID = resource_id,
                                   .TargetOrgSlug = "source",
                                   .Description = "",
                                   .PortIDs = {},
                                   .DeviceCheckID = "",
                                   .ValidUntil = std::nullopt}));
  }
  // The share as the caller's organisation lists it.
  ShareView Seen(const authn::Principal& p, const std::string& id) {
    // Uses ListShares and not the view an operation returned, so one share can be looked at from
    // both sides.
    for (auto& v : Must(svc_->ListShares(ctx_, p))) {
      if (v.ID == id) return v;
    }
    ADD_FAILURE() << "share " << id << " not listed";
    return {};
  }
  authn::Principal S() const { return Owner(src_, "sam"); }
  authn::Principal D() const { return Owner(dst_, "dana"); }

  std::string src_, dst_, host_, check_;
  ResourceView app_;
};

TEST_F(SharesTest, CreateOffersTheChosenPortsAndTellsBothOrganisations) {
  // Drops what SetUp emitted, so the exact event list further down holds this offer alone.
  events_.Clear();
  // Port 443 is named twice to separate what is stored, two rows, from what is audited, three
  // entries.
  ShareInput in = Offer({PortOf(443), PortOf(53), PortOf(443)});
  // The spaces and the capital letter check that the slug is trimmed and lowered before the
  // lookup.
  in.TargetOrgSlug = " Partner ";
  in.Description = "  for the audit  ";
  in.DeviceCheckID = check_;
  // Offered moves the clock by 1,000 ms first, so 59,000 ms of the 60,000 remain when the service
  // checks the end.
  in.ValidUntil = base::FromUnixMillis(now_ms_ + 60'000);
  const ShareView out = Offered(in);

  EXPECT_EQ(out.Direction, "outgoing");
  EXPECT_EQ(out.Status, "offered");
  EXPECT_EQ(out.ResourceName, "wiki");
  // The app has a description, but the source's view leaves it empty; the target's view below
  // shows it.
  EXPECT_EQ(out.ResourceDescription, "");
  EXPECT_EQ(out.OrgSlug, "partner");
  EXPECT_EQ(out.OrgName, "Org partner");
  EXPECT_EQ(out.Description, "for the audit");
  // The repeated port is stored once.
  EXPECT_THAT(out.PortIDs, UnorderedElementsAre(PortOf(443), PortOf(53)));
  EXPECT_EQ(Count("SELECT count(*) FROM share_ports WHERE share_id = ?1", {out.ID}), 2);
  EXPECT_EQ(out.DeviceCheckID, check_);
  EXPECT_EQ(out.DeviceCheckName, "managed");
  EXPECT_EQ(out.ValidUntil, in.ValidUntil);
  // Ports, subjects and addresses belong to the target's view and stay empty for the source, which
  // sees PortIDs instead.
  EXPECT_THAT(out.Ports, IsEmpty());
  EXPECT_THAT(out.Subjects, IsEmpty());
  EXPECT_THAT(out.Addresses, IsEmpty());

  const ShareView incoming = Seen(D(), out.ID);
  EXPECT_EQ(incoming.Direction, "incoming");
  EXPECT_EQ(incoming.ResourceDescription, "the team wiki");
  EXPECT_EQ(incoming.OrgSlug, "source");
  // The reverse holds for the target: it sees neither the chosen port IDs nor the device check
  // that limits the share.
  EXPECT_THAT(incoming.PortIDs, IsEmpty());
  EXPECT_EQ(incoming.DeviceCheckID, "");
  EXPECT_EQ(incoming.DeviceCheckName, "");
  // The order is checked too: tcp 443 precedes udp 53 although the app lists 53 first. The
  // expected specs have no ID because the target's view carries none.
  EXPECT_THAT(incoming.Ports,
              ElementsAre(PortSpec{.Protocol = "tcp", .From = 443, .To = 443, .Mode = "raw", .Name = "web"},
                          PortSpec{.Protocol = "udp", .From = 53, .To = 53, .Mode = "raw", .Name = "dns"}));

  // The acting organisation comes first. For an offer that is the source; acceptance and subject
  // changes list the partner first.
  EXPECT_THAT(events_.Lines(),
              ElementsAre("org.access " + src_ + " " + out.ID, "org.access " + dst_ + " " + out.ID));
  EXPECT_THAT(
      AuditRecords(dst_),
      ::testing::Contains(AuditIs({.action = "share.offered",
                                   .actor = audit::SystemActor(),
                                   .target_type = "share",
                                   .target_id = out.ID,
                                   .details = R"({"source_org":")" + src_ + R"(","resource":"wiki"})"})));
  // The target slug appears in its cleaned form, while the ports keep the repeated 443 and the
  // order of the request.
  EXPECT_THAT(
      AuditRecords(src_),
      ::testing::Contains(AuditIs({.action = "share.create",
                                   .actor = S().Actor(),
                                   .target_type = "share",
                                   .target_id = out.ID,
                                   .details = R"({"resource":"wiki","target_org":"partner","ports":[")" +
                                              PortOf(443) + R"(",")" + PortOf(53) + R"(",")" + PortOf(443) +
                                              R"("],"device_check_id":")" + check_ + R"("})"})));
}

TEST_F(SharesTest, WithoutPortsEveryPortIsOfferedAlsoLaterOnesAndOffersStayApart) {
  const ShareView first = Offered(Offer());
  const ShareView second = Offered(Offer());
  EXPECT_NE(first.ID, second.ID);
  // No rows is how "every port" is stored. That is why the port added below appears in the offer
  // without a change to the share.
  EXPECT_EQ(Count("SELECT count(*) FROM share_ports"), 0);

  ResourceInput in;
  in.Name = "wiki";
  in.HostDeviceID = host_;
  // Starts from the stored ports and adds one, so the update extends the app instead of replacing
  // its ports.
  in.Ports = app_.Ports;
  in.Ports.push_back(Port("tcp", 8080));
  Must(svc_->UpdateResource(ctx_, S(), app_.ID, in));
  std::vector<std::int64_t> offered;
  // The offer is read again after the update, from the partner's side.
  for (const auto& p : Seen(D(), first.ID).Ports) offered.push_back(p.From);
  // Expected order is tcp by number, 22, 443, 8080, and then udp 53.
  EXPECT_THAT(offered, ElementsAre(22, 443, 8080, 53));

  // The partner offers something back: the source lists its own offers
  // newest first, then what it was offered.
  const std::string back_host = MakeDevice(dst_, DeviceSpec::Person());
  ResourceInput back;
  back.Name = "crm";
  back.HostDeviceID = back_host;
  back.Ports = {Port("tcp", 443)};
  const ResourceView crm = MakeResource(dst_, back);
  const ShareView incoming = OfferedBack(crm.ID);
  std::vector<std::string> listed;
  for (const auto& v : Must(svc_->ListShares(ctx_, S()))) listed.push_back(v.Direction + " " + v.ID);
  // The incoming share is the newest of the three and still comes last, because the two directions
  // are joined one after the other and not sorted together.
  EXPECT_THAT(listed,
              ElementsAre("outgoing " + second.ID, "outgoing " + first.ID, "incoming " + incoming.ID));
}

TEST_F(SharesTest, CreateRefusesBadInputAndStoresNothing) {
  // A second host, so that the source has another app whose port IDs are real but do not belong to
  // "wiki".
  const std::string other_host = MakeDevice(src_, DeviceSpec::Person());
  ResourceInput other_in;
  other_in.Name = "other";
  other_in.HostDeviceID = other_host;
  other_in.Ports = {Port("tcp", 80)};
  const ResourceView other = MakeResource(src_, other_in);
  // A subnet exists as a resource but is not an app, so it reaches the kind check instead of
  // failing as unknown.
  SeedSubnet(src_, "net-1", other_host, "10.1.0.0/24");
  const std::string closed = MakeOrg("closed").ID;
  // Set directly in the database, which leaves an organisation that is found by its slug but is
  // not active.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {closed});

  // Each case changes one thing in a valid offer. `code` is the error code and field joined by
  // "@", or the code alone when the error names no field.
  struct Case {
    std::string name;
    std::function<void(ShareInput&)> edit;
    std::string code;
    authn::Principal by;
  };
  const std::vector<Case> cases = {
      {"valid until now", [&](ShareInput& in) { in.ValidUntil = base::FromUnixMillis(now_ms_); },
       "invalid_validity@validUntil", S()},
      {"unknown slug", [](ShareInput& in) { in.TargetOrgSlug = "nobody"; }, "unknown_org@targetOrgSlug", S()},
      {"suspended organisation", [](ShareInput& in) { in.TargetOrgSlug = "closed"; },
       "unknown_org@targetOrgSlug", S()},
      {"own organisation", [](ShareInput& in) { in.TargetOrgSlug = "SOURCE"; }, "share_self@targetOrgSlug",
       S()},
      {"unknown resource", [](ShareInput& in) { in.ResourceID = "nope"; }, "invalid_resource@resourceId",
       S()},
      {"subnet", [](ShareInput& in) { in.ResourceID = "net-1"; }, "invalid_resource@resourceId", S()},
      {"port of another app",
       [&](ShareInput& in) {
         // The first port is valid and the second is not, so the check has to go past the first
         // entry.
         in.PortIDs = {PortOf(443), other.Ports[0].ID};
       },
       "invalid_port@portIds", S()},
      {"unknown device check", [](ShareInput& in) { in.DeviceCheckID = "nope"; },
       "invalid_device_check@deviceCheckId", S()},
      {"caller may not manage the host", [](ShareInput&) {}, "not_network_owner", User(src_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one edit cannot affect the next.
    ShareInput in = Offer();
    c.edit(in);
    const Error e = ErrorOf(svc_->CreateShare(ctx_, c.by, in));
    // Comparing the field as well shows that the refusal came from the intended check.
    EXPECT_EQ(e.Code + (e.Field.empty() ? "" : "@" + e.Field), c.code);
  }
  // A missing and an inactive organisation get the very same answer.
  ShareInput missing = Offer();
  missing.TargetOrgSlug = "nobody";
  ShareInput inactive = Offer();
  inactive.TargetOrgSlug = "closed";
  // Compares whole errors, message included: a difference in wording would tell a caller which
  // slugs exist.
  EXPECT_EQ(ErrorOf(svc_->CreateShare(ctx_, S(), missing)), ErrorOf(svc_->CreateShare(ctx_, S(), inactive)));
  // Counted after all the refused calls, so one stored share from any case would show up here.
  EXPECT_EQ(Count("SELECT count(*) FROM shares"), 0);
  EXPECT_THAT(AuditActions(src_), ::testing::Not(::testing::Contains("share.create")));
}

TEST_F(SharesTest, SubjectsAreReplacedWholeAndAcceptanceKeepsOrReplacesThem) {
  const std::string alice = MakeUser(dst_);
  const std::string bob = MakeUser(dst_);
  // The team gets a role "oncall", so that all three kinds of subject can be used.
  const MadeTeam ops = MakeTeam(dst_, "Ops", {"oncall"});
  const ShareView share = Offered(Offer());
  events_.Clear();

  // Four entries with one repeat, which gives three stored subjects.
  const std::vector<SubjectRef> given = {
      {"user", alice}, {"team", ops.id}, {"user", alice}, {"team_role", ops.roles.at("oncall")}};
  const ShareView v = Must(svc_->SetShareSubjects(ctx_, D(), share.ID, given));
  // Checks how each kind is named: a user by email, a team by its name, a team role as "Ops /
  // oncall". The order is that of the first mention.
  EXPECT_THAT(v.Subjects, ElementsAre(SubjectView{"user", alice, alice + "@example.test"},
                                      SubjectView{"team", ops.id, "Ops"},
                                      SubjectView{"team_role", ops.roles.at("oncall"), "Ops / oncall"}));
  // Choosing subjects does not accept the share.
  EXPECT_EQ(v.Status, "offered");
  // The source does not learn whom the partner chose.
  EXPECT_THAT(Seen(S(), share.ID).Subjects, IsEmpty());
  EXPECT_THAT(events_.Lines(),
              ElementsAre("org.access " + dst_ + " " + share.ID, "org.access " + src_ + " " + share.ID));
  // The audit record keeps the repeated user, since it logs the list as it was given.
  EXPECT_THAT(AuditRecords(dst_),
              ::testing::Contains(AuditIs({.action = "share.subjects",
                                           .actor = D().Actor(),
                                           .target_id = share.ID,
                                           .details = R"({"subjects":["user:)" + alice + R"(","team:)" +
                                                      ops.id + R"(","user:)" + alice + R"(","team_role:)" +
                                                      ops.roles.at("oncall") + R"("]})"})));

  // A failing subject anywhere in the list leaves the stored ones.
  for (const auto& [bad, message] : std::vector<std::pair<SubjectRef, std::string>>{
           {{"user", "nope"}, "unknown user"},
           {{"device", host_}, "subject type must be user, team or team_role"}}) {
    // Bob is valid and stands before the bad entry, so by the time of the failure the old subjects
    // have been cleared and Bob has been added. The count of 3 below holds only if both steps are
    // rolled back.
    const Error e =
        ErrorOf(svc_->SetShareSubjects(ctx_, D(), share.ID, {{"user", bob}, bad, {"team", ops.id}}));
    EXPECT_EQ(e.Code + "@" + e.Field, "invalid_subject@subjects");
    EXPECT_EQ(e.Message, message);
  }
  // Three are the subjects stored at first: two would mean the clearing was kept, and four that
  // Bob was added to them.
  EXPECT_EQ(Count("SELECT count(*) FROM share_subjects WHERE share_id = ?1", {share.ID}), 3);

  // The source cannot act for the target.
  EXPECT_EQ(ErrorOf(svc_->AcceptShare(ctx_, S(), share.ID, std::nullopt)).Code, "not_found");
  // Both operations look among incoming shares, where the source does not find its own offer.
  EXPECT_EQ(ErrorOf(svc_->SetShareSubjects(ctx_, S(), share.ID, {})).Code, "not_found");

  events_.Clear();
  // Moves the clock away from the creation time, so AcceptedAt can be told apart from CreatedAt.
  now_ms_ += 5000;
  const ShareView accepted = Must(svc_->AcceptShare(ctx_, D(), share.ID, std::nullopt));
  EXPECT_EQ(accepted.Status, "accepted");
  EXPECT_EQ(accepted.AcceptedAt, base::FromUnixMillis(now_ms_));
  // The plain name, without the organisation's slug that RevokedBy carries.
  EXPECT_EQ(accepted.AcceptedBy, "dana");
  // Accepting without a list keeps the three subjects chosen before.
  EXPECT_EQ(accepted.Subjects.size(), 3u);
  EXPECT_THAT(events_.Lines(),
              ElementsAre("org.access " + dst_ + " " + share.ID, "org.access " + src_ + " " + share.ID));
  EXPECT_THAT(AuditRecords(src_),
              ::testing::Contains(AuditIs({.action = "share.accepted",
                                           .actor = audit::SystemActor(),
                                           .target_id = share.ID,
                                           .details = R"({"target_org":")" + dst_ + R"("})"})));
  // Records 0 subjects although three are stored: the number counts those given with the
  // acceptance.
  EXPECT_THAT(AuditRecords(dst_),
              ::testing::Contains(AuditIs({.action = "share.accept",
                                           .actor = D().Actor(),
                                           .target_id = share.ID,
                                           .details = R"({"source_org":")" + src_ + R"(","subjects":0})"})));
  // The share is accepted by now, so a second acceptance is a conflict and not a repeat that
  // succeeds.
  EXPECT_EQ(ErrorOf(svc_->AcceptShare(ctx_, D(), share.ID, std::nullopt)).Code, "share_not_offered");
  // An accepted share still takes subjects.
  EXPECT_THAT(Must(svc_->SetShareSubjects(ctx_, D(), share.ID, {{"user", bob}})).Subjects,
              ElementsAre(SubjectView{"user", bob, bob + "@example.test"}));

  // An empty list given with the acceptance removes the subjects.
  const ShareView other = Offered(Offer());
  // Stores a subject first, so the empty result after the acceptance shows a removal.
  Must(svc_->SetShareSubjects(ctx_, D(), other.ID, {{"user", alice}}));
  // An empty vector is a given list and differs from std::nullopt above, which kept the subjects.
  EXPECT_THAT(Must(svc_->AcceptShare(ctx_, D(), other.ID, std::vector<SubjectRef>{})).Subjects, IsEmpty());
}

TEST_F(SharesTest, RevokeWorksFromEitherSideAndAgainOnARevokedShare) {
  const std::string dana = "dana";
  // Two open offers, one for the source to withdraw and one for the partner to decline. Neither
  // was accepted, so this also covers ending an offer that never took effect.
  const ShareView withdrawn = Offered(Offer());
  const ShareView declined = Offered(Offer());
  events_.Clear();
  now_ms_ += 1000;
  // Kept because the clock moves on before the second revocation, which must not change this time.
  const std::int64_t first_revoke = now_ms_;

  const ShareView w = Must(svc_->RevokeShare(ctx_, S(), withdrawn.ID));
  EXPECT_EQ(w.Direction, "outgoing");
  EXPECT_EQ(w.Status, "revoked");
  EXPECT_EQ(w.RevokedBy, "source: sam");
  EXPECT_EQ(w.RevokedAt, base::FromUnixMillis(first_revoke));
  // Revocation lists the source first whichever side acts, unlike acceptance, where the acting
  // side leads.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.access " + src_ + " " + withdrawn.ID,
                                           "org.access " + dst_ + " " + withdrawn.ID));

  // The same call as for the source: the partner does not find the share among its outgoing ones,
  // so the incoming branch is used.
  const ShareView d = Must(svc_->RevokeShare(ctx_, D(), declined.ID));
  EXPECT_EQ(d.Direction, "incoming");
  EXPECT_EQ(d.RevokedBy, "partner: dana");

  // Again, from the other side: the row keeps its first revocation, and
  // both audit records are written again.
  now_ms_ += 1000;
  // The partner revokes what the source already ended. The call succeeds instead of reporting a
  // conflict, and the view shows the first name and time.
  const ShareView again = Must(svc_->RevokeShare(ctx_, D(), withdrawn.ID));
  EXPECT_EQ(again.RevokedBy, "source: sam");
  EXPECT_EQ(again.RevokedAt, base::FromUnixMillis(first_revoke));
  const std::string by_source = R"({"by":"source: sam"})";
  const std::string by_partner = R"({"by":"partner: dana"})";
  // The result holds "share.revoke" and "share.revoked" in the order written: the source's
  // withdrawal, the partner's decline, and the partner's repeat. The system rows carry "by", while
  // the acting side's own rows have empty details.
  EXPECT_THAT(AuditRows(dst_, "share.revoke"),
              ElementsAre("share.revoked|system||share|" + withdrawn.ID + "|" + by_source,
                          "share.revoke|user|" + dana + "|share|" + declined.ID + "|{}",
                          "share.revoke|user|" + dana + "|share|" + withdrawn.ID + "|{}"));
  // The same three revocations from the source's side, with the roles swapped. The last row names
  // the partner although the share still shows the source as the one who revoked it.
  EXPECT_THAT(AuditRows(src_, "share.revoke"),
              ElementsAre("share.revoke|user|sam|share|" + withdrawn.ID + "|{}",
                          "share.revoked|system||share|" + declined.ID + "|" + by_partner,
                          "share.revoked|system||share|" + withdrawn.ID + "|" + by_partner));

  // The state decides the code: accepting needs an offered share, while setting subjects fails
  // only on a revoked one.
  EXPECT_EQ(ErrorOf(svc_->AcceptShare(ctx_, D(), declined.ID, std::nullopt)).Code, "share_not_offered");
  EXPECT_EQ(ErrorOf(svc_->SetShareSubjects(ctx_, D(), declined.ID, {})).Code, "share_revoked");
  EXPECT_EQ(ErrorOf(svc_->RevokeShare(ctx_, D(), "nope")).Code, "not_found");
  const std::string third = MakeOrg("third").ID;
  // The share exists, but this organisation is on neither side of it and gets the answer for an
  // unknown ID.
  EXPECT_EQ(ErrorOf(svc_->RevokeShare(ctx_, Owner(third), declined.ID)).Code, "not_found");
}

TEST_F(SharesTest, TheLastAcceptedShareOfAPairReleasesItsAddresses) {
  // The source offers its app, the partner offers one back, and both are
  // accepted; a third organisation shares with the source too.
  const std::string partner_device = MakeDevice(dst_, DeviceSpec::Person());
  ResourceInput back;
  back.Name = "crm";
  back.HostDeviceID = partner_device;
  back.Ports = {Port("tcp", 443)};
  const ResourceView crm = MakeResource(dst_, back);
  // This share runs from source to partner and the next from partner to source, so the pair is
  // joined in both directions.
  const ShareView out = Accepted(Offer());
  const ShareView in = OfferedBack(crm.ID);
  Must(svc_->AcceptShare(ctx_, S(), in.ID, std::nullopt));
  const std::string third =
      MakeOrgWithPlan("third", {.ipv4 = "100.66.0.0/16", .ipv6 = "fd7a:115c:a1e0:3::/64"}).ID;
  const std::string third_device = MakeDevice(third, DeviceSpec::Person());
  // Written straight to the table, which skips the offer and the acceptance. It gives the source a
  // second partner whose addresses must survive.
  Exec(
      "INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id, "
      "created_at, updated_at) VALUES ('sh-third', ?1, ?2, ?3, 'accepted', 'user', 'sam', 1, 1)",
      {src_, app_.ID, third});
  // Three device addresses and two app addresses: one of each kind in either direction of the
  // pair, plus one for the third organisation's device in the source.
  Must(svc_->AllocateShareAddrs(ctx_,
                                {AddrNeedOf(src_, dst_, partner_device), AddrNeedOf(dst_, src_, host_),
                                 AddrNeedOf(src_, third, third_device)},
                                {AppNeedOf(dst_, src_, app_.ID), AppNeedOf(src_, dst_, crm.ID)}));
  // Returns each row as "IPv4 IPv6", the addresses `owner` gave to devices of `other`.
  const auto addresses = [&](const std::string& owner, const std::string& other) {
    return db::testing::Rows(
        db_->Writer(),
        "SELECT ipv4 || ' ' || ipv6 FROM foreign_addresses WHERE org_id = ?1 AND device_org_id = ?2",
        {owner, other});
  };
  const auto app_addresses = [&](const std::string& owner) {
    return db::testing::Rows(db_->Writer(), "SELECT ipv4 FROM foreign_app_addresses WHERE org_id = ?1",
                             {owner});
  };
  const auto in_src = addresses(src_, dst_);
  const auto in_dst = addresses(dst_, src_);
  // ASSERT and not EXPECT, because the first elements are read further down and an empty result
  // must stop the test here.
  ASSERT_EQ(in_src.size(), 1u);
  ASSERT_EQ(in_dst.size(), 1u);
  const auto app_in_dst = app_addresses(dst_);
  ASSERT_EQ(app_in_dst.size(), 1u);

  // One of the two shares still joins the pair: nothing moves.
  now_ms_ += 1000;
  // Ends the share from source to partner. The one in the other direction is still accepted, so it
  // alone has to keep the addresses of both sides.
  Must(svc_->RevokeShare(ctx_, D(), out.ID));
  EXPECT_EQ(addresses(src_, dst_), in_src);
  EXPECT_EQ(addresses(dst_, src_), in_dst);
  EXPECT_EQ(Count("SELECT count(*) FROM ip_quarantine"), 0);

  now_ms_ += 1000;
  // Now no accepted share joins the pair. The source ends this one as its target, so the release
  // is also reached through the incoming branch.
  Must(svc_->RevokeShare(ctx_, S(), in.ID));
  EXPECT_THAT(addresses(src_, dst_), IsEmpty());
  EXPECT_THAT(addresses(dst_, src_), IsEmpty());
  // App addresses go in both organisations too, but they are missing from the quarantine rows
  // expected below.
  EXPECT_THAT(app_addresses(dst_), IsEmpty());
  EXPECT_THAT(app_addresses(src_), IsEmpty());
  // A literal day in milliseconds instead of the constant, so a changed constant fails the test.
  const std::int64_t until = now_ms_ + 86'400'000;
  // Cuts at the space that the query put between the two addresses.
  const auto split = [](const std::string& pair) {
    return std::pair{pair.substr(0, pair.find(' ')), pair.substr(pair.find(' ') + 1)};
  };
  const auto [src_v4, src_v6] = split(in_src[0]);
  const auto [dst_v4, dst_v6] = split(in_dst[0]);
  // Four rows: IPv4 and IPv6 for one device in each direction, each under the organisation that
  // gave the address and with the same end.
  EXPECT_THAT(
      db::testing::Rows(db_->Writer(), "SELECT org_id || ' ' || addr || ' ' || until FROM ip_quarantine"),
      UnorderedElementsAre(src_ + " " + src_v4 + " " + std::to_string(until),
                           src_ + " " + src_v6 + " " + std::to_string(until),
                           dst_ + " " + dst_v4 + " " + std::to_string(until),
                           dst_ + " " + dst_v6 + " " + std::to_string(until)));
  // The third organisation's pair is another pair.
  EXPECT_EQ(addresses(src_, third).size(), 1u);
}

TEST_F(SharesTest, OnlyAcceptedIncomingSharesShowWhereTheAppIsReached) {
  // Three shares of the same app between the same organisations, so the address rows below fit all
  // of them and the status alone decides what is shown.
  const ShareView offered = Offered(Offer());
  const ShareView accepted = Accepted(Offer());
  const ShareView revoked = Accepted(Offer());
  // Another accepted share still joins the pair, and the address rows are inserted after this
  // call, so the revocation does not remove them.
  Must(svc_->RevokeShare(ctx_, S(), revoked.ID));
  // Rows written as an allocation pass would, one of them unreadable.
  Exec(
      "INSERT INTO foreign_addresses (org_id, device_id, device_org_id, ipv4, ipv6, created_at) "
      "VALUES (?1, ?2, ?3, '100.65.0.9', 'bogus', 1)",
      {dst_, host_, src_});
  // The app's own address, which the view adds after those of its host device.
  Exec(
      "INSERT INTO foreign_app_addresses (org_id, resource_id, app_org_id, ipv4, created_at) "
      "VALUES (?1, ?2, ?3, '10.200.0.7', 1)",
      {dst_, app_.ID, src_});

  std::vector<std::string> shown;
  for (const auto& a : Seen(D(), accepted.ID).Addresses) shown.push_back(a.ToString());
  // Two addresses from three stored texts: "bogus" does not parse and is left out without failing
  // the listing.
  EXPECT_THAT(shown, ElementsAre("100.65.0.9", "10.200.0.7"));
  EXPECT_THAT(Seen(D(), offered.ID).Addresses, IsEmpty());
  EXPECT_THAT(Seen(D(), revoked.ID).Addresses, IsEmpty());
  // The source's view carries no addresses, even for the accepted share.
  EXPECT_THAT(Seen(S(), accepted.ID).Addresses, IsEmpty());
  // Calls the helper directly: the unreadable text in the middle is dropped, and the others keep
  // their order.
  EXPECT_THAT(parseAddrs({"fd7a::1", "x", "10.0.0.1"}),
              ElementsAre(netip::Addr::Parse("fd7a::1").value(), netip::Addr::Parse("10.0.0.1").value()));
}

}  // namespace
}  // namespace kestramar::core::testing
