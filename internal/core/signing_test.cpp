#include "internal/core/signing.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/core/oidc_provider.h"
#include "internal/core/testing.h"
#include "platform/jose/jose.h"

namespace kestramar::core {
namespace {

namespace json = boost::json;
using testing::AuditIs;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kDay = 86'400'000;

class SigningTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    events_.Clear();
  }

  // "alg|status" of every key of the organisation, oldest first.
  std::vector<std::string> Keys() {
    return db::testing::Rows(db_->Writer(),
                             "SELECT alg, status FROM signing_keys WHERE org_id = ?1 ORDER BY created_at, rowid",
                             {org_});
  }
  jose::KeySet KeySet() {
    json::array keys;
    for (const auto& k : Must(svc_->OIDCProvider().JWKS(ctx_, org_))) keys.push_back(json::parse(k));
    return Must(jose::KeySet::Parse(json::serialize(json::object{{"keys", keys}})));
  }
  std::vector<std::string> SigningAudits() {
    std::vector<std::string> out;
    for (const auto& r : AuditRecords(org_))
      if (r.action.starts_with("signing_key.")) out.push_back(r.action + " " + r.actor.Type);
    return out;
  }
  base::Result<jose::Token> Check(const std::string& token, const jose::KeySet& set) {
    const std::vector<std::string> allowed = {"RS256", "ES256"};
    return jose::Verify(token, set, allowed);
  }
  std::string Assertion() {
    return Must(svc_->OIDCProvider().SignAssertion(ctx_, org_, "acme", "app.example.test", {})).Token;
  }

  std::string org_;
};

TEST_F(SigningTest, FirstKeySetMakesBothKeysOnceAsTheSystem) {
  const auto jwks = Must(svc_->OIDCProvider().JWKS(ctx_, org_));
  ASSERT_EQ(jwks.size(), 2u);
  std::set<std::string> algs;
  for (const auto& text : jwks) {
    const auto k = json::parse(text).as_object();
    EXPECT_EQ(k.at("use"), json::value("sig"));
    algs.insert(std::string(k.at("alg").as_string()));
  }
  EXPECT_THAT(algs, ElementsAre("ES256", "RS256"));
  EXPECT_THAT(Keys(), UnorderedElementsAre("RS256|active", "ES256|active"));
  std::vector<testing::AuditRecord> records;
  for (const auto& r : AuditRecords(org_))
    if (r.action.starts_with("signing_key.")) records.push_back(r);
  EXPECT_THAT(records,
              ElementsAre(AuditIs({.action = "signing_key.create", .actor = audit::SystemActor(),
                                   .target_type = "signing_key", .details = R"({"alg":"RS256"})"}),
                          AuditIs({.action = "signing_key.create", .actor = audit::SystemActor(),
                                   .details = R"({"alg":"ES256"})"})));
  EXPECT_THAT(events_.Lines(), ElementsAre("org.signing_keys " + org_ + " ", "org.signing_keys " + org_ + " "));

  // Later calls find the keys; the signatures check against the set.
  EXPECT_EQ(Must(svc_->OIDCProvider().JWKS(ctx_, org_)).size(), 2u);
  EXPECT_EQ(Keys().size(), 2u);
  auto checked = Check(Assertion(), KeySet());
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->alg, "RS256");
}

TEST_F(SigningTest, RequestedRotationKeepsTheOldKeyVerifyingAndSignsWithTheNewOne) {
  const std::string before = Assertion();
  const std::string old_kid = Must(jose::Decode(before)).kid;
  const auto audits = AuditRecords(org_).size();

  Must(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin(org_), "RS256"));

  EXPECT_THAT(Keys(), ElementsAre("RS256|verify_only", "RS256|active"));
  auto records = AuditRecords(org_);
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(audits));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], AuditIs({.action = "signing_key.create", .actor = audit::SystemActor()}));
  EXPECT_THAT(records[1], AuditIs({.action = "signing_key.rotate", .actor = Admin(org_).Actor(),
                                   .target_type = "signing_key", .target_id = records[0].target_id,
                                   .details = R"({"alg":"RS256"})"}));
  const std::string after = Assertion();
  EXPECT_EQ(Must(jose::Decode(after)).kid, records[0].target_id);
  EXPECT_NE(records[0].target_id, old_kid);
  // The key set holds both RS256 keys (and the ES256 key it makes).
  const auto set = KeySet();
  EXPECT_TRUE(Check(before, set));
  EXPECT_TRUE(Check(after, set));

  // Another algorithm answers 400 and changes nothing.
  const auto keys = Keys();
  const auto count = AuditRecords(org_).size();
  events_.Clear();
  const Error e = ErrorOf(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin(org_), "HS256"));
  EXPECT_EQ(e, (Error{400, "invalid_signing_alg", "algorithm must be RS256 or ES256", "alg"}));
  EXPECT_EQ(Keys(), keys);
  EXPECT_EQ(AuditRecords(org_).size(), count);
  EXPECT_THAT(events_.Lines(), ElementsAre());

  // Without an active key a rotation simply makes one.
  const std::string other = MakeOrg("other").ID;
  Must(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin(other), "ES256"));
  EXPECT_THAT(db::testing::Rows(db_->Writer(), "SELECT alg, status FROM signing_keys WHERE org_id = ?1", {other}),
              ElementsAre("ES256|active"));
}

// The scheduled pass in virtual time: "more than" 30 days replaces a key,
// "more than" 2 days after its replacement retires it.
TEST_F(SigningTest, ScheduledRotationAndRetirementAtTheirBoundaries) {
  const std::int64_t t0 = now_ms_;
  const std::string before = Assertion();
  Must(svc_->OIDCProvider().JWKS(ctx_, org_));
  audit::Actor system = audit::SystemActor();

  now_ms_ = t0 + 30 * kDay;
  svc_->OIDCProvider().RotateSigningKeys(ctx_);
  EXPECT_THAT(Keys(), ElementsAre("RS256|active", "ES256|active")) << "exactly 30 days old";

  now_ms_ = t0 + 30 * kDay + 1;
  svc_->OIDCProvider().RotateSigningKeys(ctx_);
  EXPECT_THAT(Keys(), ElementsAre("RS256|verify_only", "ES256|verify_only", "RS256|active", "ES256|active"));
  EXPECT_THAT(SigningAudits(), ElementsAre("signing_key.create system", "signing_key.create system",
                                           "signing_key.create system", "signing_key.rotate system",
                                           "signing_key.create system", "signing_key.rotate system"));
  EXPECT_TRUE(Check(before, KeySet())) << "the replaced key still verifies";

  now_ms_ = t0 + 32 * kDay + 1;
  svc_->OIDCProvider().RotateSigningKeys(ctx_);
  EXPECT_EQ(Keys().size(), 4u) << "exactly 2 days after the replacement";
  now_ms_ = t0 + 32 * kDay + 2;
  events_.Clear();
  svc_->OIDCProvider().RotateSigningKeys(ctx_);
  EXPECT_THAT(Keys(), ElementsAre("RS256|retired", "ES256|retired", "RS256|active", "ES256|active"));
  EXPECT_THAT(SigningAudits(), ::testing::Contains("signing_key.retire system").Times(2));
  EXPECT_THAT(events_.Kinds(), ElementsAre("org.signing_keys", "org.signing_keys"));
  const auto set = KeySet();
  EXPECT_EQ(set.keys().size(), 2u);
  auto gone = Check(before, set);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(jose::kUnknownKey));
}

TEST_F(SigningTest, ADamagedKeyFailsItsAlgorithmOnly) {
  Must(svc_->OIDCProvider().JWKS(ctx_, org_));
  Exec("UPDATE signing_keys SET private_key_enc = x'0102' WHERE org_id = ?1 AND alg = 'ES256'", {org_});
  Signers().Delete(OrgKey(org_, "ES256"));
  EXPECT_FALSE(svc_->OIDCProvider().activeSigner(ctx_, org_, "ES256"));
  EXPECT_FALSE(svc_->OIDCProvider().JWKS(ctx_, org_));
  EXPECT_TRUE(svc_->OIDCProvider().SignAssertion(ctx_, org_, "acme", "app.example.test", {}));
  EXPECT_THAT(Keys(), ElementsAre("RS256|active", "ES256|active")) << "nothing is repaired";
}

// A load that read the key before a rotation committed must not put the
// old key back into the cache after the rotation's event dropped it.
TEST_F(SigningTest, ALoadAcrossARotationLeavesNoOldSignerCached) {
  const std::string old_kid = Must(svc_->OIDCProvider().activeSigner(ctx_, org_, "RS256"))->KeyID;
  Signers().Delete(OrgKey(org_, "RS256"));
  bool rotated = false;
  svc_->OIDCProvider().SetSignerLoadHookForTest([&] {
    if (rotated) return;
    rotated = true;
    Must(svc_->OIDCProvider().RotateSigningKey(ctx_, Admin(org_), "RS256"));
  });
  const auto loaded = Must(svc_->OIDCProvider().activeSigner(ctx_, org_, "RS256"));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(loaded->KeyID, old_kid) << "this call read before the rotation";
  EXPECT_EQ(Signers().Load(OrgKey(org_, "RS256")), nullptr);
  EXPECT_NE(Must(svc_->OIDCProvider().activeSigner(ctx_, org_, "RS256"))->KeyID, old_kid);
  EXPECT_NE(Signers().Load(OrgKey(org_, "RS256")), nullptr) << "an undisturbed load fills the cache";
  svc_->OIDCProvider().SetSignerLoadHookForTest(nullptr);
}

TEST_F(SigningTest, AssertionClaimsAndTimes) {
  // An ES256 key of the organisation changes nothing: assertions are RS256.
  Must(svc_->OIDCProvider().activeSigner(ctx_, org_, "ES256"));
  now_ms_ = 1'700'000'123'456;
  const auto a = Must(svc_->OIDCProvider().SignAssertion(
      ctx_, org_, "acme", "app.example.test",
      {.Subject = "u-1", .Groups = {"eng", "ops"}, .Org = "acme", .Via = "entry"}));
  auto t = Check(a.Token, KeySet());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->alg, "RS256");
  EXPECT_EQ(t->header.at("typ"), json::value("JWT"));
  EXPECT_EQ(json::serialize(t->claims),
            R"({"iss":"https://access.example.test/o/acme","aud":"app.example.test","iat":1700000123,)"
            R"("nbf":1700000063,"exp":1700000723,"sub":"u-1","groups":["eng","ops"],"org":"acme","via":"entry"})");
  EXPECT_EQ(a.ExpiresAt, base::FromUnixMillis(1'700'000'723'000));
}

}  // namespace
}  // namespace kestramar::core
