/*
 * Exercises entry sign-in from issuing a code through redeeming it to checking the session. The
 * fixture's tests share one organisation, user and domain, move time by setting now_ms_, and query
 * the tables directly to see what a call stored or left alone. Two plain tests at the end need no
 * fixture: one checks a JSON table against its own pattern, the other pins down how a code's row
 * id is built.
 */
#include "internal/core/entry.h"

#include <boost/json/parse.hpp>

#include <regex>

#include "internal/core/certificates.h"
#include "internal/core/entry_testing.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/secrets/tokens.h"
#include "platform/base/encoding.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kMinute = 60'000;

class EntrySignInTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this test
    // the domain would be made on a half-built fixture.
    if (HasFatalFailure()) return;
    domain_ = MakeDomain(org_, app_, "app.example.org");
    // Drops whatever the setup recorded, so that tests expecting no events judge only the sign-in
    // calls.
    events_.Clear();
  }
  std::string Issue() { return Must(svc_->Certificates().IssueEntryCode(ctx_, org_, user_, domain_)); }
  std::int64_t Codes() { return Count("SELECT count(*) FROM entry_codes"); }
  // Compares the whole error, so a call that reports a different failure does not pass as a
  // refusal.
  static bool SessionInvalid(const base::Failure& f) {
    const controlproto::Error* e = controlproto::AsError(f);
    return e != nullptr && *e == ErrSessionInvalid();
  }
  template <class T>
  static bool Refused(const base::Result<T>& r) {
    return !r && SessionInvalid(r.error());
  }
  std::string domain_;
};

TEST_F(EntrySignInTest, RedeemingUsesTheCodeUpOnceAndOpensASession) {
  const std::int64_t t0 = now_ms_;
  const std::string code = Issue();
  auto parsed = Must(secrets::ParseToken(code, "ecode"));
  // Finding the row by the recomputed hash checks the id scheme and the one-minute lifetime in one
  // query.
  EXPECT_EQ(Count("SELECT count(*) FROM entry_codes WHERE id = ?1 AND expires_at = ?2 AND created_at = ?3",
                  {entryCodeID("ecode", parsed.id, parsed.secret), t0 + kMinute, t0}),
            1);
  now_ms_ += 1000;
  // The white space around the code shows that a pasted code with stray blanks or a line feed
  // still redeems.
  const EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, "  " + code + "\n", "app.example.org"));
  EXPECT_EQ(login.OrgID, org_);
  EXPECT_EQ(login.UserID, user_);
  EXPECT_EQ(login.DomainID, domain_);
  // 43'200'000 ms is twelve hours, counted from the redemption at t0 + 1000 and not from the issue
  // at t0.
  EXPECT_EQ(login.Expires, base::FromUnixMillis(t0 + 1000 + 43'200'000));
  EXPECT_EQ(Codes(), 0);
  EXPECT_THAT(AuditRecords(org_),
              ::testing::Contains(AuditIs({.action = "entry_session.create",
                                           .actor = audit::Actor{"user", user_, "", "", ""},
                                           .target_type = "domain",
                                           .target_id = domain_,
                                           .details = R"({"fqdn":"app.example.org"})"})));
  EXPECT_TRUE(events_.Events().empty());

  // The row is gone after the first redemption, so the same code finds nothing.
  EXPECT_TRUE(Refused(svc_->Certificates().RedeemEntryCode(ctx_, code, "app.example.org")));
  const EntryLogin checked = Must(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org"));
  // The check leaves Token empty, and TouchAfter is the session's start plus five minutes: t0 +
  // 1000 + 300000.
  EXPECT_EQ(checked, (EntryLogin{org_, user_, domain_, "", login.Expires,
                                 base::FromUnixMillis(t0 + 1000 + 5 * kMinute)}));
}

TEST_F(EntrySignInTest, CodeIsGoodUntilExactlyItsExpiry) {
  const std::int64_t t0 = now_ms_;
  const std::string on_time = Issue();
  // A second code is needed because redeeming the first uses it up; both expire at t0 + 60000.
  const std::string late = Issue();
  now_ms_ = t0 + kMinute;
  EXPECT_TRUE(svc_->Certificates().RedeemEntryCode(ctx_, on_time, "app.example.org"));
  now_ms_ = t0 + kMinute + 1;
  EXPECT_TRUE(Refused(svc_->Certificates().RedeemEntryCode(ctx_, late, "app.example.org")));
  EXPECT_EQ(Codes(), 1);  // refused codes stay; nothing removes them
}

TEST_F(EntrySignInTest, DomainIsComparedWithoutCaseAndOneFinalDot) {
  struct Case {
    std::string domain;
    bool accepted;
  };
  // With two final dots one remains after trimming, so the lengths differ; "pp.example.org" shows
  // that matching the end of the name is not enough.
  for (const Case& c : std::vector<Case>{{"APP.Example.ORG", true},
                                         {"app.example.org.", true},
                                         {"app.example.org..", false},
                                         {"other.example.org", false},
                                         {"pp.example.org", false}}) {
    SCOPED_TRACE(c.domain);
    // Each round issues its own code, since an accepted one cannot serve the next case.
    const std::string code = Issue();
    auto r = svc_->Certificates().RedeemEntryCode(ctx_, code, c.domain);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_TRUE(Refused(r));
      // The refusal rolled the deletion back: still good for its own domain.
      EXPECT_TRUE(svc_->Certificates().RedeemEntryCode(ctx_, code, "app.example.org"));
    }
  }
  // Accepted rounds used their code in the first call and refused rounds in the second, so no row
  // may be left.
  EXPECT_EQ(Codes(), 0);
}

TEST_F(EntrySignInTest, MalformedAndForeignCodesAreRefused) {
  const std::string code = Issue();
  auto parsed = Must(secrets::ParseToken(code, "ecode"));
  // The kind is not part of the row id, so this token would hash to the existing row; only the
  // kind check in parsing refuses it.
  const std::string as_entry = secrets::Token{"entry", parsed.id, parsed.secret}.Text();
  // The right id with a fresh secret gives a different hash, so no row is found.
  const std::string other_secret = secrets::NewTokenWithID("ecode", parsed.id).Text();
  for (const std::string& bad : {std::string(""), std::string("kmr_ecode_x"), as_entry, other_secret}) {
    EXPECT_TRUE(Refused(svc_->Certificates().RedeemEntryCode(ctx_, bad, "app.example.org"))) << bad;
  }
  // The genuine code must survive the failed attempts made with its id.
  EXPECT_EQ(Codes(), 1);
}

TEST_F(EntrySignInTest, SessionKeepsItsExpiryWhenTheSettingChanges) {
  const EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, Issue(), "app.example.org"));
  // Shortens the lifetime to ten minutes while a twelve-hour session is open; the check made ten
  // minutes later must still report the original end.
  Exec("UPDATE org_settings SET session_ttl_s = 600 WHERE org_id = ?1", {org_});
  now_ms_ += 10 * kMinute;
  EXPECT_EQ(Must(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")).Expires, login.Expires);
  // A new session follows the new setting.
  const EntryLogin next = Must(svc_->Certificates().RedeemEntryCode(ctx_, Issue(), "app.example.org"));
  EXPECT_EQ(next.Expires, base::FromUnixMillis(now_ms_ + 600'000));
}

TEST_F(EntrySignInTest, SessionChecksRefuseWhatIsNotAValidSessionOfTheHost) {
  const EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, Issue(), "app.example.org"));
  auto parsed = Must(secrets::ParseToken(login.Token, "entry"));
  // The id belongs to a real session, so the row is found and the refusal has to come from
  // comparing the secret.
  const std::string wrong_secret = secrets::NewTokenWithID("entry", parsed.id).Text();
  const std::string as_code = secrets::Token{"ecode", parsed.id, parsed.secret}.Text();
  for (const auto& [token, host] : std::vector<std::pair<std::string, std::string>>{
           {wrong_secret, "app.example.org"},
           {as_code, "app.example.org"},
           {login.Token, "other.example.org"},
           {login.Token, "app.example.org.."},
           {"garbage", "app.example.org"}}) {
    EXPECT_TRUE(Refused(svc_->Certificates().EntrySession(ctx_, token, host))) << token << " " << host;
  }
  // Besides case and final dot, this shows that the refused attempts above did not end the
  // session.
  EXPECT_TRUE(svc_->Certificates().EntrySession(ctx_, login.Token, "APP.example.org."));

  // At exactly its end the session still counts; a millisecond later not.
  const std::int64_t end = base::UnixMillis(login.Expires);
  now_ms_ = end;
  EXPECT_TRUE(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org"));
  now_ms_ = end + 1;
  EXPECT_TRUE(Refused(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")));
}

TEST_F(EntrySignInTest, RevokedSessionsAreRefused) {
  const EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, Issue(), "app.example.org"));
  // A count of one proves that the update reached this session, so the refusal below comes from
  // the revocation.
  EXPECT_EQ(Must(sqlcgen::Queries(db_->Writer())
                     .RevokeUserEntrySessions(ctx_, {.RevokedAt = now_ms_.load(), .OrgID = org_, .UserID = user_})),
            1);
  EXPECT_TRUE(Refused(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")));
}

TEST_F(EntrySignInTest, LastSeenMovesAtMostEveryFiveMinutes) {
  const std::int64_t t0 = now_ms_;
  const EntryLogin login = Must(svc_->Certificates().RedeemEntryCode(ctx_, Issue(), "app.example.org"));
  // Reads the column directly because EntryLogin carries only TouchAfter; the query relies on
  // there being a single session.
  auto last_seen = [&] { return Count("SELECT last_seen_at FROM entry_sessions"); };
  now_ms_ = t0 + 4 * kMinute;
  // Four minutes lie inside the interval, so the check may only read the session and its domain.
  auto statements = StatementsOf([&] { Must(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")); });
  EXPECT_EQ(last_seen(), t0);
  EXPECT_EQ(statements.size(), 2u) << "two point reads and no write";
  // Six minutes exceed the interval, so last-seen jumps to t0 + 6 minutes and the next move must
  // wait until after t0 + 11.
  now_ms_ = t0 + 6 * kMinute;
  // Each check tells until when checks leave last-seen alone.
  EXPECT_EQ(Must(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")).TouchAfter,
            base::FromUnixMillis(t0 + 11 * kMinute));
  EXPECT_EQ(last_seen(), t0 + 6 * kMinute);
  // Ten minutes have passed since the start but only four since the last move, which is what the
  // interval counts from.
  now_ms_ = t0 + 10 * kMinute;
  EXPECT_EQ(Must(svc_->Certificates().EntrySession(ctx_, login.Token, "app.example.org")).TouchAfter,
            base::FromUnixMillis(t0 + 11 * kMinute));
  EXPECT_EQ(last_seen(), t0 + 6 * kMinute);
  EXPECT_TRUE(events_.Events().empty());
}

// The hand-off table that the server's hand-off, the control routes and the
// entry proxy load: it must parse, and its states must follow its pattern.
TEST(EntryHandOffTable, ParsesAndItsStatesFollowThePattern) {
  // If the file cannot be opened the text stays empty, and the parse assertion below reports it.
  std::ifstream in(std::string(KM_CORE_SOURCE_DIR) + "/testdata/entry/handoff.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value table = boost::json::parse(text.str(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::regex pattern(std::string(table.at("statePattern").as_string()));
  const auto& states = table.at("states").as_array();
  // An empty list would let the loop below pass without checking a single state.
  ASSERT_FALSE(states.empty());
  for (const auto& c : states) {
    const std::string state(c.at("state").as_string());
    // regex_match needs the whole state to fit the pattern, not just a part, and the comparison
    // covers states marked as refused as well as accepted ones.
    EXPECT_EQ(std::regex_match(state, pattern), c.at("accepted").as_bool()) << state;
  }
  EXPECT_FALSE(table.at("savedURI").at("cases").as_array().empty());
  EXPECT_EQ(table.at("cookies").as_array().size(), 3u);
}

TEST(EntryCodeID, IsTheVerifierOfIdDotSecret) {
  // The token-verifier label with its zero byte, then id "." secret.
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string secret = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
  // The expected value also goes through HashSecret, so this test fixes the joining and the
  // hexadecimal form, not the hash itself.
  const std::string want = base::HexEncode(secrets::HashSecret(id + "." + secret));
  EXPECT_EQ(entryCodeID("ecode", id, secret), want);
  // Another kind must give the same id, because the kind stays out of the hash.
  EXPECT_EQ(entryCodeID("entry", id, secret), want);
  // A 32-byte hash at two digits a byte gives 64.
  EXPECT_EQ(want.size(), 64u);
}

}  // namespace
}  // namespace kestramar::core::testing
