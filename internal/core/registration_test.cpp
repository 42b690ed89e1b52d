#include "internal/core/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/auth_keys.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::Must;

TEST(UserCodes, LettersComeFromTheBytesModuloTwenty) {
  const unsigned char bytes[8] = {0, 19, 20, 39, 255, 240, 100, 7};
  // 255 % 20 = 15 ("T"), 240 % 20 = 0, 100 % 20 = 0, 7 ("K").
  EXPECT_EQ(userCodeOf(bytes), "BZBZ-TBBK");
  const std::string code = newUserCode();
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4) {
      EXPECT_NE(kUserCodeAlphabet.find(code[i]), std::string_view::npos) << code;
    }
  }
}

TEST(UserCodes, NormalizeAcceptsTypingVariantsOnly) {
  const struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"BCDF-GHJK", "BCDF-GHJK"}, {"bcdf-ghjk", "BCDF-GHJK"}, {"  bcdf ghjk \t", "BCDF-GHJK"},
      {"BCDFGHJK", "BCDF-GHJK"},  {"bc-df gh-jk", "BCDF-GHJK"}, {"BCDF-GHJ", ""},
      {"BCDFGHJKL", ""},          {"", ""},                     {"AEIO-UYAE", "AEIO-UYAE"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeUserCode(c.typed), c.want) << c.typed;
}

class RegistrationTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    other_ = MakeOrg("other").ID;
    alice_ = MakeUser(org_);
    net_ = MakeNetwork(org_, "lab");
    events_.Clear();
  }

  // A pre-auth key of net_ made by the organisation's owner.
  std::string AuthKey(bool reusable = false) {
    AuthKeyInput in;
    in.Reusable = reusable;
    in.ExpiresAt = base::FromUnixMillis(now_ms_.load()) + 24h;
    in.NetworkID = net_;
    return Must(svc_->CreateAuthKey(ctx_, Owner(org_), in)).Token;
  }
  std::string Code(const base::Result<controlproto::RegisterResponse>& r) {
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return "";
    }
    EXPECT_EQ(r->state, "needs_auth");
    return r->userCode;
  }
  std::int64_t Pending() { return Count("SELECT count(*) FROM pending_registrations"); }
  std::int64_t Devices() { return Count("SELECT count(*) FROM devices"); }

  std::string org_, other_, alice_, net_;
};

// Each road of Register, and which check decides first.
TEST_F(RegistrationTest, RegisterTakesTheFirstRoadThatDecides) {
  std::vector<std::string> handoffs;
  EnrolmentHandOffs h;
  h.SharedNode = [&](const base::Context&, const RegisterInput& in) -> base::Result<controlproto::RegisterResponse> {
    handoffs.push_back("shared:" + in.Req.nodeToken);
    return controlproto::RegisterResponse{.state = "registered"};
  };
  h.WireGuard = [&](const base::Context&, const RegisterInput& in) -> base::Result<controlproto::RegisterResponse> {
    handoffs.push_back("wireguard:" + in.Req.enrollToken);
    return controlproto::RegisterResponse{.state = "registered"};
  };
  svc_->SetEnrolmentHandOffs(h);

  // Machine 1 is a device holding node key 1, key expiry off.
  const std::string key = AuthKey(true);
  ASSERT_EQ(Must(svc_->Register(ctx_, [&] {
              auto in = RegisterInputOf(1, 1);
              in.Req.authKey = key;
              return in;
            }())).state,
            "registered");
  const std::string server = db::testing::Rows(db_->Writer(), "SELECT id FROM devices", {}).at(0);

  const struct {
    const char* name;
    int machine, node;
    std::string auth_key, node_token, enroll_token;
    std::optional<std::int64_t> key_expiry_ms;  // of machine 1's device
    const char* want;                           // state, or "error code: message"
    const char* handoff;
  } cases[] = {
      {"zero node key even with a valid key", 2, 0, key, "", "", {}, "invalid_request: node key missing", ""},
      {"node key of another machine before any token", 2, 1, key, "nt", "", {},
       "node_key_in_use: the node key is registered to another machine", ""},
      {"node token before the pre-auth key", 3, 3, key, "nt", "", {}, "registered", "shared:nt"},
      {"enrolment token before the pre-auth key", 4, 4, key, "", "wg", {}, "registered", "wireguard:wg"},
      {"the same machine with its node key, expiry off", 1, 1, "", "", "", {}, "registered", ""},
      {"the same machine, key not yet expired", 1, 1, "", "", "", now_ms_ + 1, "registered", ""},
      {"the same machine, key expired", 1, 1, "", "", "", now_ms_.load(), "needs_auth", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handoffs.clear();
    if (c.key_expiry_ms) Exec("UPDATE devices SET key_expiry = ?1 WHERE id = ?2", {*c.key_expiry_ms, server});
    else Exec("UPDATE devices SET key_expiry = NULL WHERE id = ?1", {server});
    RegisterInput in = RegisterInputOf(c.machine, c.node);
    if (c.node == 0) in.Req.nodeKey = {};
    in.Req.authKey = c.auth_key;
    in.Req.nodeToken = c.node_token;
    in.Req.enrollToken = c.enroll_token;
    const auto uses = Count("SELECT use_count FROM auth_keys");
    auto r = svc_->Register(ctx_, in);
    if (std::string(c.want).find(':') != std::string::npos) {
      EXPECT_EQ(ProtoErrorOf(r).Text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->state, c.want);
      if (std::string(c.handoff).empty() && r->state == "registered") {
        ASSERT_TRUE(r->device);
        EXPECT_EQ(r->device->id, server);
        EXPECT_EQ(r->device->orgSlug, "acme");
      }
    }
    EXPECT_EQ(handoffs, std::vector<std::string>(c.handoff[0] ? 1 : 0, c.handoff));
    EXPECT_EQ(Count("SELECT use_count FROM auth_keys"), uses) << "no road but the pre-auth key's consumes it";
  }
}

// The reconnect path of every agent: three point reads, no write.
TEST_F(RegistrationTest, KnownMachineIsAnsweredFromThreeReads) {
  auto in = RegisterInputOf(1, 1);
  in.Req.authKey = AuthKey();
  const std::string id = Must(svc_->Register(ctx_, in)).device->id;
  in.Req.authKey.clear();
  const auto statements = StatementsOf([&] { EXPECT_EQ(Must(svc_->Register(ctx_, in)).device->id, id); });
  EXPECT_EQ(statements.size(), 3u) << ::testing::PrintToString(statements);
  for (const auto& sql : statements) EXPECT_EQ(sql.rfind("SELECT", 0), 0u) << sql;
}

TEST_F(RegistrationTest, WithoutHandOffsTokensAreInvalid) {
  auto in = RegisterInputOf(1, 1);
  in.Req.nodeToken = "kmr_node_x";
  EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, in)).code, "invalid_node_token");
  in.Req.nodeToken.clear();
  in.Req.enrollToken = "kmr_wge_x";
  EXPECT_EQ(ProtoErrorOf(svc_->Register(ctx_, in)),
            (controlproto::Error{"invalid_auth_key", "the enrollment token is invalid or already used"}));
}

TEST_F(RegistrationTest, DeviceFlowStoresOneRowPerMachine) {
  auto in = RegisterInputOf(1, 1, "laptop");
  in.Req.orgSlug = "  ACME ";
  in.Req.stationary = true;
  const auto first = Must(svc_->Register(ctx_, in));
  EXPECT_EQ(first.verifyUrl, "https://access.example.test/device");
  EXPECT_EQ(first.authUrl, "https://access.example.test/device?code=" + first.userCode);
  EXPECT_EQ(first.expiresAt, base::FromUnixMillis(now_ms_.load()) + 15min);
  now_ms_ += 1000;
  const std::string second = Code(svc_->Register(ctx_, in));
  EXPECT_EQ(Pending(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations WHERE user_code = ?1 AND org_slug = 'acme' AND "
                  "stationary = 1 AND machine_key = ?2",
                  {second, MachineKeyOf(1).String()}),
            1);
  if (first.userCode != second) {
    EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, first.userCode, "192.0.2.1")).Status, 404);
  }
  const auto shown = Must(svc_->GetPendingRegistration(ctx_, second, "192.0.2.1"));
  EXPECT_EQ(shown, (PendingRegistration{.UserCode = second, .Hostname = "laptop", .OS = "linux", .OrgSlug = "acme",
                                        .Stationary = true,
                                        .ExpiresAt = base::FromUnixMillis(now_ms_.load()) + 15min}));
  // Typed variants find the row; seven letters do not.
  std::string lower = second;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(svc_->GetPendingRegistration(ctx_, " " + lower.substr(0, 4) + " " + lower.substr(5) + " ", "192.0.2.1"));
  EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, second.substr(0, 8), "192.0.2.1")),
            (Error{404, "not_found", "registration not found", ""}));

  // A later flow of another machine purges rows past their expiry.
  now_ms_ += 15 * 60'000;
  Code(svc_->Register(ctx_, RegisterInputOf(3, 3)));
  EXPECT_EQ(Pending(), 2) << "a row at its expiry instant stays";
  now_ms_ += 1;
  Code(svc_->Register(ctx_, RegisterInputOf(2, 2)));
  EXPECT_EQ(Pending(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations WHERE user_code = ?1", {second}), 0);
}

TEST_F(RegistrationTest, LookupsAndApprovalsShareOneRateLimitPerAddress) {
  const auto p = User(org_, alice_);  // from 192.0.2.10
  for (int i = 0; i < 30; ++i) {
    if (i % 2 == 0) EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, "BCDF-GHJK", p.IP)).Status, 404);
    else EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, p, "BCDF-GHJK")).Status, 404);
    limit_clock_->Advance(1s);
  }
  const Error limited{429, "rate_limited", "too many attempts, try again later", ""};
  EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, "BCDF-GHJK", p.IP)), limited);
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, p, "BCDF-GHJK")), limited);
  EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, "BCDF-GHJK", "192.0.2.99")).Status, 404) << "another address";
  // The first attempt leaves the window 60 seconds after it was made.
  limit_clock_->Advance(30s);
  EXPECT_EQ(ErrorOf(svc_->GetPendingRegistration(ctx_, "BCDF-GHJK", p.IP)).Status, 404);
}

TEST_F(RegistrationTest, ApprovalIsRefusedWhereTheCodeCannotBeUsed) {
  const std::string bob = MakeUser(other_);
  auto hinted = RegisterInputOf(1, 1);
  hinted.Req.orgSlug = "acme";
  const std::string code = Code(svc_->Register(ctx_, hinted));
  const Error not_found{404, "not_found", "registration not found", ""};

  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, User(other_, bob), code)), not_found) << "hint of another org";
  EXPECT_EQ(ErrorOf(svc_->DenyRegistration(ctx_, User(other_, bob), code)), not_found);
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, ServiceAccount(org_), code)),
            (Error{403, "user_required", "only users can register devices", ""}));
  auto no_user = User(org_, alice_);
  no_user.UserID.clear();
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, no_user, code)).Code, "user_required");

  // At the expiry instant the lookup still accepts the row but the
  // compare-and-set does not: nothing is created.
  now_ms_ += 15 * 60'000;
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, User(org_, alice_), code)), not_found);
  EXPECT_EQ(Devices(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations WHERE status = 'pending'"), 1);
  EXPECT_TRUE(events_.OfKind(events::kOrgDevice).empty());
}

TEST_F(RegistrationTest, ApprovedFlowReachesTheWaitingAgent) {
  testing::ControlDriver control(*svc_, bus_);
  auto in = RegisterInputOf(1, 1, "laptop");
  const std::string code = Code(control.Register(ctx_, in));
  base::Result<controlproto::RegisterResponse> waited = base::Fail(base::Failure("not waited"));
  std::thread agent([&] { waited = control.Wait(ctx_, in.Machine); });
  const auto device = Must(svc_->ApproveRegistration(ctx_, User(org_, alice_), " " + code + " "));
  agent.join();

  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->state, "registered");
  ASSERT_TRUE(waited->device);
  EXPECT_EQ(waited->device->id, device.ID);
  EXPECT_EQ(waited->device->name, "laptop");
  EXPECT_EQ(waited->device->kind, "otg_user");
  EXPECT_TRUE(waited->device->approved);
  EXPECT_EQ(device.OwnerUserID, alice_);
  EXPECT_EQ(device.ApprovedBy, "auto");
  EXPECT_EQ(device.KeyExpiry, now_ms_ + 15'552'000'000);
  EXPECT_EQ(Pending(), 0) << "the status call that answered registered deletes the row";
  EXPECT_EQ(ProtoErrorOf(svc_->RegistrationStatus(ctx_, in.Machine).Reply),
            (controlproto::Error{"registration_expired", "no pending registration"}));
  // The waiter is woken only after the device's own events.
  const auto kinds = events_.Kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), events::kInstanceRegistration);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), events::kOrgDevice), kinds.end());
  // The machine now reconnects with its node key at once.
  EXPECT_EQ(Must(control.Register(ctx_, in)).device->id, device.ID);
}

TEST_F(RegistrationTest, ApprovalFollowsTheOrganisationsSettings) {
  Exec("UPDATE org_settings SET device_approval = 1, node_key_ttl_s = 7200 WHERE org_id = ?1", {org_});
  auto in = RegisterInputOf(1, 1, "desk");
  in.Req.stationary = true;
  const std::string code = Code(svc_->Register(ctx_, in));
  const auto device = Must(svc_->ApproveRegistration(ctx_, User(org_, alice_), code));
  EXPECT_EQ(device.Kind, "stationary_user");
  EXPECT_EQ(device.Approved, 0);
  EXPECT_EQ(device.ApprovedBy, "");
  EXPECT_EQ(device.KeyExpiry, now_ms_ + 7'200'000);
  EXPECT_EQ(device.MachineKey, in.Machine.String());
  EXPECT_EQ(device.NodeKey, in.Req.nodeKey.String());
  EXPECT_THAT(AuditRecords(org_).back(),
              testing::AuditIs({.action = "device.register", .actor = User(org_, alice_).Actor()}));
  // The code is spent: a second approval finds nothing to approve.
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, User(org_, alice_), code)).Status, 404);
  EXPECT_EQ(Devices(), 1);
}

TEST_F(RegistrationTest, DenialAndExpiryReachTheAgent) {
  const auto denied = RegisterInputOf(1, 1);
  const std::string code = Code(svc_->Register(ctx_, denied));
  const auto pending = svc_->RegistrationStatus(ctx_, denied.Machine);
  ASSERT_TRUE(pending.Reply);
  EXPECT_EQ(pending.Reply->userCode, code);
  EXPECT_FALSE(pending.PendingID.empty());
  const auto audited = AuditRecords(org_).size();
  Must(svc_->DenyRegistration(ctx_, User(org_, alice_), code));
  EXPECT_EQ(events_.Lines(), std::vector<std::string>{"instance.registration  " + pending.PendingID});
  EXPECT_EQ(AuditRecords(org_).size(), audited) << "a denial is not audited";
  const auto answer = svc_->RegistrationStatus(ctx_, denied.Machine);
  EXPECT_EQ(ProtoErrorOf(answer.Reply), (controlproto::Error{"registration_denied", "the registration was denied"}));
  EXPECT_EQ(answer.PendingID, pending.PendingID);
  EXPECT_EQ(Pending(), 0);

  // Denying an expired code succeeds and changes nothing; the agent is
  // told the code expired.
  const auto late = RegisterInputOf(2, 2);
  const std::string late_code = Code(svc_->Register(ctx_, late));
  now_ms_ += 15 * 60'000 + 1;
  Must(svc_->DenyRegistration(ctx_, User(org_, alice_), late_code));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations WHERE status = 'pending'"), 1);
  EXPECT_EQ(ProtoErrorOf(svc_->RegistrationStatus(ctx_, late.Machine).Reply),
            (controlproto::Error{"registration_expired", "the registration code expired"}));
  EXPECT_EQ(ErrorOf(svc_->ApproveRegistration(ctx_, User(org_, alice_), late_code)).Status, 404);
}

}  // namespace
}  // namespace kestramar::core
