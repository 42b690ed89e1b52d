#include "internal/core/principals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/secrets/password.h"

namespace kestramar::core {
namespace {

using store::testing::Must;
using testing::DeviceSpec;
using testing::SeededToken;

// Every field of a principal, so that a mismatch shows which one.
std::string Fields(const authn::Principal& p) {
  return "Kind=" + p.Kind + " OrgID=" + p.OrgID + " Role=" + p.Role.str() + " UserID=" + p.UserID +
         " AccessTokenID=" + p.AccessTokenID + " ServiceAccountID=" + p.ServiceAccountID +
         " SupportAccessID=" + p.SupportAccessID + " SuperadminID=" + p.SuperadminID + " AdminStage=" + p.AdminStage +
         " SessionID=" + p.SessionID + " Manager=" + (p.Manager ? "true" : "false") + " Name=" + p.Name +
         " IP=" + p.IP;
}
// The fields, or the failure's text.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  if (!r) return "failure: " + r.error().message();
  if constexpr (std::is_same_v<T, authn::Principal>) {
    return Fields(*r);
  } else {
    return *r ? Fields(**r) : "no principal";
  }
}

constexpr const char* kIP = "198.51.100.7";

class PrincipalsTest : public testing::DomainTest {
 protected:
  // A fresh organisation per case, so that suspending one changes no other.
  std::string NewOrg() { return Org("org" + std::to_string(++orgs_)); }
  void SetOrgStatus(const std::string& org, const std::string& status) {
    Exec("UPDATE orgs SET status = ?1 WHERE id = ?2", {status, org});
  }
  std::string EmailOf(const std::string& user) { return user + "@example.test"; }
  // The fields a case expects of a principal; IP is always the caller's.
  struct Want {
    std::string Kind = "", OrgID = "", Role = "", UserID = "", AccessTokenID = "", ServiceAccountID = "",
                SupportAccessID = "", SuperadminID = "", SessionID = "";
    bool Manager = false;
    std::string Name = "";
  };
  static std::string Expected(const Want& w) {
    authn::Principal p;
    p.Kind = w.Kind;
    p.OrgID = w.OrgID;
    p.Role = w.Role;
    p.UserID = w.UserID;
    p.AccessTokenID = w.AccessTokenID;
    p.ServiceAccountID = w.ServiceAccountID;
    p.SupportAccessID = w.SupportAccessID;
    p.SuperadminID = w.SuperadminID;
    p.SessionID = w.SessionID;
    p.Manager = w.Manager;
    p.Name = w.Name;
    p.IP = kIP;
    return Fields(p);
  }
  // A token text with the last character of its secret changed.
  static std::string WrongSecret(std::string token) {
    token.back() = token.back() == 'a' ? 'b' : 'a';
    return token;
  }
  std::optional<std::int64_t> Column(const std::string& sql, const std::string& id) {
    auto rows = db::testing::Rows(db_->Writer(), sql, {id});
    if (rows.empty() || rows[0].empty() || rows[0] == "NULL") return std::nullopt;
    return std::stoll(rows[0]);
  }
  int orgs_ = 0;
};

struct CredentialCase {
  const char* name;
  bool bearer;  // presented as a bearer token, else as the session cookie
  // Seeds the state and returns the token text and the outcome expected.
  std::function<std::pair<std::string, std::string>()> seed;
};

TEST_F(PrincipalsTest, SessionsAndBearerTokens) {
  const std::string kInvalid = "failure: invalid credential";
  const std::string kMalformed = "failure: malformed token";
  const std::int64_t now = now_ms_;
  const std::vector<CredentialCase> cases = {
      {"user session", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org, "admin");
         const SeededToken s = SeedWebSession(org, user);
         return std::pair{s.token, Expected({.Kind = "user", .OrgID = org, .Role = "admin", .UserID = user,
                                                .SessionID = s.id, .Name = EmailOf(user)})};
       }},
      {"user session, manager through a team role", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const MadeTeam team = MakeTeam(org, "ops", {"lead"}, {{user, "lead"}});
         MakeNetwork(org, "lab", {SubjectRef{"team_role", team.roles.at("lead")}});
         const SeededToken s = SeedWebSession(org, user);
         return std::pair{s.token, Expected({.Kind = "user", .OrgID = org, .Role = "user", .UserID = user,
                                                .SessionID = s.id, .Manager = true, .Name = EmailOf(user)})};
       }},
      {"session expiring this millisecond", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken s = SeedWebSession(org, user, {.expires_ms = now});
         return std::pair{s.token, Expected({.Kind = "user", .OrgID = org, .Role = "user", .UserID = user,
                                                .SessionID = s.id, .Name = EmailOf(user)})};
       }},
      {"session expired a millisecond ago", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{SeedWebSession(org, user, {.expires_ms = now - 1}).token, kInvalid};
       }},
      {"revoked session", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken s = SeedWebSession(org, user);
         Exec("UPDATE user_sessions SET revoked_at = 1 WHERE id = ?1", {s.id});
         return std::pair{s.token, kInvalid};
       }},
      {"session with a wrong secret", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{WrongSecret(SeedWebSession(org, user).token), kInvalid};
       }},
      {"unknown session", false, [&] { return std::pair{secrets::NewToken("ses").Text(), kInvalid}; }},
      {"session of a suspended organisation", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken s = SeedWebSession(org, user);
         SetOrgStatus(org, "suspended");
         return std::pair{s.token, kInvalid};
       }},
      {"session of a suspended user", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken s = SeedWebSession(org, user);
         SetUserStatus(org, user, "suspended");
         return std::pair{s.token, kInvalid};
       }},
      {"session token as a bearer token", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{SeedWebSession(org, user).token, kInvalid};
       }},
      {"access token in the session cookie", false,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{SeedAccessToken(org, user).token, kMalformed};
       }},
      {"no token at all in the session cookie", false, [&] { return std::pair{std::string("nonsense"), kMalformed}; }},
      {"bearer without the token prefix", true, [&] { return std::pair{std::string("nonsense"), kInvalid}; }},
      {"bearer of another kind", true, [&] { return std::pair{secrets::NewToken("wgp").Text(), kInvalid}; }},
      {"bearer of kind pat but no token form", true,
       [&] { return std::pair{std::string("kmr_pat_0123_short"), kMalformed}; }},
      {"personal access token", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org, "owner");
         const SeededToken t = SeedAccessToken(org, user);
         return std::pair{t.token, Expected({.Kind = "user", .OrgID = org, .Role = "owner", .UserID = user,
                                                .AccessTokenID = t.id, .Name = EmailOf(user)})};
       }},
      {"personal access token of a network manager", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         MakeNetwork(org, "lab", {SubjectRef{"user", user}});
         const SeededToken t = SeedAccessToken(org, user, {.expires_ms = now});
         return std::pair{t.token, Expected({.Kind = "user", .OrgID = org, .Role = "user", .UserID = user,
                                                .AccessTokenID = t.id, .Manager = true, .Name = EmailOf(user)})};
       }},
      {"expired personal access token", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{SeedAccessToken(org, user, {.expires_ms = now - 1}).token, kInvalid};
       }},
      {"personal access token with a wrong secret", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         return std::pair{WrongSecret(SeedAccessToken(org, user).token), kInvalid};
       }},
      {"personal access token of a deleted user", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken t = SeedAccessToken(org, user);
         SetUserStatus(org, user, "deleted");
         return std::pair{t.token, kInvalid};
       }},
      {"personal access token of a suspended organisation", true,
       [&] {
         const std::string org = NewOrg(), user = MakeUser(org);
         const SeededToken t = SeedAccessToken(org, user);
         SetOrgStatus(org, "suspended");
         return std::pair{t.token, kInvalid};
       }},
      {"service account", true,
       [&] {
         const std::string org = NewOrg();
         const SeededToken t = SeedServiceAccount(org, "user");
         const std::string name = Must(store().Auth().GetServiceAccountForAuth(ctx_, t.id)).Name;
         return std::pair{t.token, Expected({.Kind = "service_account", .OrgID = org, .Role = "user",
                                                .ServiceAccountID = t.id, .Name = name})};
       }},
      {"expired service account", true,
       [&] { return std::pair{SeedServiceAccount(NewOrg(), "admin", {.expires_ms = now - 1}).token, kInvalid}; }},
      {"service account with a wrong secret", true,
       [&] { return std::pair{WrongSecret(SeedServiceAccount(NewOrg()).token), kInvalid}; }},
      {"service account of a suspended organisation", true,
       [&] {
         const std::string org = NewOrg();
         const SeededToken t = SeedServiceAccount(org);
         SetOrgStatus(org, "suspended");
         return std::pair{t.token, kInvalid};
       }},
      {"support session of a suspended organisation", false,
       [&] {
         const std::string org = NewOrg(), admin = SeedSuperadmin("root" + org);
         const std::string access = SeedSupportAccess(org, admin);
         const SeededToken s = SeedSupportSession(org, access);
         SetOrgStatus(org, "suspended");
         return std::pair{s.token, Expected({.Kind = "support", .OrgID = org, .Role = "admin",
                                                .SupportAccessID = access, .SuperadminID = admin,
                                                .SessionID = s.id, .Name = "root" + org})};
       }},
      {"support session of an ended access", false,
       [&] {
         const std::string org = NewOrg(), access = SeedSupportAccess(org, SeedSuperadmin("root" + org));
         const SeededToken s = SeedSupportSession(org, access);
         Exec("UPDATE support_accesses SET ended_at = ?1 WHERE id = ?2", {now, access});
         return std::pair{s.token, kInvalid};
       }},
      {"support session of an expired access", false,
       [&] {
         const std::string org = NewOrg();
         const std::string access = SeedSupportAccess(org, SeedSuperadmin("root" + org), {.expires_ms = now - 1});
         return std::pair{SeedSupportSession(org, access).token, kInvalid};
       }},
  };
  for (const CredentialCase& c : cases) {
    const auto [token, want] = c.seed();
    const std::string got = Outcome(c.bearer ? svc_->ResolveBearer(ctx_, token, kIP)
                                             : svc_->ResolveOrgSession(ctx_, token, kIP));
    EXPECT_EQ(got, want) << c.name;
  }
  // The refusals are the plain sentinels, nothing the caller could tell apart.
  EXPECT_TRUE(svc_->ResolveBearer(ctx_, "nonsense", kIP).error().Is(kInvalidCredential));
  EXPECT_TRUE(svc_->ResolveOrgSession(ctx_, "nonsense", kIP).error().Is(kMalformedToken));
}

// The last-seen (or last-used) time moves only when more than 60 s old,
// in a write of its own.
TEST_F(PrincipalsTest, TouchesAtMostOnceAMinute) {
  const std::string org = NewOrg(), user = MakeUser(org);
  const std::int64_t t0 = now_ms_;
  const struct {
    const char* name;
    SeededToken credential;
    bool bearer;
    const char* column;
  } cases[] = {
      {"web session", SeedWebSession(org, user), false, "SELECT last_seen_at FROM user_sessions WHERE id = ?1"},
      {"access token", SeedAccessToken(org, user), true, "SELECT last_used_at FROM access_tokens WHERE id = ?1"},
      {"service account", SeedServiceAccount(org), true, "SELECT last_used_at FROM service_accounts WHERE id = ?1"},
  };
  auto resolve = [&](const auto& c) {
    return c.bearer ? svc_->ResolveBearer(ctx_, c.credential.token, kIP)
                    : svc_->ResolveOrgSession(ctx_, c.credential.token, kIP);
  };
  for (const auto& c : cases) {
    now_ms_ = t0;
    Must(resolve(c));  // a session seen now stays; a token never used is touched at once
    EXPECT_EQ(Column(c.column, c.credential.id), std::optional<std::int64_t>(t0)) << c.name;
    now_ms_ = t0 + 60'000;
    const auto statements = StatementsOf([&] { Must(resolve(c)); });
    EXPECT_EQ(Column(c.column, c.credential.id), std::optional<std::int64_t>(t0)) << c.name;
    for (const std::string& s : statements) EXPECT_EQ(s.find("UPDATE"), std::string::npos) << c.name << ": " << s;
    now_ms_ = t0 + 60'001;
    Must(resolve(c));
    EXPECT_EQ(Column(c.column, c.credential.id), std::optional<std::int64_t>(t0 + 60'001)) << c.name;
  }
}

// A touch that cannot get the writer in time is given up; the request
// still gets its principal.
TEST_F(PrincipalsTest, AFailedTouchStillResolves) {
  const std::string org = NewOrg(), user = MakeUser(org);
  const SeededToken s = SeedWebSession(org, user, {.last_seen_ms = now_ms_ - 120'000});
  std::promise<void> entered, release;
  std::thread writer([&] {
    Must(store().Write(ctx_, [&](store::Tx&) {
      entered.set_value();
      release.get_future().wait();
      return base::Ok();
    }));
  });
  entered.get_future().wait();
  const std::size_t armed = limit_clock_->ArmedTimers();
  auto resolved = std::async(std::launch::async, [&] { return svc_->ResolveOrgSession(ctx_, s.token, kIP); });
  ASSERT_TRUE(limit_clock_->WaitArmedTimers(armed + 1, std::chrono::seconds(30)));
  limit_clock_->Advance(kTouchTimeout + std::chrono::milliseconds(1));
  const auto p = resolved.get();
  release.set_value();
  writer.join();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SessionID, s.id);
  EXPECT_EQ(Column("SELECT last_seen_at FROM user_sessions WHERE id = ?1", s.id),
            std::optional<std::int64_t>(now_ms_ - 120'000))
      << "the touch was given up";
}

// A read that fails (here: its context is cancelled) is that failure, so
// that a busy or failing database answers as an error of the server, never
// as a refused credential.
TEST_F(PrincipalsTest, AFailedReadIsNoRefusal) {
  const std::string org = NewOrg(), user = MakeUser(org);
  const std::string pat = SeedAccessToken(org, user).token;
  const std::string sa = SeedServiceAccount(org).token;
  const std::string ses = SeedWebSession(org, user).token;
  const base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  for (const auto& [what, got] : {std::pair{"access token", svc_->ResolveBearer(cancelled, pat, kIP)},
                                  std::pair{"service account", svc_->ResolveBearer(cancelled, sa, kIP)},
                                  std::pair{"session", svc_->ResolveOrgSession(cancelled, ses, kIP)}}) {
    ASSERT_FALSE(got) << what;
    EXPECT_FALSE(got.error().Is(kInvalidCredential)) << what << ": " << got.error().message();
  }
  // With a live context the same credentials resolve.
  EXPECT_TRUE(svc_->ResolveBearer(ctx_, pat, kIP));
  EXPECT_TRUE(svc_->ResolveOrgSession(ctx_, ses, kIP));
}

TEST_F(PrincipalsTest, Devices) {
  const std::int64_t now = now_ms_;
  struct DeviceCase {
    const char* name;
    std::function<std::pair<std::string, std::string>(const std::string& org)> seed;  // device id, outcome
  };
  const std::vector<DeviceCase> cases = {
      {"active device of a user",
       [&](const std::string& org) {
         const std::string user = MakeUser(org, "auditor");
         const std::string dev = MakeDevice(org, DeviceSpec::Person().OwnedBy(user));
         return std::pair{dev, Expected({.Kind = "user", .OrgID = org, .Role = "auditor", .UserID = user,
                                            .Name = EmailOf(user)})};
       }},
      {"device of a network manager",
       [&](const std::string& org) {
         const std::string user = MakeUser(org);
         const MadeTeam team = MakeTeam(org, "ops", {}, {{user, ""}});
         MakeNetwork(org, "lab", {SubjectRef{"team", team.id}});
         const std::string dev = MakeDevice(org, DeviceSpec::Phone().OwnedBy(user));
         return std::pair{dev, Expected({.Kind = "user", .OrgID = org, .Role = "user", .UserID = user,
                                            .Manager = true, .Name = EmailOf(user)})};
       }},
      {"device without an owner",
       [&](const std::string& org) {
         return std::pair{MakeDevice(org, DeviceSpec::Server(MakeNetwork(org, "servers"))),
                          std::string("no principal")};
       }},
      {"pending approval",
       [&](const std::string& org) {
         return std::pair{MakeDevice(org, DeviceSpec::Person().OwnedBy(MakeUser(org)), {.approved = false}),
                          std::string("failure: device_inactive: this device is not active")};
       }},
      {"key expired",
       [&](const std::string& org) {
         return std::pair{MakeDevice(org, DeviceSpec::Person().OwnedBy(MakeUser(org)), {.key_expiry_ms = now}),
                          std::string("failure: device_inactive: this device is not active")};
       }},
      {"blocked",
       [&](const std::string& org) {
         return std::pair{MakeDevice(org, DeviceSpec::Person().OwnedBy(MakeUser(org)), {.blocked = true}),
                          std::string("failure: device_inactive: this device is not active")};
       }},
      {"suspended owner",
       [&](const std::string& org) {
         const std::string user = MakeUser(org);
         const std::string dev = MakeDevice(org, DeviceSpec::Person().OwnedBy(user));
         SetUserStatus(org, user, "suspended");
         return std::pair{dev, std::string("failure: device_inactive: this device is not active")};
       }},
      {"suspended organisation",
       [&](const std::string& org) {
         const std::string dev = MakeDevice(org, DeviceSpec::Person().OwnedBy(MakeUser(org)));
         SetOrgStatus(org, "suspended");
         return std::pair{dev, std::string("failure: org_suspended: the organization is suspended")};
       }},
      {"unknown device",
       [&](const std::string&) { return std::pair{std::string("no-such-device"),
                                                  std::string("failure: not_found: device not found")}; }},
  };
  for (const DeviceCase& c : cases) {
    const std::string org = NewOrg();
    const auto [device, want] = c.seed(org);
    const auto statements = StatementsOf([&] {
      EXPECT_EQ(Outcome(svc_->DevicePrincipal(ctx_, org, device, kIP)), want) << c.name;
    });
    for (const std::string& s : statements) EXPECT_EQ(s.find("UPDATE"), std::string::npos) << c.name << ": " << s;
  }
  const Error e = ErrorOf(svc_->DevicePrincipal(ctx_, NewOrg(), "no-such-device", kIP));
  EXPECT_EQ(e.Status, 404);
  const std::string org = NewOrg();
  const Error inactive =
      ErrorOf(svc_->DevicePrincipal(ctx_, org, MakeDevice(org, DeviceSpec::Person(), {.blocked = true}), kIP));
  EXPECT_EQ(inactive.Status, 403);
}

TEST_F(PrincipalsTest, Logout) {
  const std::string org = NewOrg(), user = MakeUser(org);
  const authn::Principal bearer = Must(svc_->ResolveBearer(ctx_, SeedAccessToken(org, user).token, kIP));
  EXPECT_TRUE(StatementsOf([&] { Must(svc_->Logout(ctx_, bearer)); }).empty()) << "nothing to end, nothing written";

  const SeededToken s = SeedWebSession(org, user);
  const authn::Principal p = Must(svc_->ResolveOrgSession(ctx_, s.token, kIP));
  const std::int64_t first = now_ms_;
  Must(svc_->Logout(ctx_, p));
  now_ms_ += 5'000;
  Must(svc_->Logout(ctx_, p));
  EXPECT_EQ(Column("SELECT revoked_at FROM user_sessions WHERE id = ?1", s.id), std::optional<std::int64_t>(first));
  EXPECT_EQ(Outcome(svc_->ResolveOrgSession(ctx_, s.token, kIP)), "failure: invalid credential");
}

TEST_F(PrincipalsTest, PasswordChecksAreCounted) {
  const std::string hash = secrets::HashPassword("correct horse battery", testing::kTestPasswordCost);
  EXPECT_EQ(PasswordChecks(), 0);
  EXPECT_TRUE(Must(CheckPassword("correct horse battery", hash)));
  EXPECT_FALSE(Must(CheckPassword("wrong", hash)));
  EXPECT_FALSE(CheckPassword("x", "not a hash"));
  EXPECT_EQ(PasswordChecks(), 3);
}

}  // namespace
}  // namespace kestramar::core
