#include "internal/core/oidc_sessions.h"

#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using testing::Must;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::AuditIs;

class OIDCSessionsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    bob_ = MakeUser(org_);
    laptop_ = MakeDevice(org_, testing::DeviceSpec{}.OwnedBy(alice_));
    phone_ = MakeDevice(org_, testing::DeviceSpec{}.OwnedBy(alice_));
    events_.Clear();
  }
  Status Revoke(const OIDCSessionFilter& filter, bool fail_after = false) {
    return store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_TRY(revokeOIDCSessionsTx(ctx_, tx, org_, filter, "user_suspended", audit::SystemActor()));
      if (fail_after) return base::Fail(ErrConflict("later", "a later step fails"));
      return base::Ok();
    });
  }
  std::string org_, alice_, bob_, laptop_, phone_;
};

// Which sessions each filter ends; the others keep running, tokens included.
TEST_F(OIDCSessionsTest, FilterSelectsSessions) {
  struct Case {
    const char* name;
    bool by_user, by_device;
    bool want_plain, want_laptop, want_phone, want_bob;
  };
  for (const Case& c : {Case{"user", true, false, true, true, true, false},
                        Case{"device, whoever signed in on it", false, true, false, true, false, true},
                        Case{"user and device", true, true, false, true, false, false},
                        Case{"neither", false, false, false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    const auto plain = InsertOIDCSession(org_, alice_);
    const auto on_laptop = InsertOIDCSession(org_, alice_, laptop_);
    const auto on_phone = InsertOIDCSession(org_, alice_, phone_);
    const auto of_bob = InsertOIDCSession(org_, bob_, laptop_);
    Must(Revoke({.UserID = c.by_user ? alice_ : "", .DeviceID = c.by_device ? laptop_ : ""}));
    auto state = [](bool revoked) { return revoked ? "1|user_suspended|1|1" : "0||0|0"; };
    EXPECT_EQ(OIDCSessionState(org_, plain), state(c.want_plain));
    EXPECT_EQ(OIDCSessionState(org_, on_laptop), state(c.want_laptop));
    EXPECT_EQ(OIDCSessionState(org_, on_phone), state(c.want_phone));
    EXPECT_EQ(OIDCSessionState(org_, of_bob), state(c.want_bob));
    // Leave nothing open for the next case.
    Exec("UPDATE oidc_sessions SET revoked_at = 1 WHERE revoked_at IS NULL");
  }
}

TEST_F(OIDCSessionsTest, OneEventAndAuditRecordPerSession) {
  const auto first = InsertOIDCSession(org_, alice_);
  const auto second = InsertOIDCSession(org_, alice_, laptop_);
  const auto already = InsertOIDCSession(org_, alice_);
  Exec("UPDATE oidc_sessions SET revoked_at = 1, revoke_reason = 'logout' WHERE id = ?1", {already});
  const auto audits_before = AuditRecords(org_).size();

  Must(Revoke({.UserID = alice_}));

  EXPECT_THAT(events_.Lines(),
              UnorderedElementsAre("org.oidc_session.revoked " + org_ + " " + first,
                                   "org.oidc_session.revoked " + org_ + " " + second));
  auto records = AuditRecords(org_);
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(audits_before));
  const std::string client = "oc-" + org_;
  EXPECT_THAT(records,
              UnorderedElementsAre(
                  AuditIs({.action = "oidc_session.revoke", .actor = audit::SystemActor(),
                           .target_type = "oidc_session", .target_id = first,
                           .details = R"({"user_id":")" + alice_ + R"(","device_id":"","client_id":")" + client +
                                      R"(","reason":"user_suspended"})"}),
                  AuditIs({.action = "oidc_session.revoke", .target_id = second,
                           .details = R"({"user_id":")" + alice_ + R"(","device_id":")" + laptop_ +
                                      R"(","client_id":")" + client + R"(","reason":"user_suspended"})"})));
  // A session revoked before keeps its own reason.
  EXPECT_EQ(OIDCSessionState(org_, already), "1|logout|0|0");
}

TEST_F(OIDCSessionsTest, FailingCallerUndoesEverything) {
  const auto session = InsertOIDCSession(org_, alice_);
  const auto audits_before = AuditRecords(org_).size();
  EXPECT_FALSE(Revoke({.UserID = alice_}, /*fail_after=*/true));
  EXPECT_EQ(OIDCSessionState(org_, session), "0||0|0");
  EXPECT_THAT(events_.Lines(), ElementsAre());
  EXPECT_EQ(AuditRecords(org_).size(), audits_before);
}

}  // namespace
}  // namespace kestramar::core
