#include "internal/core/auth_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/expiry.h"
#include "internal/core/registration.h"
#include "internal/core/testing.h"
#include "internal/secrets/tokens.h"
#include "platform/base/rfc3339.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;

class AuthKeysTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    manager_ = MakeUser(org_);
    lab_ = MakeNetwork(org_, "lab", {{"user", manager_}});
    prod_ = MakeNetwork(org_, "prod");
    events_.Clear();
  }
  base::TimePoint Now() const { return base::FromUnixMillis(now_ms_.load()); }
  AuthKeyInput Input(const std::string& network) const {
    AuthKeyInput in;
    in.Description = "  rack 4 ";
    in.ExpiresAt = Now() + 24h;
    in.NetworkID = network;
    return in;
  }
  IssuedAuthKey Create(AuthKeyInput in, const authn::Principal& p) { return Must(svc_->CreateAuthKey(ctx_, p, in)); }
  // A register call of `machine` presenting `token`.
  base::Result<controlproto::RegisterResponse> RegisterWith(int machine, const std::string& token) {
    auto in = RegisterInputOf(machine, machine, "server-" + std::to_string(machine));
    in.Req.authKey = token;
    return svc_->Register(ctx_, in);
  }
  std::int64_t UseCount(const std::string& id) { return Count("SELECT use_count FROM auth_keys WHERE id = ?1", {id}); }

  std::string org_, manager_, lab_, prod_;
};

TEST_F(AuthKeysTest, CreationChecksItsInputBeforeStoringAnything) {
  const auto owner = Owner(org_);
  const struct {
    const char* name;
    std::function<void(AuthKeyInput&)> change;
    authn::Principal who;
    Error want;  // Status 0: created
  } cases[] = {
      {"expiry now", [&](AuthKeyInput& in) { in.ExpiresAt = Now(); }, owner,
       {400, "invalid_expiry", "expiry must be in the future", "expiresAt"}},
      {"expiry 366 days ahead", [&](AuthKeyInput& in) { in.ExpiresAt = Now() + kMaxExpiryAhead; }, owner, {}},
      {"a nanosecond more", [&](AuthKeyInput& in) { in.ExpiresAt = Now() + kMaxExpiryAhead + 1ns; }, owner,
       {400, "invalid_expiry", "expiry must be within one year", "expiresAt"}},
      {"a misspelt flag", [](AuthKeyInput& in) { in.Flags = {"exit", "entyr", "bogus"}; }, owner,
       {400, "invalid_flag", "unknown flag \"entyr\"", "flags"}},
      {"no network", [](AuthKeyInput& in) { in.NetworkID.clear(); }, owner,
       {400, "network_required", "choose the network the devices join", "networkId"}},
      {"unknown network", [](AuthKeyInput& in) { in.NetworkID = "net-missing"; }, owner,
       {400, "invalid_network", "unknown network", "networkId"}},
      {"network the manager does not manage", [&](AuthKeyInput& in) { in.NetworkID = prod_; },
       ManagerUser(org_, manager_),
       {403, "not_network_owner", "only the network's managers and org owners manage it", ""}},
      {"network the manager manages", [](AuthKeyInput&) {}, ManagerUser(org_, manager_), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthKeyInput in = Input(lab_);
    c.change(in);
    const auto before = Count("SELECT count(*) FROM auth_keys");
    auto r = svc_->CreateAuthKey(ctx_, c.who, in);
    if (c.want.Status == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Count("SELECT count(*) FROM auth_keys"), before + 1);
    } else {
      EXPECT_EQ(ErrorOf(r), c.want);
      EXPECT_EQ(Count("SELECT count(*) FROM auth_keys"), before);
    }
  }
}

TEST_F(AuthKeysTest, CreationStoresAVerifierAndShowsTheTokenOnce) {
  AuthKeyInput in = Input(lab_);
  in.Reusable = true;
  in.Flags = {"exit", "entry"};
  auto support = Support(org_);
  support.Role = authz::Role("owner");  // support acting in an owner's stead
  const auto issued = Create(in, support);
  const auto token = Must(secrets::ParseToken(issued.Token, "ak"));
  ASSERT_TRUE(issued.Key) << issued.Key.error().message();
  const AuthKeyView& key = *issued.Key;
  EXPECT_EQ(key.ID, token.id);
  EXPECT_EQ(key.Description, "rack 4");
  EXPECT_EQ(key.NetworkName, "lab");
  EXPECT_EQ(key.RequestedFlags, R"(["exit","entry"])");
  EXPECT_EQ(key.CreatedByType, "superadmin") << "support acts as its superadmin";
  EXPECT_EQ(key.CreatedByID, "superadmin-1");
  EXPECT_TRUE(secrets::VerifySecret(token.secret, key.TokenHash.value_or("")));
  EXPECT_EQ(key.TokenHash->find(token.secret), std::string::npos);
  EXPECT_THAT(AuditRecords(org_).back(),
              testing::AuditIs({.action = "auth_key.create", .target_type = "auth_key", .target_id = key.ID,
                                .details = R"({"ephemeral":false,"expires_at":")" +
                                           base::FormatRfc3339(in.ExpiresAt) +
                                           R"(","flags":["exit","entry"],"network_id":")" + lab_ +
                                           R"(","reusable":true,"support_access_id":"support-1"})"}));
  EXPECT_TRUE(events_.Events().empty()) << "keys enter no map";
}

TEST_F(AuthKeysTest, ManagersSeeOnlyTheKeysOfTheirNetworks) {
  const auto lab_key = Create(Input(lab_), Owner(org_)).Key->ID;
  now_ms_ += 1;
  const auto prod_key = Create(Input(prod_), Owner(org_)).Key->ID;
  auto ids = [](const std::vector<AuthKeyView>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.ID);
    return out;
  };
  EXPECT_EQ(ids(Must(svc_->ListAuthKeys(ctx_, Auditor(org_)))), (std::vector<std::string>{prod_key, lab_key}))
      << "newest first";
  const auto manager = ManagerUser(org_, manager_);
  EXPECT_EQ(ids(Must(svc_->ListAuthKeys(ctx_, manager))), std::vector<std::string>{lab_key});
  EXPECT_TRUE(svc_->GetAuthKey(ctx_, manager, lab_key));
  const Error hidden{404, "not_found", "auth key not found", ""};
  EXPECT_EQ(ErrorOf(svc_->GetAuthKey(ctx_, manager, prod_key)), hidden);
  EXPECT_EQ(ErrorOf(svc_->RevokeAuthKey(ctx_, manager, prod_key)), hidden);
  EXPECT_EQ(ErrorOf(svc_->GetAuthKey(ctx_, Owner(org_), "missing")), hidden);
  EXPECT_EQ(ErrorOf(svc_->RevokeAuthKey(ctx_, Auditor(org_), lab_key)).Code, "not_network_owner");
  EXPECT_EQ(Count("SELECT count(*) FROM auth_keys WHERE revoked_at IS NOT NULL"), 0);
}

TEST_F(AuthKeysTest, RevokingTwiceKeepsTheFirstTimeAndAuditsBoth) {
  const auto key = Create(Input(lab_), Owner(org_)).Key->ID;
  const std::int64_t first = now_ms_;
  Must(svc_->RevokeAuthKey(ctx_, ManagerUser(org_, manager_), key));
  now_ms_ += 5000;
  Must(svc_->RevokeAuthKey(ctx_, Owner(org_), key));
  EXPECT_EQ(Must(svc_->GetAuthKey(ctx_, Owner(org_), key)).RevokedAt, first);
  EXPECT_EQ(AuditRows(org_, "auth_key.revoke").size(), 2u);
}

TEST_F(AuthKeysTest, SingleUseKeyRegistersOneServer) {
  AuthKeyInput in = Input(lab_);
  in.Flags = {"exit"};
  const auto issued = Create(in, Owner(org_));
  const auto r = Must(RegisterWith(1, " " + issued.Token + " "));
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.state, "registered");
  EXPECT_EQ(r.device->kind, "stationary_network");
  EXPECT_TRUE(r.device->approved);
  const auto device = Must(store().Org(org_).GetDevice(ctx_, r.device->id));
  EXPECT_EQ(device.NetworkID, lab_);
  EXPECT_EQ(device.AuthKeyID, issued.Key->ID);
  EXPECT_EQ(device.ApprovedBy, "auth_key");
  EXPECT_EQ(Count("SELECT count(*) FROM device_flags WHERE device_id = ?1 AND flag = 'exit'", {device.ID}), 1);
  EXPECT_THAT(AuditRecords(org_).back(),
              testing::AuditIs({.action = "device.register",
                                .actor = audit::Actor{"system", issued.Key->ID, "auth key", "192.0.2.50", ""}}));

  EXPECT_EQ(ProtoErrorOf(RegisterWith(2, issued.Token)),
            (controlproto::Error{"invalid_auth_key", "the auth key is invalid, expired, revoked or already used"}));
  EXPECT_EQ(UseCount(issued.Key->ID), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);
}

TEST_F(AuthKeysTest, UnusableKeysCreateNothing) {
  const auto expired = Create(Input(lab_), Owner(org_));
  const auto revoked = Create(Input(lab_), Owner(org_));
  Must(svc_->RevokeAuthKey(ctx_, Owner(org_), revoked.Key->ID));
  Exec("UPDATE auth_keys SET expires_at = ?1 WHERE id = ?2", {now_ms_.load(), expired.Key->ID});
  const auto valid = Create(Input(lab_), Owner(org_));
  std::string wrong_secret = valid.Token;
  wrong_secret.back() = wrong_secret.back() == 'a' ? 'b' : 'a';
  std::string wrong_kind = valid.Token;
  wrong_kind.replace(4, 2, "sa");
  for (const std::string& token : {expired.Token, revoked.Token, wrong_secret, wrong_kind, std::string("kmr_ak_x")}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(ProtoErrorOf(RegisterWith(1, token)).code, "invalid_auth_key");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 0);
  EXPECT_EQ(Count("SELECT sum(use_count) FROM auth_keys"), 0);
  // A key of a suspended organisation.
  Exec("UPDATE orgs SET status = 'suspended' WHERE id = ?1", {org_});
  EXPECT_EQ(ProtoErrorOf(RegisterWith(1, valid.Token)).code, "invalid_auth_key");
  EXPECT_EQ(UseCount(valid.Key->ID), 0);
}

TEST_F(AuthKeysTest, ReusableKeyCountsEveryRegistration) {
  AuthKeyInput in = Input(lab_);
  in.Reusable = true;
  const auto issued = Create(in, Owner(org_));
  const auto first = Must(RegisterWith(1, issued.Token)).device->id;
  now_ms_ += 1000;
  const auto second = Must(RegisterWith(2, issued.Token)).device->id;
  EXPECT_NE(first, second);
  EXPECT_EQ(UseCount(issued.Key->ID), 2);
  EXPECT_EQ(Count("SELECT last_used_at FROM auth_keys"), now_ms_.load());

  // Machine 1 again, with a new node key: re-authorised in place.
  now_ms_ += 1000;
  auto again = RegisterInputOf(1, 7, "server-1");
  again.Req.authKey = issued.Token;
  EXPECT_EQ(Must(svc_->Register(ctx_, again)).device->id, first);
  EXPECT_EQ(UseCount(issued.Key->ID), 3);
  EXPECT_EQ(Count("SELECT last_used_at FROM auth_keys"), now_ms_.load());
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 2);
  EXPECT_EQ(AuditRows(org_, "device.reauth").size(), 1u);
}

}  // namespace
}  // namespace kestramar::core
