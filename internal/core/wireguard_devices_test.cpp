// WireGuard device creation, the view and the later operations, against a
// real database on the store's manual clock.

#include "internal/core/wireguard_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::DeviceSpec;
using testing::Must;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns a result into one string, so that a refusal and a success compare with the same EXPECT_EQ.
// A core Error gives its code; any other failure gives its message, so an unexpected database
// error shows up as text in the test output.
template <typename T>
std::string CodeOf(const base::Result<T>& r) {
  if (r) return "ok";
  const Error* e = AsError(r.error());
  return e ? e->Code : r.error().message();
}
// A Status takes this overload, since a non-template function wins over the template on an equal
// match.
std::string CodeOf(const base::Status& s) {
  if (s) return "ok";
  const Error* e = AsError(s.error());
  return e ? e->Code : s.error().message();
}

// Each test starts with one organisation, one user who owns the devices and one built-in gateway
// that hosts them. The tests act through svc_ and use direct SQL for states such as a changed
// address range, a suspended user or a switched-off role.
class WireGuardDevicesTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    owner_ = MakeUser(org_);
    // Creations that name no gateway land on this one, which ServerMadeKeyOfAnIPhone asserts.
    builtin_ = SharedGateway("builtin", true);
  }
  // An instance gateway with the WireGuard role and a public IPv4 address.
  std::string SharedGateway(const std::string& name, bool builtin, std::int64_t max = 200) {
    // The row is made first and given its WireGuard columns by the UPDATE below, keyed by the new
    // ID. Every gateway made here gets the same public address, the one a FRITZ!Box endpoint
    // shows.
    const std::string id = MakeInstanceGateway({.name = name});
    Exec("UPDATE shared_gateways SET builtin = ?1, wireguard_enabled = 1, public_addresses = ?2, "
         "wireguard_max_devices = ?3 WHERE id = ?4",
         {builtin ? 1 : 0, R"(["198.51.100.7"])", max, id});
    return id;
  }
  // The user who owns the devices. Owner(org_) is a different principal, and rotation refuses it
  // with "not_device_owner".
  authn::Principal Me() { return User(org_, owner_); }
  // Creates as the owning user and requires success. Tests of a refusal call the service directly
  // and pass the result to CodeOf.
  std::pair<WireGuardDevice, WireGuardConfig> Create(WireGuardDeviceInput in) {
    return Must(svc_->CreateWireGuardDevice(ctx_, Me(), in));
  }
  // Reads the stored row, for checks on columns such as IssuedHash, EnrollTokenHash and
  // PickupExpiresAt.
  sqlcgen::WireguardDevice Record(const std::string& id) {
    return Must(store().Org(org_).GetWireGuardDevice(ctx_, id));
  }
  // Moves the store's clock, on which pickups expire. The rate limit test moves limit_clock_
  // instead.
  void Advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }
  // Takes what follows the last slash, so ".../profile/kmr_wgp_abc" gives "kmr_wgp_abc". Without a
  // slash rfind returns npos, npos + 1 wraps to 0 and the whole string comes back.
  static std::string TokenOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

  std::string org_, owner_, builtin_;
};

// The early cases carry later faults as well, so the code that comes back proves which check runs
// first: the principal, then the platform, the endpoint family and the client key. The LAN and
// gateway cases have a single fault each and pin only the code, not the place in the order.
TEST_F(WireGuardDevicesTest, CreationRefusesInOrder) {
  // A well-formed key, so that the last refusal can only come from the organisation's setting.
  const std::string key = wgKeyPair().second;
  const struct {
    authn::Principal p;
    WireGuardDeviceInput in;
    std::string want;
  } cases[] = {
      {ServiceAccount(org_), {.Platform = "nope", .EndpointFamily = "x"}, "user_required"},
      {Superadmin(), {.Platform = "nope"}, "user_required"},
      {Me(), {.Platform = "nope", .EndpointFamily = "x", .ClientPublicKey = "bad"}, "invalid_platform"},
      {Me(), {.Platform = "iphone", .EndpointFamily = "x", .ClientPublicKey = "bad"}, "invalid_endpoint_family"},
      {Me(), {.Platform = "iphone", .ClientPublicKey = "bad"}, "invalid_client_key"},
      {Me(), {.Platform = "router", .LAN = "100.64.0.0/24"}, "invalid_lan"},
      {Me(), {.Platform = "iphone", .GatewayID = "nothing"}, "invalid_wireguard_gateway"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(svc_->CreateWireGuardDevice(ctx_, c.p, c.in)), c.want) << c.in.Platform;
  }
  // Turned off after the table has run, so the cases above meet an organisation that allows
  // WireGuard devices.
  Exec("UPDATE org_settings SET wireguard_devices = 0 WHERE org_id = ?1", {org_});
  EXPECT_EQ(CodeOf(svc_->CreateWireGuardDevice(ctx_, Me(), {.Platform = "iphone", .ClientPublicKey = key})),
            "wireguard_disabled");
  // A created device has a row in both tables, so both must be empty to show that no refusal left
  // half a device behind.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE org_id = ?1", {org_}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM wireguard_devices"), 0);
}

TEST_F(WireGuardDevicesTest, EveryPlatformOnBothKindsOfHost) {
  const std::string gw = MakeDevice(org_, DeviceSpec::Person().With({"wireguard"}).Named("home-gw"),
                                    {.flag_configs = {{"wireguard", R"({"endpoint":"192.0.2.9","port":51821})"}}});
  for (const std::string& host : {builtin_, gw}) {
    for (const auto& [platform, made] : MakeWireGuardDevicesOfEveryPlatform(org_, owner_, host)) {
      const auto& [view, conf] = made;
      // These two platforms connect a whole network, which gives the view kind "network" and the
      // device kind "stationary_user". The others are single devices, "phone" and "otg_user".
      const bool network = platform == "fritzbox" || platform == "router";
      // Only these two platforms get a profile link; for the rest ProfileURL must be empty.
      const bool profile = platform == "iphone" || platform == "ipad";
      EXPECT_EQ(view.Kind, network ? "network" : "phone") << platform;
      EXPECT_EQ(view.Device.Kind, network ? "stationary_user" : "otg_user") << platform;
      EXPECT_EQ(view.Gateway.ID, host) << platform;
      // Instance separates a shared gateway from a device of the organisation that acts as
      // gateway.
      EXPECT_EQ(view.Gateway.Instance, host == builtin_) << platform;
      EXPECT_EQ(conf.ProfileURL.empty(), !profile) << platform;
      // A device just created must match the config it was issued, whatever the platform and host.
      EXPECT_FALSE(view.OutOfDate) << platform;
      // A FRITZ!Box takes an IPv4 address, the others the host name.
      const std::string shared = platform == "fritzbox" ? "198.51.100.7:51820" : "builtin.example.test:51820";
      EXPECT_EQ(view.Endpoint, host == builtin_ ? shared : "192.0.2.9:51821") << platform;
    }
  }
}

// Without a client key in the input the server makes the pair, so the config holds a private key
// that can be picked up for 900 seconds. The test follows that window up to its last second and
// its exact end.
TEST_F(WireGuardDevicesTest, ServerMadeKeyOfAnIPhone) {
  // Read before Create. The manual clock stands still between the two, so the expiry can be
  // compared exactly with t0 plus 900 seconds.
  const base::TimePoint t0 = store().Now();
  auto [view, conf] = Create({.Platform = "iphone"});
  EXPECT_EQ(view.Device.Name, "iphone");
  EXPECT_THAT(conf.Conf, HasSubstr("PrivateKey = "));
  EXPECT_EQ(conf.Filename, "iphone.conf");
  EXPECT_THAT(conf.ProfileURL, ::testing::StartsWith(std::string(kBootstrapURL) + "/api/v1/wireguard/profile/kmr_wgp_"));
  EXPECT_EQ(conf.ExpiresAt, t0 + std::chrono::seconds(900));
  EXPECT_EQ(view.PickupUntil, conf.ExpiresAt);
  EXPECT_TRUE(view.Enrolling);
  EXPECT_FALSE(view.OutOfDate);
  EXPECT_FALSE(view.OwnKey);
  EXPECT_EQ(view.Gateway, (WireGuardGatewayRef{builtin_, "builtin", true, true}));
  EXPECT_EQ(view.Endpoint, "builtin.example.test:51820");
  EXPECT_NE(Record(view.Device.ID).IssuedHash, "-");

  // 899 of the 900 seconds have passed, so the pickup must still be open.
  Advance(std::chrono::seconds(899));
  EXPECT_TRUE(Must(svc_->GetWireGuardDevice(ctx_, Me(), view.Device.ID)).PickupUntil);
  // Now exactly 900 seconds have passed. The end is exclusive: at the expiry itself the view shows
  // no pickup and read-back is refused.
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Must(svc_->GetWireGuardDevice(ctx_, Me(), view.Device.ID)).PickupUntil);
  EXPECT_EQ(CodeOf(svc_->WireGuardConfig(ctx_, Me(), view.Device.ID)), "config_gone") << "the exact expiry ms";
  // Runs at that same instant, so the clearing must take an expiry equal to now. With a strict
  // comparison the record would keep its expiry after this run.
  Must(svc_->clearExpiredWireGuardPickups(ctx_));
  EXPECT_FALSE(Record(view.Device.ID).PickupExpiresAt) << "housekeeping clears an expiry equal to its time";
}

// With a key of the user's own the server has no private key to hand out. The config therefore
// lacks one, and there is no profile link, no expiry and no pickup. The second half shows that a
// key may be used once per gateway, not once overall.
TEST_F(WireGuardDevicesTest, OwnKeyAndKeyClashes) {
  const std::string key = wgKeyPair().second;
  // The spaces around the key must be trimmed, as the view is expected to return the bare key.
  auto [view, conf] = Create({.Platform = "iphone", .ClientPublicKey = " " + key + " "});
  EXPECT_THAT(conf.Conf, Not(HasSubstr("PrivateKey")));
  EXPECT_EQ(conf.ProfileURL, "");
  // A default TimePoint stands for no expiry.
  EXPECT_EQ(conf.ExpiresAt, base::TimePoint{});
  EXPECT_TRUE(view.OwnKey);
  EXPECT_EQ(view.ClientPublicKey, key);
  EXPECT_FALSE(view.PickupUntil);

  // Read back any number of times, with no audit record.
  const auto before = AuditActions(org_).size();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Must(svc_->WireGuardConfig(ctx_, Me(), view.Device.ID)).Conf, Not(HasSubstr("PrivateKey")));
  }
  EXPECT_EQ(AuditActions(org_).size(), before);

  // Baselines for the refused creation below. It must leave no device row, no event and no audit
  // record; "before" still serves for the audit, since the read-backs added nothing.
  const auto devices = Count("SELECT count(*) FROM devices");
  const auto events = events_.Events().size();
  // The platform differs from that of the first device, so the clash depends on the key and the
  // host alone.
  EXPECT_EQ(CodeOf(svc_->CreateWireGuardDevice(ctx_, Me(), {.Platform = "other", .ClientPublicKey = key})),
            "client_key_in_use");
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), devices);
  EXPECT_EQ(events_.Events().size(), events);
  EXPECT_EQ(AuditActions(org_).size(), before);

  // The same key on a second gateway is accepted, because a key only has to be unique among the
  // devices of one gateway.
  const std::string other = SharedGateway("other", false);
  EXPECT_EQ(CodeOf(svc_->CreateWireGuardDevice(ctx_, Me(),
                                               {.Platform = "other", .GatewayID = other, .ClientPublicKey = key})),
            "ok");
}

TEST_F(WireGuardDevicesTest, NamesApprovalAndAudit) {
  // Without a name the platform supplies it, with the underscore turned into a hyphen. The second
  // device finds "android-tv" taken and gets the suffix "-2".
  EXPECT_EQ(Create({.Platform = "android_tv"}).first.Device.Name, "android-tv");
  EXPECT_EQ(Create({.Platform = "android_tv"}).first.Device.Name, "android-tv-2");

  // Set after the first two creations, so that only the router below starts unapproved.
  Exec("UPDATE org_settings SET device_approval = 1 WHERE org_id = ?1", {org_});
  // Creation turns "Home Box" into "home-box". An update is stricter: RotationRenewalAndChanges
  // shows that it trims a name but refuses "Bad Name".
  auto [view, conf] = Create({.Name = "Home Box", .Platform = "router", .LAN = "192.168.10.0/24",
                              .AllowedSources = {"192.168.10.5"}});
  EXPECT_EQ(view.Device.Name, "home-box");
  EXPECT_FALSE(view.Device.Approved);
  EXPECT_EQ(view.Kind, "network");
  const auto records = AuditRecords(org_);
  ASSERT_FALSE(records.empty());
  // The addresses are read from the view because the organisation's allocation picks them.
  // "own_key" is false as no key was passed, and "approved" is false through the setting above.
  EXPECT_THAT(records.back(),
              AuditIs({.action = "wireguard.create",
                       .actor = Me().Actor(),
                       .target_type = "device",
                       .target_id = view.Device.ID,
                       .details = R"({"name":"home-box","platform":"router","kind":"network","gateway_id":")" +
                                  builtin_ + R"(","own_key":false,"approved":false,"ipv4":")" + view.Device.IPv4 +
                                  R"(","ipv6":")" + view.Device.IPv6 +
                                  R"(","lan":"192.168.10.0/24","allowed_sources":["192.168.10.5"]})"}));
}

TEST_F(WireGuardDevicesTest, ViewAccessAndOutOfDate) {
  const std::string id = Create({.Platform = "other"}).first.Device.ID;
  // A device without a WireGuard record, to show that such an ID is not found either.
  const std::string plain = Device(org_);
  const std::string stranger = MakeUser(org_);
  // Another user of the same organisation gets the same code as for a missing ID, so the answer
  // does not tell that the device exists.
  EXPECT_EQ(CodeOf(svc_->GetWireGuardDevice(ctx_, User(org_, stranger), id)), "not_found");
  EXPECT_EQ(CodeOf(svc_->GetWireGuardDevice(ctx_, Me(), "missing")), "not_found");
  auto none = svc_->GetWireGuardDevice(ctx_, Owner(org_), plain);
  ASSERT_FALSE(none);
  // The message is compared too, as the code alone would not show that it was the WireGuard record
  // that was missing.
  EXPECT_EQ(AsError(none.error())->Message, "WireGuard device not found");

  // OutOfDate follows the present state of the gateway: a changed host name sets it, and putting
  // the old name back clears it with no new config issued.
  Exec("UPDATE shared_gateways SET hostname = 'moved.example.test' WHERE id = ?1", {builtin_});
  EXPECT_TRUE(Must(svc_->GetWireGuardDevice(ctx_, Me(), id)).OutOfDate);
  Exec("UPDATE shared_gateways SET hostname = 'builtin.example.test' WHERE id = ?1", {builtin_});
  EXPECT_FALSE(Must(svc_->GetWireGuardDevice(ctx_, Me(), id)).OutOfDate);
  // A DNS zone of the organisation also feeds the config, so adding one makes the issued config
  // stale.
  Exec("INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES ('z-wg', ?1, 'corp.test', 9)", {org_});
  EXPECT_TRUE(Must(svc_->GetWireGuardDevice(ctx_, Me(), id)).OutOfDate);

  // Switching the role off does not detach the device. The view still names the gateway and only
  // reports that it is not hosting.
  Exec("UPDATE shared_gateways SET wireguard_enabled = 0 WHERE id = ?1", {builtin_});
  const WireGuardDevice v = Must(svc_->GetWireGuardDevice(ctx_, Me(), id));
  EXPECT_FALSE(v.Gateway.Hosting);
  EXPECT_EQ(v.Gateway.ID, builtin_);
}

// Read-back and profile link share a single pickup, so whichever comes first closes both. The last
// part shows refusals that must not use it up.
TEST_F(WireGuardDevicesTest, PickupIsTakenOnceByReadBackOrProfile) {
  // Read-back first: the profile link is then gone.
  auto [a, ca] = Create({.Platform = "iphone"});
  EXPECT_THAT(Must(svc_->WireGuardConfig(ctx_, Me(), a.Device.ID)).Conf, HasSubstr("PrivateKey = "));
  EXPECT_EQ(CodeOf(svc_->WireGuardConfig(ctx_, Me(), a.Device.ID)), "config_gone");
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, TokenOf(ca.ProfileURL))), "config_gone");

  // Profile first: read-back is then gone.
  auto [b, cb] = Create({.Platform = "ipad"});
  // The link takes no principal; the token in it is all the caller presents.
  const auto profile = Must(svc_->WireGuardProfile(ctx_, TokenOf(cb.ProfileURL)));
  EXPECT_EQ(profile.second, "ipad.mobileconfig");
  EXPECT_THAT(profile.first, HasSubstr("PrivateKey = "));
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, TokenOf(cb.ProfileURL))), "config_gone");
  EXPECT_EQ(CodeOf(svc_->WireGuardConfig(ctx_, Me(), b.Device.ID)), "config_gone");
  // No user is signed in on the link, so the actor is "system" with the device's ID. As this is
  // still the last record, the two refusals just above wrote none.
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "wireguard.profile_download",
                       .actor = audit::Actor{"system", b.Device.ID, "profile link", "", ""},
                       .details = R"({"name":"ipad"})"}));

  // Refusals that keep the pickup open.
  auto [c, cc] = Create({.Platform = "iphone"});
  // Each cause is undone before the next one is set, so every refusal has exactly one reason. The
  // changed platform stays, as nothing later needs this device to succeed.
  Exec("UPDATE devices SET blocked = 1 WHERE id = ?1", {c.Device.ID});
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, TokenOf(cc.ProfileURL))), "config_gone");
  Exec("UPDATE devices SET blocked = 0 WHERE id = ?1", {c.Device.ID});
  Exec("UPDATE users SET status = 'suspended' WHERE id = ?1", {owner_});
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, TokenOf(cc.ProfileURL))), "config_gone");
  Exec("UPDATE users SET status = 'active' WHERE id = ?1", {owner_});
  // This platform has no profile, so the link is refused although its token is right.
  Exec("UPDATE wireguard_devices SET platform = 'android_tv' WHERE device_id = ?1", {c.Device.ID});
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, TokenOf(cc.ProfileURL))), "config_gone");
  // The expiry is still stored after three refusals, which shows that the conditions are checked
  // before the pickup is taken.
  EXPECT_TRUE(Record(c.Device.ID).PickupExpiresAt);
  EXPECT_EQ(CodeOf(svc_->WireGuardProfile(ctx_, "kmr_wgp_garbage")), "config_gone");
}

TEST_F(WireGuardDevicesTest, ProfileRateLimitPerAddress) {
  // The ports run from 0 to 29 on one host, so all 30 requests must fall under one count. ASSERT
  // stops the loop at the first early refusal.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(CodeOf(svc_->LimitWireGuardProfile("192.0.2.1:" + std::to_string(i))), "ok");
  EXPECT_EQ(CodeOf(svc_->LimitWireGuardProfile("192.0.2.1:9")), "rate_limited");
  EXPECT_EQ(CodeOf(svc_->LimitWireGuardProfile("192.0.2.1")), "rate_limited") << "the host part is the key";
  // An IPv6 address in brackets is split from its port and has a count of its own.
  EXPECT_EQ(CodeOf(svc_->LimitWireGuardProfile("[2001:db8::1]:443")), "ok");
  // Exactly 60 seconds later the 30 counted requests must no longer weigh on the limit.
  limit_clock_->Advance(std::chrono::seconds(60));
  EXPECT_EQ(CodeOf(svc_->LimitWireGuardProfile("192.0.2.1:1")), "ok") << "refused requests did not count";
}

// Entry 0 of the headers is the content type and entry 1 the disposition. The file name is quoted
// only where it needs to be, here because of the space.
TEST_F(WireGuardDevicesTest, ProfileHeaders) {
  EXPECT_EQ(WireGuardProfileHeaders("ipad.mobileconfig")[1].second, "attachment; filename=ipad.mobileconfig");
  EXPECT_EQ(WireGuardProfileHeaders("my phone.mobileconfig")[1].second,
            "attachment; filename=\"my phone.mobileconfig\"");
  EXPECT_EQ(WireGuardProfileHeaders("x")[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/x-apple-aspen-config"}));
}

TEST_F(WireGuardDevicesTest, RotationRenewalAndChanges) {
  // The LAN matters only for the last check of this test, where the organisation's range is
  // changed to cover it.
  auto [v, conf] = Create({.Platform = "router", .LAN = "192.168.20.0/24"});
  const auto first = Record(v.Device.ID);

  // A rotation replaces the client key and the issued hash.
  const WireGuardConfig rotated = Must(svc_->RotateWireGuardConfig(ctx_, Me(), v.Device.ID, ""));
  const auto second = Record(v.Device.ID);
  EXPECT_NE(second.ClientPublicKey, first.ClientPublicKey);
  EXPECT_NE(rotated.Conf, conf.Conf);
  // Only the device's own user may rotate; any other principal, here Owner(org_), is refused.
  EXPECT_EQ(CodeOf(svc_->RotateWireGuardConfig(ctx_, Owner(org_), v.Device.ID, "")), "not_device_owner");

  // A renewal sets a new enrolment token and keeps key and hash.
  Exec("UPDATE wireguard_devices SET enroll_token_hash = NULL WHERE device_id = ?1", {v.Device.ID});
  const WireGuardDevice renewed = Must(svc_->RenewWireGuardDevice(ctx_, Me(), v.Device.ID));
  EXPECT_TRUE(renewed.Enrolling);
  EXPECT_EQ(Record(v.Device.ID).ClientPublicKey, second.ClientPublicKey);
  EXPECT_EQ(Record(v.Device.ID).IssuedHash, second.IssuedHash);

  // Changes: an unchanged name writes no "new_name"; an empty family is "auto".
  Must(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.Name = " router ", .EndpointFamily = ""}));
  EXPECT_THAT(AuditRecords(org_).back().details, Not(HasSubstr("new_name")));
  EXPECT_EQ(Record(v.Device.ID).EndpointFamily, "auto");
  EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.Name = "Bad Name"})),
            "invalid_device_name");

  // Same id: no move; the enrolment token stays.
  const auto enroll = Record(v.Device.ID).EnrollTokenHash;
  Must(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.GatewayID = builtin_}));
  EXPECT_EQ(Record(v.Device.ID).EnrollTokenHash, enroll);
  // A move to another host: new token.
  const std::string other = SharedGateway("other", false);
  Must(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.GatewayID = other}));
  EXPECT_EQ(Record(v.Device.ID).SharedGatewayID, other);
  EXPECT_NE(Record(v.Device.ID).EnrollTokenHash, enroll);

  // The stored LAN is checked again against the current ranges.
  Exec("UPDATE org_settings SET ipv4_range = '192.168.0.0/16' WHERE org_id = ?1", {org_});
  EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {})), "lan_overlaps_org");
}

// An unset gateway ID leaves the host alone, while an empty one asks for the default host to be
// chosen again. That choice counts the device itself: one device against a limit of 1 is full.
// Naming the current gateway is no move and passes.
TEST_F(WireGuardDevicesTest, EmptyGatewayIdMovesToTheDefaultHostAndCountsItself) {
  Exec("UPDATE shared_gateways SET wireguard_max_devices = 1 WHERE id = ?1", {builtin_});
  auto [v, conf] = Create({.Platform = "other"});
  EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.GatewayID = ""})),
            "wireguard_gateway_full");
  EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.GatewayID = builtin_})), "ok");
}

// The update asks for a rename and a move together. When the move fails on the key, the rename
// must be undone with it.
TEST_F(WireGuardDevicesTest, MoveOntoAKeyClashKeepsTheOldName) {
  const std::string other = SharedGateway("other", false);
  const std::string key = wgKeyPair().second;
  Create({.Platform = "other", .GatewayID = other, .ClientPublicKey = key});
  // The key is already used on "other", but this device starts on the built-in gateway, where it
  // is free. The clash arises only with the move.
  auto [v, conf] = Create({.Name = "mine", .Platform = "other", .ClientPublicKey = key});
  EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.Name = "renamed", .GatewayID = other})),
            "client_key_in_use");
  EXPECT_EQ(Must(svc_->GetWireGuardDevice(ctx_, Me(), v.Device.ID)).Device.Name, "mine");
}

TEST_F(WireGuardDevicesTest, EveryChangeRechecksTheStoredLAN) {
  auto [v, conf] = Create({.Platform = "router", .LAN = "192.168.20.0/24"});
  // Changed by SQL after the creation, so a LAN that was valid when stored now overlaps the
  // organisation's range.
  Exec("UPDATE org_settings SET ipv4_range = '192.168.0.0/16' WHERE org_id = ?1", {org_});
  const struct {
    const char* what;
    WireGuardDeviceUpdate u;
  } refused[] = {
      {"a rename", {.Name = "renamed"}},
      {"a family", {.EndpointFamily = "ipv4"}},
      {"allowed sources", {.AllowedSources = std::vector<std::string>{"192.168.20.7"}}},
      {"a move", {.GatewayID = SharedGateway("other", false)}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(CodeOf(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, c.u)), "lan_overlaps_org")
        << c.what;
  }
  // Nothing of the refused changes stayed, the rename included.
  const auto record = Record(v.Device.ID);
  EXPECT_EQ(Must(svc_->GetWireGuardDevice(ctx_, Me(), v.Device.ID)).Device.Name, "router");
  EXPECT_EQ(record.SharedGatewayID, builtin_);
  EXPECT_EQ(record.EndpointFamily, "auto");
  EXPECT_EQ(record.AllowedSources, "[]");
  // A change that brings a LAN clear of the new range is taken.
  Must(svc_->UpdateWireGuardDevice(ctx_, Me(), v.Device.ID, {.Name = "renamed", .LAN = "10.9.0.0/24"}));
  EXPECT_EQ(Record(v.Device.ID).LANCIDR, "10.9.0.0/24");
}

TEST_F(WireGuardDevicesTest, RotationAndMoveChangeTheHostedRecord) {
  // Fetches what a gateway would receive and picks out one device, or nothing if the gateway does
  // not serve it. The lambda uses EXPECT and a plain if because ASSERT cannot return from a
  // function with a result.
  const auto hosted = [&](const std::string& gateway, const std::string& device) {
    auto service = Must(svc_->GatewayWireGuard(ctx_, GatewayRow(gateway)));
    EXPECT_TRUE(service.has_value());
    std::optional<controlproto::WireGuardDevice> out;
    if (service) {
      for (const auto& d : service->devices) {
        if (d.id == device) out = d;
      }
    }
    return out;
  };
  const std::string id = Create({.Platform = "other"}).first.Device.ID;
  const auto first = hosted(builtin_, id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->clientKey, Record(id).ClientPublicKey);

  Must(svc_->RotateWireGuardConfig(ctx_, Me(), id, ""));
  const auto rotated = hosted(builtin_, id);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->clientKey, Record(id).ClientPublicKey);
  EXPECT_NE(rotated->clientKey, first->clientKey);
  // A changed key has to change the version as well, as hostedOf computes it from the finished
  // record.
  EXPECT_NE(rotated->version, first->version);
  EXPECT_EQ(rotated->listenerKey, first->listenerKey) << "a rotation keeps the listener";

  const std::string other = SharedGateway("other", false);
  Must(svc_->UpdateWireGuardDevice(ctx_, Me(), id, {.GatewayID = other}));
  EXPECT_FALSE(hosted(builtin_, id)) << "the old host no longer serves the device";
  const auto moved = hosted(other, id);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->enroll, rotated->enroll);
  // Checked besides the inequality, which an empty token would also satisfy.
  EXPECT_FALSE(moved->enroll.empty());
  EXPECT_NE(moved->version, rotated->version);
}

TEST_F(WireGuardDevicesTest, ReadBackWhileWireGuardDevicesAreTurnedOff) {
  // One device with its own key and one with a server-made key, both created before the setting is
  // turned off because creation is refused afterwards.
  auto [mine, mine_conf] = Create({.Platform = "other", .ClientPublicKey = wgKeyPair().second});
  auto [made, made_conf] = Create({.Platform = "iphone"});
  Exec("UPDATE org_settings SET wireguard_devices = 0 WHERE org_id = ?1", {org_});
  // Only a new key is refused; what was issued stays readable as before.
  EXPECT_EQ(CodeOf(svc_->RotateWireGuardConfig(ctx_, Me(), mine.Device.ID, "")), "wireguard_disabled");
  // Read-back must give the very text that the creation returned.
  EXPECT_EQ(Must(svc_->WireGuardConfig(ctx_, Me(), mine.Device.ID)).Conf, mine_conf.Conf);
  EXPECT_THAT(Must(svc_->WireGuardConfig(ctx_, Me(), made.Device.ID)).Conf, HasSubstr("PrivateKey = "));
  // The rule of a single pickup holds here too: the read just above took it.
  EXPECT_EQ(CodeOf(svc_->WireGuardConfig(ctx_, Me(), made.Device.ID)), "config_gone");
}

}  // namespace
}  // namespace kestramar::core
