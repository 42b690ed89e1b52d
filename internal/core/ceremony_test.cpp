/*
 * Checks the sign-in record at two levels. The first tests work on the JSON text and the ids
 * alone, pinning exact strings because stored rows and derived ids depend on them. The fixture's
 * tests go through the service and the database, moving now_ms_ to cross the expiry and
 * overwriting stored states to see how a load answers. Expected outcomes fall into three groups: a
 * record that comes back equal, the "no_ceremony" answer, and an internal failure without a domain
 * code.
 */
#include "internal/core/ceremony.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/browser.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/auth.h"

namespace kestramar::core {
namespace {

using store::testing::Must;

// Sets each field of the record, so that comparing a loaded record with this one notices a member
// that was not written or read back.
ceremony Full() {
  ceremony c;
  c.Stage = "second_factor";
  c.OrgID = "org-1";
  c.UserID = "user-1";
  c.Candidates = {{"org-1", "user-1"}, {"org-2", "user-2"}};
  c.Slug = "acme";
  c.ReturnTo = "/o/acme/devices";
  c.AuthRequest = "req-1";
  c.WebAuthn = R"({"challenge":"abc","rpId":"access.example.test","allowCredentials":[]})";
  c.TOTPSecret = "JBFHX9CSUMMI2IFV";
  return c;
}

TEST(CeremonyRecordTest, GoldenJSON) {
  EXPECT_EQ(Must(ceremonyJSON(Full())),
            R"({"stage":"second_factor","orgId":"org-1","userId":"user-1",)"
            R"("candidates":[{"orgId":"org-1","userId":"user-1"},{"orgId":"org-2","userId":"user-2"}],)"
            R"("slug":"acme","returnTo":"/o/acme/devices","authRequest":"req-1",)"
            R"("webauthn":{"challenge":"abc","rpId":"access.example.test","allowCredentials":[]},)"
            R"("totpSecret":"JBSWY3DPEHPK3PXP"})");
  // Empty members are left out, the stage never; candidates keep both ids.
  ceremony sparse;
  sparse.Stage = "choose_org";
  // One candidate with two empty ids: the list is not empty, so it is written, and its ids appear
  // although they are empty.
  sparse.Candidates = {{"", ""}};
  EXPECT_EQ(Must(ceremonyJSON(sparse)), R"({"stage":"choose_org","candidates":[{"orgId":"","userId":""}]})");
  EXPECT_EQ(Must(ceremonyJSON(ceremony{})), R"({"stage":""})");
  // Equality holds for the WebAuthn text as well because Full() gives it in the compact form that
  // the serializer writes.
  EXPECT_EQ(Must(decodeCeremony(Must(ceremonyJSON(Full())))), Full());
}

TEST(CeremonyRecordTest, DecodingTellsAbsentFromEmpty) {
  const ceremony absent = Must(decodeCeremony(R"({"stage":"passkey"})"));
  EXPECT_FALSE(absent.WebAuthn.has_value());
  const ceremony empty = Must(decodeCeremony(R"({"stage":"passkey","webauthn":{},"candidates":[],"slug":""})"));
  ASSERT_TRUE(empty.WebAuthn.has_value());
  EXPECT_EQ(*empty.WebAuthn, "{}");
  EXPECT_TRUE(empty.Candidates.empty());
  // Members of a later version are passed over.
  EXPECT_EQ(Must(decodeCeremony(R"({"stage":"self","later":[1]})")).Stage, "self");

  // These cover a value that is not an object, a missing "stage", members of the wrong type, a
  // candidate with one id, and text that breaks off. A null counts as a wrong type, not as absent.
  for (const char* bad : {
           R"([])",
           R"({"orgId":"o"})",                        // no stage
           R"({"stage":1})",
           R"({"stage":"self","userId":null})",
           R"({"stage":"self","candidates":{}})",
           R"({"stage":"self","candidates":[{"orgId":"o"}]})",
           R"({"stage":"self","totpSecret":7})",
           R"({"stage":"self")",
       }) {
    EXPECT_FALSE(decodeCeremony(bad)) << bad;
  }
  ceremony broken;
  // The one input that makes writing fail: session data that does not parse.
  broken.WebAuthn = "{not json";
  EXPECT_FALSE(ceremonyJSON(broken));
}

TEST(CeremonyRecordTest, Ids) {
  // Fixed by the label, so every installation derives the same ids.
  EXPECT_EQ(ceremonyID("browser", "binding-1"), "3224e14029d241a6d15779737a9d51821f16c0f07ae72c52fb29863e0444cf2e");
  // The same binding hashed for another purpose gives another value, so the two cannot be taken
  // for each other.
  EXPECT_EQ(browserHash("binding-1"), "7902ae5161a312352517836523b763b78d05e0bb95af4ed61eb3d6c06994d12c");
  const auto ctx = base::Context::Background();
  EXPECT_EQ(Must(browserCeremonyID(WithBrowser(ctx, "binding-1"))), ceremonyID("browser", "binding-1"));
  EXPECT_EQ(Must(browserCeremonyID(WithBrowser(ctx, "binding-1"))),
            Must(browserCeremonyID(WithBrowser(ctx, "binding-1"))));
  EXPECT_NE(ceremonyID("browser", "binding-1"), ceremonyID("browser", "binding-2"));
  // The same value under two kinds must give two rows, or a self-service enrolment could overwrite
  // a sign-in.
  EXPECT_NE(ceremonyID("browser", "s-1"), ceremonyID("self", "s-1"));
  // The separators keep kind and value apart.
  EXPECT_NE(ceremonyID("browser", "x"), ceremonyID("browserx", ""));
}

class CeremonyTest : public testing::DomainTest {
 protected:
  std::int64_t Rows(const std::string& id) {
    return Count("SELECT count(*) FROM login_ceremonies WHERE id = ?1", {id});
  }
  std::string State(const std::string& id) {
    // Asks with a time of 0, so the row is found whatever its expiry is.
    return *Must(sqlcgen::Queries(db_->Writer()).GetLoginCeremony(ctx_, {.ID = id, .Now = 0})).State;
  }
  void SetState(const std::string& id, std::string state) {
    // Writes past the service, leaving the id and the times alone, so the state is the one thing
    // that changes.
    Exec("UPDATE login_ceremonies SET state = ?1 WHERE id = ?2", {db::ToBlobValue(std::move(state)), id});
  }
  // Folds the outcome of a load into one string: "ok", the domain code, or "internal: " with the
  // message when the failure carries no domain Error.
  std::string CodeOfLoad(const std::string& id) {
    auto r = svc_->loadCeremony(ctx_, id);
    if (r) return "ok";
    const Error* e = AsError(r.error());
    return e ? e->Code : "internal: " + r.error().message();
  }
};

TEST_F(CeremonyTest, NoBrowserBeforeAnyRead) {
  // The first context has no binding at all, the second an empty one; both must be refused alike.
  for (const base::Context& ctx : {ctx_, WithBrowser(ctx_, "")}) {
    const auto statements = StatementsOf([&] {
      const Error e = ErrorOf(browserCeremonyID(ctx));
      EXPECT_EQ(e.Status, 400);
      EXPECT_EQ(e.Code, "no_browser");
      EXPECT_EQ(e.Message, "logins must start in a browser");
    });
    EXPECT_TRUE(statements.empty());
  }
}

TEST_F(CeremonyTest, LivesSixHundredSecondsFromItsLastSave) {
  const std::string id = ceremonyID("browser", "b-1");
  const std::int64_t t = now_ms_;
  Must(svc_->putCeremony(ctx_, id, Full()));
  EXPECT_EQ(Count("SELECT expires_at - created_at FROM login_ceremonies WHERE id = ?1", {id}), 600'000);
  // The last millisecond of the lifetime still loads; one millisecond later, at the expiry itself,
  // the record is gone.
  now_ms_ = t + 600'000 - 1;
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, id)), Full());
  now_ms_ = t + 600'000;
  const Error e = ErrorOf(svc_->loadCeremony(ctx_, id));
  EXPECT_EQ(e.Status, 400);
  EXPECT_EQ(e.Code, "no_ceremony");
  EXPECT_EQ(e.Message, "the login expired; start again");
  EXPECT_EQ(CodeOfLoad(ceremonyID("browser", "never")), "no_ceremony");

  // A later save overwrites the stage and starts the lifetime again.
  ceremony next = Full();
  next.Stage = "enroll";
  // Dropping a member shows that a save replaces the whole record: old session data merged into
  // the new one would break the comparison below.
  next.WebAuthn.reset();
  Must(svc_->putCeremony(ctx_, id, next));
  EXPECT_EQ(Must(svc_->loadCeremony(ctx_, id)), next);
  EXPECT_EQ(Rows(id), 1);
  // The clock still stands at t + 600000, so this proves that the second save also renewed
  // created_at.
  EXPECT_EQ(Count("SELECT created_at FROM login_ceremonies WHERE id = ?1", {id}), t + 600'000);
}

TEST_F(CeremonyTest, SavePurgesOnlyRowsExpiredBeforeItsTime) {
  const std::string old_id = ceremonyID("browser", "old");
  const std::int64_t t = now_ms_;
  Must(svc_->putCeremony(ctx_, old_id, Full()));
  now_ms_ = t + 600'000;  // the old row's expiry
  Must(svc_->putCeremony(ctx_, ceremonyID("browser", "new"), Full()));
  EXPECT_EQ(Rows(old_id), 1) << "expires_at equal to the purge time survives";
  // One millisecond past the expiry, the next save removes the old row, although that save is for
  // a different id.
  now_ms_ = t + 600'001;
  Must(svc_->putCeremony(ctx_, ceremonyID("browser", "newer"), Full()));
  EXPECT_EQ(Rows(old_id), 0);
}

TEST_F(CeremonyTest, TamperedStatesAreNoCeremony) {
  const std::string a = ceremonyID("browser", "a");
  const std::string b = ceremonyID("browser", "b");
  Must(svc_->putCeremony(ctx_, a, Full()));
  Must(svc_->putCeremony(ctx_, b, Full()));
  const std::string sealed = State(a);
  // Both rows hold the same content, so the id in the seal binding is what keeps the copied state
  // from opening.
  SetState(b, sealed);
  EXPECT_EQ(CodeOfLoad(b), "no_ceremony") << "a state copied under another id";
  // Flips a single bit near the start, further in and at the very end, each time from the intact
  // state, so that one change does not hide another.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{30}, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    SetState(a, flipped);
    EXPECT_EQ(CodeOfLoad(a), "no_ceremony") << "byte " << at;
  }
  SetState(a, "");
  EXPECT_EQ(CodeOfLoad(a), "no_ceremony");
  // Putting the original bytes back makes the load work again, so the refusals came from the
  // altered state and not from the row.
  SetState(a, sealed);
  EXPECT_EQ(CodeOfLoad(a), "ok");
}

TEST_F(CeremonyTest, AStateThatOpensButDoesNotDecodeIsInternal) {
  const std::string id = ceremonyID("browser", "b-1");
  Must(svc_->putCeremony(ctx_, id, Full()));
  for (const char* text : {"not json", R"({"orgId":"o"})"}) {
    // Sealed under the right binding, so opening succeeds and the failure comes from decoding:
    // once from text that is not JSON, once from a missing "stage".
    SetState(id, store().Box.Seal(text, ceremonySealBinding(id)));
    const std::string code = CodeOfLoad(id);
    EXPECT_TRUE(code.starts_with("internal: ceremony:")) << text << ": " << code;
  }
}

}  // namespace
}  // namespace kestramar::core
