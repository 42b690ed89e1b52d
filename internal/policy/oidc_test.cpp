/*
 * Runs the OIDC verdicts against one JSON snapshot that each test loads afresh, with the clock
 * passed in as an offset from kNow. Tables of cases cover plain user checks, silent sign-in by
 * device, and sessions that already exist. The two client builders choose which branch is under
 * test: one binds the client to an application, the other gives it a subject list. The last test
 * also edits the JSON text to suspend the organisation.
 */
#include <gtest/gtest.h>

#include "internal/policy/oidc.h"
#include "internal/policy/test_util.h"

namespace kestramar::policy {
namespace {

using namespace std::chrono_literals;
using testing::kNow;
using testing::Load;

// Ann signed in exactly one hour before kNow; Bob left team ops; Cat is
// suspended; Dan never signed in.
constexpr std::string_view kOIDC = R"({
  "org": {"id": "o1", "slug": "acme"},
  "users": [{"id": "ann", "lastLogin": "2026-03-01T11:00:00Z"}, {"id": "bob", "lastLogin": "2026-03-01T11:30:00Z"},
            {"id": "cat", "active": false, "lastLogin": "2026-03-01T11:30:00Z"}, {"id": "dan"}],
  "teams": {"ops": "ops"},
  "memberships": [{"user": "ann", "team": "ops"}, {"user": "dan", "team": "ops"}],
  "networks": {"n1": "office"},
  "devices": [
    {"id": "ann-good", "owner": "ann", "posture": {"diskEncryption": true}},
    {"id": "ann-bad", "owner": "ann", "posture": {"diskEncryption": false}},
    {"id": "ann-home", "owner": "ann", "wireguard": "network"},
    {"id": "ann-new", "owner": "ann", "approved": false},
    {"id": "bob-laptop", "owner": "bob"},
    {"id": "cat-laptop", "owner": "cat"},
    {"id": "dan-laptop", "owner": "dan"},
    {"id": "box", "kind": "stationary_network", "network": "n1"}
  ],
  "deviceChecks": {"disk": {"name": "disk", "diskEncryption": true}},
  "apps": [{"id": "checked"}, {"id": "mixed-a"}, {"id": "mixed-b"}, {"id": "aged"}, {"id": "public"}],
  "rules": [
    {"id": "r1", "subject": "user:ann", "app": "checked", "check": "disk"},
    {"id": "ma1", "subject": "team:ops", "app": "mixed-a", "check": "disk", "created": "2026-01-01T00:00:00Z"},
    {"id": "ma2", "subject": "user:ann", "app": "mixed-a", "maxSessionAge": "30m", "created": "2026-01-02T00:00:00Z"},
    {"id": "mb1", "subject": "user:ann", "app": "mixed-b", "maxSessionAge": "30m", "created": "2026-01-01T00:00:00Z"},
    {"id": "mb2", "subject": "team:ops", "app": "mixed-b", "check": "disk", "created": "2026-01-02T00:00:00Z"},
    {"id": "r-aged", "subject": "user:ann", "app": "aged", "maxSessionAge": "1h"},
    {"id": "r-all", "subject": "everyone", "app": "public", "path": "external_only"},
    {"id": "r-dev", "subject": "device:ann-good", "app": "public"}
  ]
})";

// Subjects and Posture stay empty, so the verdict rests on the rules of `app`.
OIDCClient ForApp(std::string app, bool silent = true) {
  OIDCClient c;
  c.App = std::move(app);
  c.Silent = silent;
  return c;
}

// App stays empty, which makes the code read Subjects and Posture. In the fixture Ann and Dan are
// members of ops, Bob is not.
OIDCClient ForOps(Duration max_age = Duration::zero(), std::string posture = "") {
  OIDCClient c;
  c.Silent = true;
  c.MaxSessionAge = max_age;
  c.Posture = std::move(posture);
  Subject team;
  team.TeamID = "ops";
  c.Subjects = {team};
  return c;
}

TEST(OIDC, UserAllowed) {
  auto s = Load(kOIDC);
  struct Case {
    const char* name;
    OIDCClient client;
    const char* user;
    TimePoint now;
    bool want;
  };
  // Ann's sign-in at 11:00 plus the one hour of rule r-aged ends at 12:00, which is kNow: refused
  // at that moment, admitted one second before. The application "checked" has a single rule with a
  // device check, and this call passes no device.
  const Case cases[] = {
      {"rule with a device check never admits without a device", ForApp("checked"), "ann", kNow, false},
      {"subject team", ForOps(), "ann", kNow, true},
      {"membership ended", ForOps(), "bob", kNow, false},
      {"suspended user", ForOps(), "cat", kNow, false},
      {"missing user", ForOps(), "nobody", kNow, false},
      {"no application, no subjects", OIDCClient{}, "ann", kNow, false},
      {"rules for everyone and for devices cover no user", ForApp("public"), "ann", kNow, false},
      // A rule's session age ends exactly at LastLogin + age.
      {"rule age reached", ForApp("aged"), "ann", kNow, false},
      {"rule age one second short", ForApp("aged"), "ann", kNow - 1s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(OIDCUserAllowed(*s, c.client, c.user, c.now), c.want) << c.name;
}

TEST(OIDC, SilentLogin) {
  auto s = Load(kOIDC);
  struct Case {
    const char* name;
    OIDCClient client;
    const char* device;
    TimePoint now;
    std::string want;  // the user id on success, else "!" + reason
  };
  // The order of the checks decides some reasons. Cat's laptop reads device_inactive and not
  // not_allowed because the device's state is tested before the owner's rights. In the mixed
  // applications Ann's 30 minutes ended at 11:30, so that rule is refused at kNow; with ann-bad
  // the disk rule fails as well, while with ann-good it admits her and the earlier refusal is
  // dropped.
  const Case cases[] = {
      {"device passes the rule's check", ForApp("checked"), "ann-good", kNow, "ann"},
      {"device fails the rule's check", ForApp("checked"), "ann-bad", kNow, "!posture"},
      {"silent sign-in off", ForApp("checked", false), "ann-good", kNow, "!silent_login_off"},
      {"unknown device", ForOps(), "ghost", kNow, "!device_unknown"},
      {"device of a network", ForOps(), "box", kNow, "!team_device"},
      {"home network", ForOps(), "ann-home", kNow, "!home_network"},
      {"pending device", ForOps(), "ann-new", kNow, "!device_inactive"},
      {"suspended owner", ForOps(), "cat-laptop", kNow, "!device_inactive"},
      {"not in the client's subjects", ForOps(), "bob-laptop", kNow, "!not_allowed"},
      {"client check passes", ForOps(Duration::zero(), "disk"), "ann-good", kNow, "ann"},
      {"client check fails", ForOps(Duration::zero(), "disk"), "ann-bad", kNow, "!posture"},
      {"client check missing", ForOps(Duration::zero(), "gone"), "ann-good", kNow, "!posture"},
      // The client's own limit: exactly its age since the sign-in passes.
      {"client age reached exactly", ForOps(1h), "ann-good", kNow, "ann"},
      {"client age exceeded", ForOps(1h), "ann-good", kNow + 1s, "!session_age"},
      {"never signed in", ForOps(1h), "dan-laptop", kNow, "!session_age"},
      // Among refusals the session age outranks the device check, in
      // either order of the rules.
      {"check then age", ForApp("mixed-a"), "ann-bad", kNow, "!session_age"},
      {"age then check", ForApp("mixed-b"), "ann-bad", kNow, "!session_age"},
      {"age refused, check passed", ForApp("mixed-b"), "ann-good", kNow, "ann"},
  };
  for (const Case& c : cases) {
    SilentResult r = SilentLogin(*s, c.client, c.device, c.now);
    // The "!" keeps a reason from being mistaken for a user id, so one string can hold either
    // outcome.
    EXPECT_EQ(r.reason.empty() ? r.user_id : "!" + r.reason, c.want) << c.name;
    if (!r.reason.empty()) {
      // The comparison above looks only at the reason of a refusal, so a user id left in the
      // result would go unnoticed without this.
      EXPECT_TRUE(r.user_id.empty()) << c.name;
    }
  }
}

TEST(OIDC, SessionValid) {
  auto s = Load(kOIDC);
  const OIDCClient ops = ForOps(1h);
  struct Case {
    const char* user;
    const char* device;
    const char* want;
  };
  // An empty device takes the browser path, where the user and the subject list decide. A device
  // that exists but has another owner, such as Bob's laptop for Ann, must read the same as a
  // missing one.
  const Case cases[] = {
      {"ann", "", ""},
      {"bob", "", "not_allowed"},  // the membership ended
      {"cat", "", "user_inactive"},
      {"ghost", "", "user_inactive"},
      {"ann", "bob-laptop", "device_unknown"},
      {"ann", "ghost", "device_unknown"},
      {"ann", "ann-home", "home_network"},
      {"ann", "ann-new", "device_inactive"},
      // Silent sign-in and the client's age limit do not apply to sessions.
      {"ann", "ann-good", ""},
  };
  // With silent sign-in off, SilentLogin would refuse each of these at once; the sessions must not
  // notice.
  OIDCClient quiet = ops;
  quiet.Silent = false;
  for (const Case& c : cases) {
    // At kNow + 1h Ann's sign-in is two hours old, twice the client's limit, and her sessions must
    // still hold.
    EXPECT_EQ(OIDCSessionValid(*s, quiet, c.user, c.device, kNow + 1h), c.want) << c.user << " " << c.device;
  }

  // A suspended organisation: devices read "org_suspended".
  std::string text(kOIDC);
  // 14 is the length of the text searched for, quotes and space included. If the fixture's spacing
  // changes, find returns npos and replace throws.
  text.replace(text.find(R"("slug": "acme")"), 14, R"("slug": "acme", "active": false)");
  auto off = Load(text);
  EXPECT_FALSE(OIDCUserAllowed(*off, ops, "ann", kNow));
  // Ann herself is still active, so the first check lets her through and the organisation's state
  // shows up later, as a different reason with and without a device.
  EXPECT_EQ(OIDCSessionValid(*off, ops, "ann", "ann-good", kNow), "device_inactive");
  EXPECT_EQ(OIDCSessionValid(*off, ops, "ann", "", kNow), "not_allowed");
}

}  // namespace
}  // namespace kestramar::policy
