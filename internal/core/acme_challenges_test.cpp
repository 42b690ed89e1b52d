/*
 * Checks how ACME DNS-01 challenge values are kept, expired, answered and accepted. Some tests
 * drive the store directly with an explicit time, while others go through the certificate service,
 * which must agree with the same hand-moved clock. That clock lets expiry be tested at its exact
 * boundary without sleeping. Tests about answers or accepted names first create zones in the test
 * database, because both depend on the external_zones table.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/controlproto/errors.h"
#include "internal/core/certificates.h"
#include "internal/core/domain_certs.h"
#include "internal/core/entry_testing.h"
#include "platform/base/encoding.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

// Challenge compares the whole error with this value, so a refusal must match in text as well as
// code, whether the cause is the name, the zone's state, the flag or the database.
const controlproto::Error kNotServed{"registration_denied", "this node does not serve the name"};

class AcmeChallengeTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself before it uses svc_.
    if (HasFatalFailure()) return;
    svc_->Certificates().ACMEDNS = true;
  }
  void Advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }
  base::TimePoint Now() const { return base::FromUnixMillis(now_ms_.load()); }
  // The label's values with their expiries, as the store holds them.
  std::map<std::string, base::TimePoint> Held(const std::string& label) {
    // Reads the map itself instead of calling values(), which would drop expired values and so
    // hide whether they were still stored.
    std::lock_guard lock(AcmeTXT().mu);
    auto it = AcmeTXT().m.find(label);
    if (it == AcmeTXT().m.end()) return {};
    return it->second;
  }
  // Held returns an empty map both for a missing label and for a label without values; this tells
  // the two apart.
  bool HasEntry(const std::string& label) {
    std::lock_guard lock(AcmeTXT().mu);
    return AcmeTXT().m.contains(label);
  }
  // "ok" or the control error's text.
  std::string Challenge(std::string_view name) {
    auto zone = svc_->Certificates().ACMEChallengeZone(ctx_, name);
    if (zone) return "ok";
    const controlproto::Error* e = controlproto::AsError(zone.error());
    // An unexpected kind of failure becomes its own text, so the caller's comparison fails and
    // shows the message.
    if (e == nullptr) return "not a control error: " + zone.error().message();
    EXPECT_EQ(*e, kNotServed);
    return e->code;
  }
};

TEST_F(AcmeChallengeTest, StoreKeepsAValueOnceRemovesEmptyLabelsAndIgnoresUnknownValues) {
  acmeChallenges& store = AcmeTXT();
  store.set("lbl", "v1", true, Now());
  Advance(3min);
  // The first expiry was minute 10; setting the value again at minute 3 must move it to minute 13.
  store.set("lbl", "v1", true, Now());  // again: one value, expiry moved on
  EXPECT_EQ(Held("lbl"), (std::map<std::string, base::TimePoint>{{"v1", Now() + 10min}}));

  // Removing an unknown value must neither disturb "v1" nor create an entry for a label that was
  // not there.
  store.set("lbl", "never-stored", false, Now());
  store.set("other", "never-stored", false, Now());
  EXPECT_EQ(Held("lbl").size(), 1u);
  EXPECT_FALSE(HasEntry("other"));

  store.set("lbl", "v1", false, Now());
  EXPECT_FALSE(HasEntry("lbl"));
  EXPECT_THAT(store.values("lbl", Now()), IsEmpty());
}

TEST_F(AcmeChallengeTest, ValuesAreLiveOnesInByteOrderAndExpiredOnesAreDropped) {
  acmeChallenges& store = AcmeTXT();
  // "old" expires at minute 10, and the four values set at minute 5 expire at minute 15.
  store.set("lbl", "old", true, Now());
  Advance(5min);
  // Byte order: upper case before lower case, bytes above 0x7f last.
  for (const char* v : {"\xc3\xa9t\xc3\xa9", "b", "B", "a"}) store.set("lbl", v, true, Now());
  Advance(5min);  // "old" is exactly 10 minutes old: expired
  // The first bytes are 0x42, 0x61, 0x62 and 0xc3. Comparing them as signed chars would put the
  // last value first.
  EXPECT_THAT(store.values("lbl", Now()), ElementsAre("B", "a", "b", "\xc3\xa9t\xc3\xa9"));
  // It was the values() call just above that removed "old", so this check has to follow it.
  EXPECT_FALSE(Held("lbl").contains("old"));
  Advance(5min);
  EXPECT_THAT(store.values("lbl", Now()), IsEmpty());
  EXPECT_FALSE(HasEntry("lbl"));
}

TEST_F(AcmeChallengeTest, AnswerIsTheLabelThenItsLiveValues) {
  const std::string label = MakeZone(org_, "shop.test");
  using Answer = std::pair<std::vector<std::string>, bool>;
  // A known zone without any value still answers true with its label alone; only an unknown label
  // gives false.
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, label), (Answer{{label}, true}));

  svc_->Certificates().SetACMEChallenge(label, "stale", true);
  Advance(2s);
  svc_->Certificates().SetACMEChallenge(label, "zz-second", true);
  svc_->Certificates().SetACMEChallenge(label, "aa-first", true);
  // "stale" was set first but comes second, so the order is by bytes and not by time of setting.
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, label), (Answer{{label, "aa-first", "stale", "zz-second"}, true}));

  // The clock now stands at 10:01 after "stale" was set, but only 9:59 after the other two, which
  // therefore stay.
  Advance(10min - 1s);  // "stale" was presented 10 minutes and 1 second ago
  std::string upper = label;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A label without letters would make the case-insensitive lookup below prove nothing.
  ASSERT_NE(upper, label);
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, upper), (Answer{{label, "aa-first", "zz-second"}, true}));

  svc_->Certificates().SetACMEChallenge(label, "aa-first", false);
  svc_->Certificates().SetACMEChallenge(label, "zz-second", false);
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, label), (Answer{{label}, true}));
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, "no-such-label"), (Answer{{}, false}));
  // Any zone counts, whatever its state.
  const std::string pending = MakeZone(org_, "pending.test", false, "pending");
  EXPECT_TRUE(svc_->Certificates().ACMEAnswer(ctx_, pending).second);
}

TEST_F(AcmeChallengeTest, ADatabaseFailureMakesEveryLabelUnknownAndRefusesChallenges) {
  const std::string label = MakeZone(org_, "shop.test");
  svc_->Certificates().SetACMEChallenge(label, "v", true);
  Exec("ALTER TABLE external_zones RENAME TO external_zones_gone");
  // "v" is still held in memory, yet it must not be answered when the zone lookup fails.
  EXPECT_EQ(svc_->Certificates().ACMEAnswer(ctx_, label), (std::pair<std::vector<std::string>, bool>{{}, false}));
  EXPECT_EQ(Challenge("shop.test"), "registration_denied");
  Exec("ALTER TABLE external_zones_gone RENAME TO external_zones");
}

TEST_F(AcmeChallengeTest, ZoneFollowsTheFlagAndThePublicHost) {
  struct Case {
    std::string url;
    std::string want;
  };
  // Port, path and letter case of the public URL must not reach the zone; a URL without a host
  // gives an empty zone.
  for (const Case& c : std::vector<Case>{{"https://access.example.test", "acme.access.example.test"},
                                         {"https://Access.Example.TEST:8443/base/", "acme.access.example.test"},
                                         {"file:///no/host", ""},
                                         {"not a url", ""}}) {
    SetPublicURL(c.url);
    EXPECT_EQ(svc_->Certificates().ACMEZone(), c.want) << c.url;
    // With the flag on, the pointer is set even when the zone is empty. Null is kept for the flag
    // being off, as the end of this test checks.
    ASSERT_NE(svc_->Certificates().ACMEZoneShared(), nullptr);
    EXPECT_EQ(*svc_->Certificates().ACMEZoneShared(), c.want) << c.url;
  }
  // A zone taken before a change keeps its value; the next read follows it.
  SetPublicURL("https://access.example.test");
  const std::shared_ptr<const std::string> held = svc_->Certificates().ACMEZoneShared();
  SetPublicURL("https://other.example.test");
  EXPECT_EQ(*held, "acme.access.example.test");
  EXPECT_EQ(*svc_->Certificates().ACMEZoneShared(), "acme.other.example.test");
  svc_->Certificates().ACMEDNS = false;
  EXPECT_EQ(svc_->Certificates().ACMEZone(), "");
  EXPECT_EQ(svc_->Certificates().ACMEZoneShared(), nullptr);
}

// Challenges are accepted for exactly the names CertName yields in a
// verified, delegated zone.
TEST_F(AcmeChallengeTest, CertNamesAndChallengeNames) {
  MakeZone(org_, "shop.test");
  MakeZone(org_, "pending.test", true, "pending");
  MakeZone(org_, "nodel.test", false);
  struct Case {
    std::string zone, name, cert_name, challenge;
  };
  // For app.shop.test the certificate name is the wildcard, so a challenge for the host name
  // itself is refused. The pending and undelegated zones show that CertName looks only at the
  // names, while acceptance also needs the zone's state.
  const std::vector<Case> cases = {
      {"shop.test", "shop.test", "shop.test", "ok"},
      {"shop.test", "SHOP.test", "shop.test", "ok"},
      {"shop.test", "*.shop.test", "*.shop.test", "ok"},
      {"shop.test", "*.SHOP.TEST", "*.shop.test", "ok"},
      {"shop.test", "app.shop.test", "*.shop.test", "registration_denied"},
      {"shop.test", "a.b.shop.test", "", "registration_denied"},
      {"shop.test", "*.app.shop.test", "", "registration_denied"},
      {"shop.test", "other.test", "", "registration_denied"},
      {"pending.test", "pending.test", "pending.test", "registration_denied"},
      {"pending.test", "*.pending.test", "*.pending.test", "registration_denied"},
      {"nodel.test", "nodel.test", "nodel.test", "registration_denied"},
      {"nodel.test", "*.nodel.test", "*.nodel.test", "registration_denied"},
  };
  for (const Case& c : cases) {
    // CertName takes lower-case names; challenge names are lower-cased first.
    EXPECT_EQ(CertName(c.zone, base::ToLower(c.name)), c.cert_name) << c.name;
    EXPECT_EQ(Challenge(c.name), c.challenge) << c.name;
    // What CertName names in a served zone is a name challenges are taken for.
    if (!c.cert_name.empty() && c.zone == "shop.test") {
      EXPECT_EQ(Challenge(c.cert_name), "ok") << c.cert_name;
    }
  }
  // With the flag off, even the names accepted above are refused.
  svc_->Certificates().ACMEDNS = false;
  EXPECT_EQ(Challenge("shop.test"), "registration_denied");
  EXPECT_EQ(Challenge("*.shop.test"), "registration_denied");
}

}  // namespace
}  // namespace kestramar::core::testing
