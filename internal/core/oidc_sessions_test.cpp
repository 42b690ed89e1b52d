/*
 * Exercises session revocation against a real test database, from the bare transaction functions
 * up to the delivered logout call. The first fixture calls revokeOIDCSessionsTx inside its own
 * write and checks rows, events and audit records together, since these must commit or vanish as
 * one. The second builds the service anew with a log sink and a manual clock, so that listing, the
 * policy recheck and the retry schedule can be checked with exact times. Delivery runs in the
 * background: those tests revoke, step the clock through each wait, then wait for a log line
 * before they look at what the receiver got.
 */
#include "internal/core/oidc_sessions.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/service_options.h"
#include "internal/core/testing.h"
#include "internal/netguard/netguard.h"
#include "internal/policy/builder.h"
#include "platform/http/testing/loopback_receiver.h"
#include "platform/jose/jose.h"
#include "platform/jose/testing/node_jose.h"

namespace kestramar::core {
namespace {

using testing::Must;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::AuditIs;
using LogoutReceiver = http::testing::LoopbackReceiver;

// Both devices belong to alice, so a session of bob on her laptop can tell a match by device from
// a match by user.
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
    // Drops the events of the setup, so tests can compare Lines() with the exact list they expect.
    events_.Clear();
  }
  Status Revoke(const OIDCSessionFilter& filter, bool fail_after = false) {
    return store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_TRY(revokeOIDCSessionsTx(ctx_, tx, org_, filter, "user_suspended", audit::SystemActor()));
      // Fails after the revocations have succeeded, so that only the rollback of the write can
      // undo them.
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
  // The laptop carries sessions of both users: the device case ends on_laptop and of_bob, but not
  // alice's other two. With both fields set the result is the union, all four, not just the one
  // session that fits both.
  for (const Case& c : {Case{"user", true, false, true, true, true, false},
                        Case{"device, whoever signed in on it", false, true, false, true, false, true},
                        Case{"user or device", true, true, true, true, true, true},
                        Case{"neither", false, false, false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    const auto plain = InsertOIDCSession(org_, alice_);
    const auto on_laptop = InsertOIDCSession(org_, alice_, laptop_);
    const auto on_phone = InsertOIDCSession(org_, alice_, phone_);
    const auto of_bob = InsertOIDCSession(org_, bob_, laptop_);
    Must(Revoke({.UserID = c.by_user ? alice_ : "", .DeviceID = c.by_device ? laptop_ : ""}));
    // The first two fields are the session's revoked flag and reason, the last two follow its
    // tokens. A session is thus expected to change together with its tokens or not at all.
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
  // Written straight to the table, so this revocation leaves no event, no audit record and
  // untouched tokens behind.
  Exec("UPDATE oidc_sessions SET revoked_at = 1, revoke_reason = 'logout' WHERE id = ?1", {already});
  // The setup may have audited actions of its own; only records past this count belong to the
  // revocation.
  const auto audits_before = AuditRecords(org_).size();

  Must(Revoke({.UserID = alice_}));

  // Two lines for three sessions: the one revoked earlier must not be announced again.
  EXPECT_THAT(events_.Lines(),
              UnorderedElementsAre("org.oidc_session.revoked " + org_ + " " + first,
                                   "org.oidc_session.revoked " + org_ + " " + second));
  auto records = AuditRecords(org_);
  // Relies on the records being listed oldest first.
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(audits_before));
  // The client that InsertOIDCSession puts its sessions under.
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

// The revocation works and then the surrounding write fails, as when suspending a user breaks at a
// later step. Row, tokens, event and audit record must all be as before.
TEST_F(OIDCSessionsTest, FailingCallerUndoesEverything) {
  const auto session = InsertOIDCSession(org_, alice_);
  const auto audits_before = AuditRecords(org_).size();
  EXPECT_FALSE(Revoke({.UserID = alice_}, /*fail_after=*/true));
  EXPECT_EQ(OIDCSessionState(org_, session), "0||0|0");
  // The event was queued before the failure, so an empty list shows that queued events go out only
  // with a commit.
  EXPECT_THAT(events_.Lines(), ElementsAre());
  EXPECT_EQ(AuditRecords(org_).size(), audits_before);
}


// ---- Administration, the policy recheck and the back-channel logout.

namespace json = boost::json;

// A log sink that lets a test wait for a line.
class WaitingSink final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    // The service logs from its own threads while a test waits, so every access to lines_ holds
    // mu_.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The first line holding every part, waiting for it up to 10 s.
  std::string WaitFor(std::initializer_list<std::string_view> parts) {
    std::unique_lock lock(mu_);
    // Stays empty on a timeout, which is why callers compare the result with "".
    std::string found;
    // The condition is tested before the first sleep, so a line logged before the call is found at
    // once. Each wake-up searches from the oldest line again.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != l.npos; })) {
          // A copy, because lines_ may grow and move its strings once the lock is released.
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Fixture for the provider methods. Access to each client runs through one team that holds alice
// and bob, so deleting a membership row is enough to make a session invalid.
class OIDCSessionAdminTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    // The service again, logging into a sink the tests can wait on, and
    // with the provider's own logout delivery.
    svc_.reset();
    ServiceOptions options;
    options.dns_exchange = dns_;
    // The waits between logout attempts run on this clock, so a test steps through them without
    // sleeping.
    options.clock = limit_clock_;
    options.password_cost = testing::kTestPasswordCost;
    svc_ = New(store(), base::Logger(sink_, base::LogLevel::kDebug), kBootstrapURL, options);
    Must(svc_->EnsureInstance(ctx_));
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    bob_ = MakeUser(org_);
    team_ = MakeTeam(org_, "Eng", {}, {{alice_, ""}, {bob_, ""}});
    events_.Clear();
  }
  void TearDown() override {
    // Closed first, while the base fixture's store and clock still exist.
    if (svc_) svc_->Close();
    DomainTest::TearDown();
  }
  // A client of the team through SaveOIDCClient.
  OIDCClientView Client(const std::string& name, const std::string& alg = "RS256", const std::string& logout = "") {
    OIDCClientInput in;
    in.Name = name;
    in.Type = "public";
    in.RedirectURIs = {"https://portal.example.test/cb"};
    in.SigningAlg = alg;
    in.BackchannelLogoutURI = logout;
    // The team is the only subject, so a user who leaves it loses the client.
    in.Subjects = {{"team", team_.id}};
    // The empty id asks for a new client; the saved view is the second half of the answer.
    return Must(svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), "", in)).second;
  }
  // Inserts a session directly, without a sign-in, so that a test can choose its creation time and
  // expiry. `client` is the client's row id, not its ClientID. A negative expires_in gives an
  // expired session: -1 ends it one millisecond before now.
  std::string Session(const std::string& client, const std::string& user, std::int64_t created = 1,
                      std::int64_t expires_in = 3'600'000, const std::string& device = "") {
    const std::string id = "s-" + std::to_string(++n_);
    std::optional<std::string> dev;
    // No device is stored as NULL, not as an empty string.
    if (!device.empty()) dev = device;
    Must(sqlcgen::Queries(db_->Writer())
             .CreateOIDCSession(ctx_, {.ID = id, .OrgID = org_, .UserID = user, .DeviceID = dev, .ClientID = client,
                                       .Kind = "interactive", .Amr = R"(["pwd"])", .Acr = "kestramar:interactive",
                                       .AuthTime = 1, .CreatedAt = created, .ExpiresAt = now_ms_ + expires_in}));
    return id;
  }
  // The organisation's snapshot from its rows in the database: users and
  // team memberships are what the session check reads here.
  std::shared_ptr<policy::OrgState> Snapshot() {
    // Rows not filled in here stay empty, so this snapshot suits only checks that rest on the
    // organisation, its users and their teams.
    policy::OrgRows rows;
    rows.Org = {org_, "acme", "Org acme", true};
    for (const auto& line : db::testing::Rows(db_->Writer(),
                                               "SELECT id, email, status = 'active' FROM users WHERE org_id = ?1",
                                               {org_})) {
      const auto a = line.find('|'), b = line.rfind('|');
      rows.Users.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), "", line.substr(b + 1) == "1", {}});
    }
    for (const auto& line : db::testing::Rows(
             db_->Writer(), "SELECT user_id, team_id, coalesce(team_role_id, '') FROM team_memberships WHERE org_id = ?1",
             {org_})) {
      // A membership without a role ends in a bar, as in "u1|t1|": b is 5 and substr(6) is the
      // empty string.
      const auto a = line.find('|'), b = line.rfind('|');
      rows.Memberships.push_back({line.substr(0, a), {line.substr(a + 1, b - a - 1), line.substr(b + 1)}});
    }
    return policy::BuildSnapshot(std::move(rows));
  }
  std::string Revoked(const std::string& session) {
    // The reason is empty while the session is open. The session must exist, since the first row
    // is taken unchecked.
    return db::testing::Rows(db_->Writer(), "SELECT coalesce(revoke_reason, '') FROM oidc_sessions WHERE id = ?1",
                             {session})[0];
  }
  // Advances the manual clock by each wait of a delivery once its timer is
  // armed: the timer of the next attempt is armed only after the attempt
  // before it has failed.
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE: a delivery still waiting
  // must not see its case's client replaced.
  void RunWaits(std::initializer_list<int> seconds) {
    for (int s : seconds) {
      // Advancing before the timer is armed would move the clock without waking the delivery, and
      // its next wait would then start from the later time.
      ASSERT_TRUE(limit_clock_->WaitArmedTimers(1, std::chrono::seconds(30)));
      limit_clock_->Advance(std::chrono::seconds(s));
    }
  }

  // Shared with the service's logger, so tests read the lines the service writes.
  std::shared_ptr<WaitingSink> sink_ = std::make_shared<WaitingSink>();
  std::string org_, alice_, bob_;
  MadeTeam team_;
  int n_ = 0;
};

TEST_F(OIDCSessionAdminTest, RevokingTwiceAnswersNotFoundTheSecondTime) {
  const auto session = InsertOIDCSession(org_, alice_);
  const auto audits = AuditRecords(org_).size();
  Must(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), session));
  EXPECT_EQ(OIDCSessionState(org_, session), "1|admin|1|1");
  // The second revocation and the unknown id must give this very same error, so the answer does
  // not tell a revoked session from one that never existed.
  const Error gone{404, "not_found", "OIDC session not found", ""};
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), session)), gone);
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), "missing")), gone);
  EXPECT_THAT(events_.Lines(), ElementsAre("org.oidc_session.revoked " + org_ + " " + session));
  auto records = AuditRecords(org_);
  // Three calls, one record: the two refused calls are not audited.
  ASSERT_EQ(records.size(), audits + 1);
  EXPECT_THAT(records.back(), AuditIs({.action = "oidc_session.revoke", .actor = Admin(org_).Actor(),
                                       .target_type = "oidc_session", .target_id = session}));
}

TEST_F(OIDCSessionAdminTest, ListingShowsActiveUnexpiredSessionsNewestFirst) {
  const auto portal = Client("Portal");
  const auto wiki = Client("Wiki");
  const std::string laptop = MakeDevice(org_, testing::DeviceSpec{}.OwnedBy(alice_));
  // Creation times rise with each insert, so newest first is the reverse of insertion order and
  // cannot come about by accident.
  const auto old_one = Session(portal.ID, alice_, 10);
  const auto new_one = Session(portal.ID, bob_, 20, 3'600'000, laptop);
  Session(portal.ID, alice_, 30, -1);  // expired, not yet deleted
  const auto of_wiki = Session(wiki.ID, alice_, 40);
  const auto revoked = Session(portal.ID, alice_, 50);
  Exec("UPDATE oidc_sessions SET revoked_at = 1 WHERE id = ?1", {revoked});

  auto ids = [](const std::vector<OIDCSessionView>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.ID);
    return out;
  };
  const auto all = Must(svc_->OIDCProvider().ListOIDCSessions(ctx_, Auditor(org_), ""));
  // Created at 40, 20 and 10. The expired session of 30 and the revoked one of 50 are missing.
  EXPECT_THAT(ids(all), ElementsAre(of_wiki, new_one, old_one));
  EXPECT_THAT(ids(Must(svc_->OIDCProvider().ListOIDCSessions(ctx_, Auditor(org_), portal.ID))),
              ElementsAre(new_one, old_one));
  // The second entry is new_one, the only listed session with a device.
  const OIDCSessionView& v = all[1];
  EXPECT_EQ(v.ClientName, "Portal");
  EXPECT_EQ(v.UserEmail, bob_ + "@example.test");
  EXPECT_EQ(v.DeviceID, laptop);
  EXPECT_FALSE(v.DeviceName.empty());
  EXPECT_THAT(v.AMR, ElementsAre("pwd"));
  EXPECT_EQ(v.ACR, "kestramar:interactive");
  EXPECT_EQ(v.CreatedAt, base::FromUnixMillis(20));
}

// Covers the three outcomes of the recheck: a user who still has access, a user who lost it, and a
// session whose client is gone. It also shows that all revocations of one call stand or fall
// together.
TEST_F(OIDCSessionAdminTest, PolicyRecheckRevokesWhatTheSnapshotRefusesInOneWrite) {
  const auto portal = Client("Portal");
  const auto doomed = Client("Doomed");
  const auto of_alice = Session(portal.ID, alice_);
  const auto of_bob = Session(portal.ID, bob_);
  const auto expired_bob = Session(portal.ID, bob_, 1, -1);
  const auto unreadable = Session(doomed.ID, bob_);
  // A session whose client cannot be read any more.
  Exec("PRAGMA foreign_keys = OFF");
  // With foreign keys off, the session row stays behind without its client.
  Exec("DELETE FROM oidc_clients WHERE id = ?1", {doomed.ID});
  Exec("PRAGMA foreign_keys = ON");
  events_.Clear();

  // Nothing changed: nothing to revoke.
  Must(svc_->OIDCProvider().RevokeInvalidOIDCSessions(ctx_, *Snapshot()));
  // The session without a client survives here as well: an unreadable client is no reason to
  // revoke.
  EXPECT_THAT(events_.Lines(), ElementsAre());

  // Takes bob out of the only team the client admits; alice stays in.
  Exec("DELETE FROM team_memberships WHERE user_id = ?1", {bob_});
  // The same snapshot serves the failing call and the repeated one, so only the trigger differs
  // between them.
  const auto snapshot = Snapshot();
  // One failing write undoes the whole call.
  Exec("CREATE TRIGGER fail_revoke BEFORE UPDATE OF revoked_at ON oidc_sessions WHEN OLD.id = '" + expired_bob +
       "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_FALSE(svc_->OIDCProvider().RevokeInvalidOIDCSessions(ctx_, *snapshot));
  // Both of bob's sessions are due, and the trigger stops just the expired one. The other must be
  // open again whichever of them came first.
  EXPECT_EQ(Revoked(of_bob), "");
  EXPECT_THAT(events_.Lines(), ElementsAre());
  Exec("DROP TRIGGER fail_revoke");

  Must(svc_->OIDCProvider().RevokeInvalidOIDCSessions(ctx_, *snapshot));
  EXPECT_EQ(Revoked(of_alice), "");
  EXPECT_EQ(Revoked(of_bob), "not_allowed");
  EXPECT_EQ(Revoked(expired_bob), "not_allowed") << "the recheck does not look at expiry";
  EXPECT_EQ(Revoked(unreadable), "");
  // Two events for bob's two sessions. Had the failed call left any behind, there would be more.
  EXPECT_EQ(events_.OfKind(events::kOrgOIDCSessionRevoked).size(), 2u);
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "oidc_session.revoke", .actor = audit::SystemActor()}));
}

// Follows one revocation to its end: four attempts on the expected schedule, the same body each
// time, and a token that two separate verifiers accept.
TEST_F(OIDCSessionAdminTest, BackChannelLogoutRetriesOnItsScheduleAndSignsWithTheClientsKey) {
  // Three failures and then a success use up every attempt. The receiver stamps requests with the
  // manual clock, which makes the times below exact.
  LogoutReceiver receiver({.statuses = {500, 500, 500, 204}, .clock = limit_clock_.get()});
  ASSERT_TRUE(receiver.ok());
  netguard::ClientOptions loopback;
  loopback.address_check_for_tests = [](const netip::Addr& a) { return a == *netip::Addr::Parse("127.0.0.1"); };
  svc_->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
  const auto client = Client("Portal", "ES256", receiver.URL("/bc"));
  // No logout URI, so revoking its session must not send anything.
  const auto quiet = Client("Quiet");
  const auto session = Session(client.ID, alice_);
  const auto unheard = Session(quiet.ID, alice_);
  const base::TimePoint t0 = limit_clock_->Now();

  // Revoked first, so that a wrongly sent call would have time to show up among the requests
  // counted below.
  Must(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), unheard));
  Must(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), session));
  // The first attempt has no wait, so only the three later ones are stepped through.
  ASSERT_NO_FATAL_FAILURE(RunWaits({1, 5, 30}));
  ASSERT_TRUE(receiver.WaitFor(4, std::chrono::seconds(10)));
  // The receiver sees the fourth request before the service has handled its answer; the log line
  // shows that the delivery is over.
  const std::string line = sink_->WaitFor({"back-channel logout delivered", "attempt=4"});
  EXPECT_NE(line, "");
  EXPECT_NE(line.find(client.ID), std::string::npos) << line;

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 4u) << "the client without a logout URI gets nothing";
  std::vector<std::int64_t> at;
  for (const auto& r : requests) {
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(r.at - t0).count());
    EXPECT_EQ(r.head.substr(0, r.head.find(' ')), "POST");
    EXPECT_NE(r.head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, requests[0].body) << "the same token each time";
  }
  // The waits add up: 0, then 0 + 1 = 1, 1 + 5 = 6 and 6 + 30 = 36 seconds after t0.
  EXPECT_THAT(at, ElementsAre(0, 1, 6, 36));
  ASSERT_TRUE(requests[0].body.starts_with("logout_token="));
  // "logout_token=" is 13 characters long. No decoding is needed, because a compact JWT consists
  // of characters the form encoding leaves alone.
  const std::string token = requests[0].body.substr(13);
  // An ampersand would mean a second form field after the token.
  ASSERT_EQ(token.find('&'), std::string::npos);

  // Our own verifier, then the independent one.
  json::array keys;
  for (const auto& k : Must(svc_->OIDCProvider().JWKS(ctx_, org_))) keys.push_back(json::parse(k));
  const json::object set{{"keys", keys}};
  const std::vector<std::string> es256 = {"ES256"};
  // ES256 is the sole algorithm allowed, so a token signed with another of the organisation's keys
  // would be refused.
  auto ours = jose::Verify(token, Must(jose::KeySet::Parse(json::serialize(set))), es256);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(ours->kid, Must(svc_->OIDCProvider().activeSigner(ctx_, org_, "ES256"))->KeyID);

  auto run = jose::testing::RunNodeJose(
      json::object{{"jwks", set}, {"verify", json::array{json::object{{"token", token}, {"alg", "ES256"}}}}});
  // Without the outside verifier the test is skipped here, so the claim checks below do not run.
  if (run.missing) GTEST_SKIP() << run.why;
  ASSERT_TRUE(run.answer) << run.why;
  const auto& v = run.answer->at("verified").as_array()[0].as_object();
  ASSERT_TRUE(v.at("ok").as_bool()) << json::serialize(v);
  EXPECT_EQ(v.at("header").at("typ"), json::value("logout+jwt"));
  const auto& claims = v.at("payload").as_object();
  EXPECT_EQ(claims.at("sid"), json::value(session));
  EXPECT_EQ(claims.at("sub"), json::value(alice_));
  // The client's public identifier, not the row id its sessions are stored under.
  EXPECT_EQ(claims.at("aud"), json::value(client.ClientID));
  EXPECT_EQ(claims.at("iss"), json::value("https://access.example.test/o/acme"));
  // The difference is kLogoutTokenLifetime, 120 seconds.
  EXPECT_EQ(claims.at("exp").as_int64(), claims.at("iat").as_int64() + 120);
  EXPECT_TRUE(claims.at("events").as_object().at("http://schemas.openid.net/event/backchannel-logout").is_object());
  EXPECT_TRUE(claims.contains("jti"));
  // The back-channel logout standard forbids a nonce, so that a logout token cannot pass for an ID
  // token.
  EXPECT_FALSE(claims.contains("nonce"));
}

// Deliveries that never succeed, once because of the receiver's answer and once because the
// address is refused before anything is sent.
TEST_F(OIDCSessionAdminTest, BackChannelLogoutFailures) {
  struct Case {
    const char* name;
    bool guarded;  // the server's own client, which refuses loopback
    std::string err;
    std::size_t requests;
  };
  // Both cases go through the whole schedule. The 400 is received four times; the refused address
  // leaves the receiver with no request at all, although the attempts are made.
  for (const Case& c : {Case{"400 counts as a failure", false, "status 400", 4},
                        Case{"private address refused", true, "the address is not public", 0}}) {
    SCOPED_TRACE(c.name);
    LogoutReceiver receiver({.statuses = {400}});
    ASSERT_TRUE(receiver.ok());
    if (c.guarded) {
      svc_->LogoutHTTP = nullptr;
    } else {
      netguard::ClientOptions loopback;
      loopback.address_check_for_tests = [](const netip::Addr& a) { return a == *netip::Addr::Parse("127.0.0.1"); };
      svc_->LogoutHTTP = std::make_shared<netguard::Client>(std::chrono::seconds(10), loopback);
    }
    // The case name goes into the client name, and each case has a client of its own, so its id
    // picks out the right log line below.
    const auto client = Client(c.name, "RS256", receiver.URL("/bc"));
    const auto session = Session(client.ID, alice_);
    Must(svc_->OIDCProvider().RevokeOIDCSession(ctx_, Admin(org_), session));
    // Passing this for the guarded case shows that a refused address is retried like any other
    // failure, since each wait needs an armed timer.
    ASSERT_NO_FATAL_FAILURE(RunWaits({1, 5, 30}));
    // The delivery has ended before the next case replaces its client.
    const std::string line = sink_->WaitFor({"back-channel logout failed", client.ID});
    ASSERT_NE(line, "");
    EXPECT_NE(line.find(c.err), std::string::npos) << line;
    // Counted only after the final log line, when no further attempt can arrive.
    EXPECT_EQ(receiver.Requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace kestramar::core
