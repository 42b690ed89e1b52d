// Shares between organisations, their transitions from both sides, and the
// translated addresses claimed and released for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/mesh_fixture.h"
#include "internal/db/sqlcgen/share_targets.h"
#include "internal/db/sqlcgen/shares.h"

namespace kestramar::sqlcgen {
namespace {

using testing::ExpectFailure;
using testing::ExpectNoRows;
using testing::kCheck;
using testing::kUnique;
using testing::Must;

// Follows an app that one organisation offers to another: the offer, its acceptance and
// revocation, its ports and subjects, and the addresses claimed for foreign devices and apps.
// SetUp makes a source, a target and one app of the source; Offer creates a share and returns its
// ID, which Accept, RevokeIn and RevokeOut then take. These three return the number of rows
// changed, 1 when the transition applied and 0 when the state or the organisation did not fit. The
// OrgID passed to a statement decides which side it acts for, so several tests repeat a call with
// the other side's ID.
class SharesTest : public testing::MeshDB {
 protected:
  void SetUp() override {
    MeshDB::SetUp();
    src_ = Org("src");
    dst_ = Org("dst");
    app_ = App(src_, "app", AnyDevice(src_, "host"));
  }
  // Next() keeps the IDs apart, so a test can offer the same app several times. Tests that check
  // list order pass rising values of created_at.
  std::string Offer(std::int64_t created_at = 1) {
    const std::string id = "share-" + std::to_string(Next());
    Must(q().CreateShare(ctx_, {.ID = id, .OrgID = src_, .ResourceID = app_, .TargetOrgID = dst_,
                                .Description = "", .DeviceCheckID = std::nullopt, .ValidUntil = std::nullopt,
                                .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = created_at,
                                .UpdatedAt = created_at}));
    return id;
  }
  // The organisation is a parameter so that a test can also try to accept for the wrong side.
  std::int64_t Accept(const std::string& id, const std::string& target) {
    return Must(q().AcceptShare(ctx_, {.AcceptedAt = 5, .AcceptedBy = "Dana", .UpdatedAt = 5, .ID = id, .OrgID = target}));
  }
  // The two revoking helpers write different names and times, so the stored RevokedBy tells which
  // side's call took effect.
  std::int64_t RevokeIn(const std::string& id) {
    return Must(q().RevokeIncomingShare(
        ctx_, {.RevokedAt = 6, .RevokedBy = "dst: Dana", .UpdatedAt = 6, .ID = id, .OrgID = dst_}));
  }
  std::int64_t RevokeOut(const std::string& id) {
    return Must(q().RevokeOutgoingShare(
        ctx_, {.RevokedAt = 7, .RevokedBy = "src: Sam", .UpdatedAt = 7, .OrgID = src_, .ID = id}));
  }

  std::string src_, dst_, app_;
};

TEST_F(SharesTest, TransitionsApplyOnceFromEitherSide) {
  const auto s1 = Offer();
  EXPECT_EQ(Accept(s1, src_), 0);  // the source is not the target
  EXPECT_EQ(Accept(s1, dst_), 1);
  // A second acceptance finds the share no longer on offer and changes nothing.
  EXPECT_EQ(Accept(s1, dst_), 0);
  const auto in = Must(q().GetIncomingShare(ctx_, {.OrgID = dst_, .ID = s1}));
  EXPECT_EQ(in.Status, "accepted");
  EXPECT_EQ(in.AcceptedBy, "Dana");
  // A share is incoming for its target and outgoing for its source. Asked for from the wrong side,
  // it looks like a share that does not exist.
  ExpectNoRows(q().GetIncomingShare(ctx_, {.OrgID = src_, .ID = s1}));
  ExpectNoRows(q().GetOutgoingShare(ctx_, {.OrgID = dst_, .ID = s1}));
  EXPECT_EQ(RevokeOut(s1), 1);
  // The target comes too late: the share is already revoked, and the next line shows that the
  // source's name was not replaced.
  EXPECT_EQ(RevokeIn(s1), 0);
  EXPECT_EQ(Must(q().GetOutgoingShare(ctx_, {.OrgID = src_, .ID = s1})).RevokedBy, "src: Sam");

  const auto s2 = Offer(2);
  EXPECT_EQ(RevokeIn(s2), 1);  // an offered share may be refused by its target
  EXPECT_EQ(RevokeOut(s2), 0);
  EXPECT_EQ(Accept(s2, dst_), 0);  // revoked is final

  const auto s3 = Offer(3);
  // The source can withdraw an offer that was never accepted.
  EXPECT_EQ(RevokeOut(s3), 1);

  // Revoked shares stay listed, newest first, on both sides.
  const auto out = Must(q().ListOutgoingShares(ctx_, src_));
  ASSERT_EQ(out.size(), 3u);
  // The offers were created at 1, 2 and 3, so s3 comes first and s1 last, at index 2 in the
  // incoming list.
  EXPECT_EQ(out[0].ID, s3);
  EXPECT_EQ(out[0].TargetOrgSlug, "dst");
  EXPECT_EQ(out[0].ResourceName, "app");
  const auto incoming = Must(q().ListIncomingShares(ctx_, dst_));
  ASSERT_EQ(incoming.size(), 3u);
  EXPECT_EQ(incoming[2].ID, s1);
  EXPECT_EQ(incoming[2].SourceOrgSlug, "src");
  EXPECT_TRUE(incoming[2].ResourceHostDeviceID.has_value());

  // Source and target are the same organisation, which a CHECK constraint refuses.
  ExpectFailure(q().CreateShare(ctx_, {.ID = "self", .OrgID = src_, .ResourceID = app_, .TargetOrgID = src_,
                                       .Description = "", .DeviceCheckID = std::nullopt, .ValidUntil = std::nullopt,
                                       .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = 1, .UpdatedAt = 1}),
                kCheck);
}

TEST_F(SharesTest, PartnersAreTheOrganisationsWithAnAcceptedShare) {
  // The target needs an app of its own to offer one in the other direction.
  const auto back_app = App(dst_, "back", AnyDevice(dst_, "host"));
  const auto s1 = Offer();
  const auto s2 = Offer();
  Must(q().CreateShare(ctx_, {.ID = "back", .OrgID = dst_, .ResourceID = back_app, .TargetOrgID = src_,
                              .Description = "", .DeviceCheckID = std::nullopt, .ValidUntil = std::nullopt,
                              .CreatedByType = "user", .CreatedByID = "u", .CreatedAt = 1, .UpdatedAt = 1}));
  // Three offers exist by now, but an offer alone makes no partner.
  EXPECT_TRUE(Must(q().ListSharePartners(ctx_, src_)).empty());
  Accept(s1, dst_);
  Accept(s2, dst_);
  Accept("back", src_);
  // Two accepted shares run towards dst_ and one comes back, yet dst_ is listed once.
  EXPECT_EQ(Must(q().ListSharePartners(ctx_, src_)), std::vector<std::string>{dst_});
  EXPECT_EQ(Must(q().ListSharePartners(ctx_, dst_)), std::vector<std::string>{src_});
  RevokeOut(s1);
  RevokeIn(s2);
  // Written out because RevokeOut acts for src_, while this share belongs to dst_. With s1 and s2
  // revoked above, it was the last accepted one.
  Must(q().RevokeOutgoingShare(ctx_, {.RevokedAt = 1, .RevokedBy = "x", .UpdatedAt = 1, .OrgID = dst_, .ID = "back"}));
  EXPECT_TRUE(Must(q().ListSharePartners(ctx_, src_)).empty());
}

TEST_F(SharesTest, IncomingPortsAreAllPortsUntilTheShareNamesSome) {
  const auto p22 = Port(src_, app_, 22);
  Port(src_, app_, 443);
  Port(src_, app_, 53, "udp");
  // The share stays a mere offer throughout this test, and its ports are listed for the target all
  // the same.
  const auto share = Offer();
  // Runs the query anew on each call, so the same check works before and after a port is named.
  auto ports = [&] {
    std::vector<std::string> out;
    for (const auto& p : Must(q().ListIncomingSharePorts(ctx_, dst_))) {
      EXPECT_EQ(p.ShareID, share);
      out.push_back(p.Protocol + "/" + std::to_string(p.PortFrom));
    }
    return out;
  };
  EXPECT_EQ(ports(), (std::vector<std::string>{"tcp/22", "tcp/443", "udp/53"}));
  // Naming a first port narrows the share: with no port named it covers the app's three ports,
  // with one named it covers that one.
  Must(q().AddSharePort(ctx_, {.OrgID = src_, .ShareID = share, .ResourcePortID = p22}));
  ExpectFailure(q().AddSharePort(ctx_, {.OrgID = src_, .ShareID = share, .ResourcePortID = p22}), kUnique);
  EXPECT_EQ(ports(), std::vector<std::string>{"tcp/22"});
  // The source has no incoming share, so its list is empty although the app and the ports are its
  // own.
  EXPECT_TRUE(Must(q().ListIncomingSharePorts(ctx_, src_)).empty());
}

TEST_F(SharesTest, SubjectsBelongToTheTargetAndGoWithEitherOrganisation) {
  const auto share = Offer();
  Must(q().AddSharePort(ctx_, {.OrgID = src_, .ShareID = share, .ResourcePortID = Port(src_, app_, 22)}));
  const auto team = Team(dst_, "guests");
  const auto role = TeamRole(dst_, team, "lead");
  const auto user = User(dst_, "dana@example.test");
  // Each tuple sets one of user, team and team role and leaves the other two absent.
  for (auto [u, t, r] : std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>{
           {user, std::nullopt, std::nullopt}, {std::nullopt, team, std::nullopt}, {std::nullopt, std::nullopt, role}}) {
    Must(q().AddShareSubject(ctx_, {.ID = "sub-" + std::to_string(Next()), .OrgID = dst_, .ShareID = share,
                                    .UserID = u, .TeamID = t, .TeamRoleID = r, .CreatedAt = Next()}));
  }
  // User and team together are refused: a subject is a single kind.
  ExpectFailure(q().AddShareSubject(ctx_, {.ID = "both", .OrgID = dst_, .ShareID = share, .UserID = user,
                                           .TeamID = team, .TeamRoleID = std::nullopt, .CreatedAt = 1}),
                kCheck);
  const auto subjects = Must(q().ListShareSubjects(ctx_, dst_));
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[0].UserEmail, "dana@example.test");
  EXPECT_EQ(subjects[1].TeamName, "guests");
  EXPECT_EQ(subjects[2].TeamRoleName, "lead");
  // A role subject also carries the name of the role's team.
  EXPECT_EQ(subjects[2].TeamRoleTeamName, "guests");
  Must(q().ClearShareSubjects(ctx_, {.OrgID = src_, .ShareID = share}));  // not the source's rows
  // The subjects are stored under the target's ID, so clearing with the source's ID matched none
  // of them.
  EXPECT_EQ(Must(q().ListShareSubjects(ctx_, dst_)).size(), 3u);

  // The share and its ports are stored under the source, yet they go when the target is deleted,
  // along with the subjects.
  Exec("DELETE FROM orgs WHERE id = ?1", {dst_});
  ExpectNoRows(q().GetOutgoingShare(ctx_, {.OrgID = src_, .ID = share}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM share_ports"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM share_subjects"), 0);
}

TEST_F(SharesTest, AddressClaimsReportWhetherTheyCreatedTheClaim) {
  const auto device = AnyDevice(dst_, "visitor");
  const auto other = AnyDevice(dst_, "other");
  // Returns the result unopened, so that one call can be expected to succeed and another to fail.
  auto claim = [&](const std::string& dev, const std::string& v4, const std::string& v6) {
    return q().CreateForeignAddress(ctx_, {.OrgID = src_, .DeviceID = dev, .DeviceOrgID = dst_, .IPv4 = v4,
                                           .IPv6 = v6, .CreatedAt = 1});
  };
  EXPECT_EQ(Must(claim(device, "100.64.9.1", "fd7a::9:1")), 1);
  // The device already holds a claim, so the new addresses are ignored and the count is 0. The
  // list below still shows 100.64.9.1.
  EXPECT_EQ(Must(claim(device, "100.64.9.2", "fd7a::9:2")), 0);
  // Another device asking for a taken IPv4 is a failure, not a 0. Its IPv6 is unused, so the clash
  // is on the IPv4.
  ExpectFailure(claim(other, "100.64.9.1", "fd7a::9:3"), kUnique);
  const auto held = Must(q().ListForeignAddresses(ctx_, src_));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].IPv4, "100.64.9.1");
  // The same claim seen from the organisation that owns the device.
  EXPECT_EQ(Must(q().ListOwnForeignAddresses(ctx_, dst_)).size(), 1u);

  // The single-address claims behave alike.
  const auto other_app = App(dst_, "their-app", AnyDevice(dst_, "their-host"));
  struct Claim {
    const char* name;
    std::function<base::Result<std::int64_t>(const std::string&)> run;
  };
  for (const Claim& c : std::vector<Claim>{
           {"foreign app", [&](const std::string& ip) {
              return q().CreateForeignAppAddress(ctx_, {.OrgID = src_, .ResourceID = other_app, .AppOrgID = dst_,
                                                        .IPv4 = ip, .CreatedAt = 1});
            }},
           {"app", [&](const std::string& ip) {
              return q().CreateAppAddress(ctx_, {.OrgID = src_, .ResourceID = app_, .IPv4 = ip, .CreatedAt = 1});
            }},
           {"local app", [&](const std::string& ip) {
              // This is the app of the case before, which already has an app address. The two
              // kinds of claim do not get in each other's way.
              return q().CreateLocalAppAddress(ctx_, {.OrgID = src_, .ResourceID = app_, .IPv4 = ip, .CreatedAt = 1});
            }}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(c.run("100.96.0." + std::to_string(Next()))), 1);
    // The address differs from the one before, so the 0 comes from the app already having a claim
    // and not from a taken address.
    EXPECT_EQ(Must(c.run("100.96.0." + std::to_string(Next()))), 0);
  }
  EXPECT_EQ(Must(q().ListOwnForeignAppAddresses(ctx_, dst_)).size(), 1u);
  EXPECT_EQ(Must(q().ListAppAddresses(ctx_, src_)).size(), 1u);
  EXPECT_EQ(Must(q().ListLocalAppAddresses(ctx_, src_)).size(), 1u);
  Must(q().DeleteForeignAppAddressesOf(ctx_, {.OrgID = src_, .AppOrgID = dst_}));
  EXPECT_TRUE(Must(q().ListForeignAppAddresses(ctx_, src_)).empty());
}

TEST_F(SharesTest, ReleasedAddressesComeBackForQuarantine) {
  // A third organisation's device shows that releasing the claims of dst_ leaves others in place.
  const auto third = Org("third");
  const auto d1 = AnyDevice(dst_, "d1");
  const auto d2 = AnyDevice(dst_, "d2");
  const auto d3 = AnyDevice(third, "d3");
  int n = 0;
  for (const auto& [dev, org] : std::vector<std::pair<std::string, std::string>>{{d1, dst_}, {d2, dst_}, {d3, third}}) {
    ++n;
    Must(q().CreateForeignAddress(ctx_, {.OrgID = src_, .DeviceID = dev, .DeviceOrgID = org,
                                         .IPv4 = "100.64.9." + std::to_string(n),
                                         .IPv6 = "fd7a::9:" + std::to_string(n), .CreatedAt = 1}));
  }
  // The delete returns the rows it removed. Their addresses have to be taken from this result, as
  // the claims can no longer be listed afterwards.
  auto released = Must(q().DeleteForeignAddressesOf(ctx_, {.OrgID = src_, .DeviceOrgID = dst_}));
  // SQLite promises no order for rows returned by a delete, so they are sorted before being
  // checked by index.
  std::sort(released.begin(), released.end(), [](auto& x, auto& y) { return x.IPv4 < y.IPv4; });
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].IPv4, "100.64.9.1");
  EXPECT_EQ(released[1].IPv6, "fd7a::9:2");
  // Releasing again finds nothing and gives an empty list, not an error.
  EXPECT_TRUE(Must(q().DeleteForeignAddressesOf(ctx_, {.OrgID = src_, .DeviceOrgID = dst_})).empty());

  for (const auto& r : released) {
    for (const auto& addr : {r.IPv4, r.IPv6}) {
      Must(q().QuarantineAddr(ctx_, {.OrgID = src_, .Addr = addr, .Until = 100}));
    }
  }
  // Two released devices with an IPv4 and an IPv6 each make four entries, and at 99 they are still
  // held, as they run until 100.
  EXPECT_EQ(Must(q().ListQuarantine(ctx_, {.OrgID = src_, .Now = 99})).size(), 4u);

  const auto rest = Must(q().DeleteAllForeignAddresses(ctx_, src_));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].IPv4, "100.64.9.3");
  EXPECT_TRUE(Must(q().ListForeignAddresses(ctx_, src_)).empty());
}

}  // namespace
}  // namespace kestramar::sqlcgen
