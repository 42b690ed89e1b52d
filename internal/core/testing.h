#pragma once
// Test fixture for the domain service: the store fixture plus a Service on
// the store's manual clock, an in-memory log, a recorder of published events
// and principals of every kind. Each area of the service adds its builders.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>

#include "internal/audit/actor.h"
#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/service_options.h"
#include "internal/core/signing.h"
#include "internal/core/teams.h"
#include "internal/db/statement_counter.h"
#include "internal/core/ownership.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/secrets/box.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/core/wireguard.h"
#include "internal/core/wireguard_devices.h"
#include "internal/core/access_rules.h"
#include "internal/core/device_checks.h"
#include "internal/core/device_live.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/tokens.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/events/events.h"
#include "internal/store/testing.h"
#include "platform/base/logger.h"

namespace kestramar::events {
// Events print as "kind org id" in test failures.
inline void PrintTo(const Event& e, std::ostream* os) { *os << '"' << e.Kind << ' ' << e.OrgID << ' ' << e.ID << '"'; }
}  // namespace kestramar::events

namespace kestramar::core {
// The certificate store's state (acme_state.h).
struct acmeLocks;
struct acmeChallenges;
}  // namespace kestramar::core

namespace kestramar::core::testing {

using store::testing::DeviceSpec;
using store::testing::Must;

// Runs a shell command (an oracle such as openssl or oathtool); its
// standard output, and its exit status in `status`.
inline std::string ShellOutput(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

// Every event published on a bus, in order.
class EventRecorder {
 public:
  explicit EventRecorder(events::Bus& bus) {
    bus.Subscribe([this](const events::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  std::vector<events::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "kind org id" per event, for compact comparisons.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Kind + " " + e.OrgID + " " + e.ID);
    return out;
  }
  // The kinds, in order.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Kind);
    return out;
  }
  // The events of one kind, in order.
  std::vector<events::Event> OfKind(std::string_view kind) const {
    std::vector<events::Event> out;
    for (const auto& e : Events())
      if (e.Kind == kind) out.push_back(e);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::Event> events_;
};

// Stand-ins for the hooks that other components install, recording every
// call. Each answers with what the test put in its field (set before the
// call is made).
class RecordingHooks {
 public:
  struct Call {
    std::string hook;  // "ping", "availability", "wireguard_only", "dial" or "logout"
    std::string org_id;
    std::string arg;   // the address, the user id, "resource:port" or the session id
    friend bool operator==(const Call&, const Call&) = default;
  };

  base::Result<GatewayPing> ping = GatewayPing{"192.0.2.1:41641", "", std::chrono::milliseconds(5)};
  std::map<std::string, std::string> unavailable;
  std::set<std::string> wireguard_only;
  // The logout delivery: what it answers, and whether it holds on until
  // its context ends (as a delivery cut short by Close does).
  base::Status logout_result = base::Ok();
  bool logout_waits_for_cancel = false;

  // Installs every stand-in on `svc`.
  void Install(Service& svc);

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(std::string_view hook) const;
  // Waits until `n` logout deliveries have begun.
  void WaitForLogouts(std::size_t n) const;
  // The deliveries that ended because their context ended.
  std::size_t LogoutsCancelled() const {
    std::lock_guard lock(mu_);
    return logouts_cancelled_;
  }

 private:
  void Record(Call call);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;             // guarded by mu_
  std::size_t logouts_ = 0;             // guarded by mu_
  std::size_t logouts_cancelled_ = 0;   // guarded by mu_
};

// A DNS exchange answering from a table, recording every question as
// "server name type". Names absent from the table are NXDOMAIN.
class FakeDNS final : public DNSExchange {
 public:
  // Answers of `fqdn` (with the final dot) for `type`; `rcode` for every
  // question to `server`.
  void Answer(std::string fqdn, DNSType type, std::vector<std::string> records);
  void FailServer(std::string server, int rcode);
  std::vector<std::string> Questions() const;

  base::Result<DNSAnswer> Exchange(const base::Context& ctx, const std::string& server, std::string_view fqdn,
                                   DNSType type, std::chrono::milliseconds timeout) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, DNSType>, std::vector<std::string>> answers_;  // guarded by mu_
  std::map<std::string, int> failing_;                                           // guarded by mu_
  mutable std::vector<std::string> questions_;                                   // guarded by mu_
};

// One row of audit_events or instance_audit_events.
struct AuditRecord {
  std::string action;
  audit::Actor actor;  // SupportAccessID as the details carry it
  std::string target_type;
  std::string target_id;
  std::string details;  // the stored JSON text
};
void PrintTo(const AuditRecord& r, std::ostream* os);

// What an audit record is expected to hold; absent members are not checked.
struct AuditWant {
  std::string action;
  std::optional<audit::Actor> actor = std::nullopt;
  std::optional<std::string> target_type = std::nullopt;
  std::optional<std::string> target_id = std::nullopt;
  // JSON, compared as values (member order and spacing do not matter).
  std::optional<std::string> details = std::nullopt;
};
// Whether two JSON texts hold the same value; false when either is not JSON.
bool SameJSON(std::string_view a, std::string_view b);
// Why `r` differs from `want`, or empty when it matches.
std::string AuditMismatch(const AuditRecord& r, const AuditWant& want);

MATCHER_P(AuditMatches, want, "is an audit record of " + ::testing::PrintToString(want.action)) {
  const std::string why = AuditMismatch(arg, want);
  if (!why.empty()) *result_listener << why;
  return why.empty();
}
//   EXPECT_THAT(AuditRecords(org), ElementsAre(AuditIs({.action = "org.update", .details = "{}"})));
inline auto AuditIs(AuditWant want) { return AuditMatches(std::move(want)); }

// Sign-in foundations: a seeded credential's row id and the token text a
// client presents.
struct SeededToken {
  std::string id;
  std::string token;
};
// Times of a seeded credential in Unix ms; 0 means: expires one hour after
// the store's now, last seen (or used) at the store's now.
struct CredentialTimes {
  std::int64_t expires_ms = 0;
  std::int64_t last_seen_ms = 0;
};

// The cost of the password hashes that tests make: the least a stored hash
// may have. Every sign-in checks at the stored hash's cost, and tests sign
// in often; the production cost is the hashing tests' own.
inline constexpr secrets::PasswordCost kTestPasswordCost{.memory_kib = 8, .time = 1, .lanes = 1};

class DomainTest : public store::testing::StoreTest {
 protected:
  static constexpr const char* kBootstrapURL = "https://access.example.test";

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ServiceOptions options;
    options.dns_exchange = dns_;
    options.clock = limit_clock_;
    options.password_cost = kTestPasswordCost;
    svc_ = New(store(), base::Logger(log_, base::LogLevel::kDebug), kBootstrapURL, options);
    hooks_.Install(*svc_);
    Must(svc_->EnsureInstance(ctx_));
  }
  void TearDown() override {
    svc_.reset();
    StoreTest::TearDown();
  }

  // Principals of an organisation; `user` is the acting user's id where the
  // kind has one.
  static authn::Principal OrgPrincipal(const std::string& org, const std::string& role, const std::string& user) {
    authn::Principal p;
    p.Kind = "user";
    p.OrgID = org;
    p.Role = authz::Role(role);
    p.UserID = user;
    p.Name = user;
    p.IP = "192.0.2.10";
    return p;
  }
  static authn::Principal Owner(const std::string& org, const std::string& user = "owner-1") {
    return OrgPrincipal(org, "owner", user);
  }
  static authn::Principal Admin(const std::string& org, const std::string& user = "admin-1") {
    return OrgPrincipal(org, "admin", user);
  }
  static authn::Principal Auditor(const std::string& org, const std::string& user = "auditor-1") {
    return OrgPrincipal(org, "auditor", user);
  }
  static authn::Principal User(const std::string& org, const std::string& user = "user-1") {
    return OrgPrincipal(org, "user", user);
  }
  // A user who manages at least one network.
  static authn::Principal ManagerUser(const std::string& org, const std::string& user = "manager-1") {
    auto p = OrgPrincipal(org, "user", user);
    p.Manager = true;
    return p;
  }
  static authn::Principal Support(const std::string& org, const std::string& access = "support-1") {
    authn::Principal p;
    p.Kind = "support";
    p.OrgID = org;
    p.Role = authz::Role("admin");
    p.SupportAccessID = access;
    p.SuperadminID = "superadmin-1";
    p.Name = "Support";
    p.IP = "192.0.2.11";
    return p;
  }
  static authn::Principal ServiceAccount(const std::string& org, const std::string& role = "admin",
                                         const std::string& id = "sa-1") {
    authn::Principal p;
    p.Kind = "service_account";
    p.OrgID = org;
    p.Role = authz::Role(role);
    p.ServiceAccountID = id;
    p.Name = "robot";
    p.IP = "192.0.2.12";
    return p;
  }
  static authn::Principal Superadmin(const std::string& id = "superadmin-1") {
    authn::Principal p;
    p.Kind = "superadmin";
    p.SuperadminID = id;
    p.Name = "Root";
    p.IP = "192.0.2.13";
    return p;
  }
  // A context carrying the principal, as the REST API hands it to the service.
  base::Context As(const authn::Principal& p) const { return authn::With(ctx_, p); }

  // The domain error of a failed result, or a test failure.
  template <class T>
  static Error ErrorOf(const base::Result<T>& r) {
    if (r) {
      ADD_FAILURE() << "expected a domain error, got success";
      return {};
    }
    if (const Error* e = AsError(r.error())) return *e;
    ADD_FAILURE() << "not a domain error: " << r.error().message();
    return {};
  }

  // The audit records of `org`, or of the instance, oldest first.
  std::vector<AuditRecord> AuditRecords(const std::string& org);
  std::vector<AuditRecord> InstanceAuditRecords();
  // Their actions only.
  std::vector<std::string> AuditActions(const std::string& org);
  std::vector<std::string> InstanceAuditActions();

  // Counts the statements that every connection of the database starts
  // from now on (transaction control and triggers aside).
  std::shared_ptr<db::StatementCounter> CountStatements() {
    auto counter = std::make_shared<db::StatementCounter>();
    db_->SetStatementObserver(counter);
    return counter;
  }
  // The statements that `fn` runs.
  template <class F>
  std::vector<std::string> StatementsOf(F&& fn) {
    auto counter = CountStatements();
    std::forward<F>(fn)();
    db_->SetStatementObserver(nullptr);
    return counter->Statements();
  }

  // The service's private state, for tests that fill or inspect it.
  ConcurrentMap<signer>& Signers();
  ConcurrentMap<OrgHealth>& Health() { return svc_->health_; }
  ConcurrentMap<reportedContainers>& Containers() { return svc_->containers_; }
  ConcurrentMap<WireGuardLegStatus>& WireGuardLegs() { return svc_->wgLegs_; }
  acmeLocks& AcmeLocks();
  acmeChallenges& AcmeTXT();
  Limiters& ServiceLimiters() { return svc_->limiters_; }

  std::shared_ptr<base::MemoryLogSink> log_ = std::make_shared<base::MemoryLogSink>();
  EventRecorder events_{bus_};
  std::shared_ptr<FakeDNS> dns_ = std::make_shared<FakeDNS>();
  // The clock of the service's rate limits.
  std::shared_ptr<base::ManualClock> limit_clock_ =
      std::make_shared<base::ManualClock>(base::FromUnixMillis(1'700'000'000'000));
  // Installed on svc_ at SetUp; a test that needs a hook absent removes it
  // (svc_->SetGatewayPinger(nullptr)).
  RecordingHooks hooks_;
  std::unique_ptr<Service> svc_;

  // Builders of the areas follow, one block per area, each marked by a
  // comment line naming it.

  // ---- Organisations.

  // A new organisation made by a superadmin through CreateOrg, with its
  // settings row and default zone; the name defaults to "Org <slug>".
  sqlcgen::Org MakeOrg(const std::string& slug, const std::string& name = "") {
    return Must(svc_->CreateOrg(ctx_, Superadmin(), name.empty() ? "Org " + slug : name, slug));
  }

  // ---- Device addresses, quarantine and names.

  // Writes the organisation's address ranges straight into its settings row
  // (created when missing), bypassing the settings checks.
  void SetOrgRanges(const std::string& org, const std::string& ipv4, const std::string& ipv6,
                    const std::string& mapping_v4 = "", const std::string& mapping_v6 = "") {
    Exec("INSERT INTO org_settings (org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, "
         "virtual_pool_v4, dns_upstreams, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '10.200.0.0/16', '[]', 1) "
         "ON CONFLICT (org_id) DO UPDATE SET ipv4_range = ?2, ipv6_range = ?3, mapping_pool_v4 = ?4, "
         "mapping_pool_v6 = ?5",
         {org, ipv4, ipv6, mapping_v4, mapping_v6});
  }
  // A device of `org` (StoreTest::Device) moved to the given addresses.
  std::string DeviceAt(const std::string& org, const std::string& ipv4, const std::string& ipv6) {
    const std::string id = Device(org);
    Exec("UPDATE devices SET ipv4 = ?1, ipv6 = ?2 WHERE id = ?3", {ipv4, ipv6, id});
    return id;
  }

  // ---- Access tokens, service accounts and SCIM enablement.

  // An identity provider `id` of `org`, written through the query layer.
  std::string InsertIdp(const std::string& org, const std::string& id, bool enabled = true) {
    Must(sqlcgen::Queries(db_->Writer())
             .CreateIdp(ctx_, {.ID = id, .OrgID = org, .Name = id, .Preset = "generic",
                               .Issuer = "https://" + id + ".example.test", .ClientID = "client",
                               .ClientSecretEnc = std::nullopt, .Scopes = "[\"openid\"]", .RolesClaimPath = "",
                               .RolesClaimFormat = "string_array", .Enabled = enabled ? 1 : 0,
                               .BootstrapInvitationID = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1,
                               .Passkeys = 0, .PasskeyMaxAgeS = 3600}));
    return id;
  }
  // The organisation's audit rows whose action starts with `prefix`, oldest
  // first, as "action|actor type|actor id|target type|target id|details".
  std::vector<std::string> AuditRows(const std::string& org, const std::string& prefix) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT action, actor_type, actor_id, target_type, target_id, details FROM audit_events "
                             "WHERE org_id = ?1 AND substr(action, 1, length(?2)) = ?2 ORDER BY ts, rowid",
                             {org, prefix});
  }

  // ---- Networks, managers, per-object rights and organisation relay nodes.

  // A user of `org` with an organisation role, local or of identity
  // provider `idp` (see InsertIdp), through the query layer; e-mail
  // "<id>@example.test".
  std::string MakeUser(const std::string& org, const std::string& role = "user", const std::string& idp = "") {
    const std::string id = "u-" + std::to_string(++seq_);
    std::optional<std::string> idp_id;
    if (!idp.empty()) idp_id = idp;
    Must(sqlcgen::Queries(db_->Writer())
             .CreateUser(ctx_, {.ID = id, .OrgID = org, .IdpID = idp_id, .Issuer = idp.empty() ? "" : "https://idp",
                                .Subject = id, .Email = id + "@example.test", .Name = "User " + id,
                                .Status = "active", .IdpValues = "[]", .OrgRole = role,
                                .OrgRoleSource = idp.empty() ? "local" : "idp", .ScimExternalID = std::nullopt,
                                .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A team with its custom roles, and its members: each member is a user
  // id and the name of the role it holds ("" for a plain membership). Made
  // by an owner of `org` through CreateTeam, CreateTeamRole and
  // AddTeamMember, so it leaves their events and audit records: a test
  // that checks those clears the recorder (events_.Clear()) after building,
  // or looks at the records of its own actions only.
  struct MadeTeam {
    std::string id;
    std::map<std::string, std::string> roles;  // role name -> role id
  };
  MadeTeam MakeTeam(const std::string& org, const std::string& name, const std::vector<std::string>& roles = {},
                    const std::vector<std::pair<std::string, std::string>>& members = {}) {
    const authn::Principal by = Owner(org);
    MadeTeam t{Must(svc_->CreateTeam(ctx_, by, name, "")).ID, {}};
    for (const auto& r : roles) {
      t.roles[r] = Must(svc_->CreateTeamRole(ctx_, by, t.id, {.Name = r, .Source = "custom"})).ID;
    }
    for (const auto& [user, role] : members) {
      Must(svc_->AddTeamMember(ctx_, by, t.id, user, role.empty() ? "" : t.roles.at(role)));
    }
    return t;
  }

  // A network of `org` managed by `managers` ("user", "team" or
  // "team_role" subjects), through the query layer.
  std::string MakeNetwork(const std::string& org, const std::string& name,
                          const std::vector<SubjectRef>& managers = {}) {
    const std::string id = "net-" + std::to_string(++seq_);
    sqlcgen::Queries q(db_->Writer());
    Must(q.CreateNetwork(ctx_, {.ID = id, .OrgID = org, .Name = name, .Description = "", .CreatedAt = 1,
                                .UpdatedAt = 1}));
    for (const auto& m : managers) {
      sqlcgen::CreateNetworkManagerParams row;
      row.ID = "nm-" + std::to_string(++seq_);
      row.OrgID = org;
      row.NetworkID = id;
      if (m.Type == "user") row.UserID = m.ID;
      else if (m.Type == "team") row.TeamID = m.ID;
      else row.TeamRoleID = m.ID;
      row.CreatedAt = 1;
      Must(q.CreateNetworkManager(ctx_, row));
    }
    return id;
  }

  // A device of `org` as StoreTest::Device seeds it (kind, owner or
  // network, the gateway hosting a VPN exit, flags):
  //   MakeDevice(org, DeviceSpec::Server(lab).With({"entry"}))
  std::string MakeDevice(const std::string& org, const DeviceSpec& spec) { return Device(org, spec); }

  // ---- Users, teams and team roles.

  // A user of identity provider `idp` (see InsertIdp) whose last upstream
  // sign-in stored `values`, with role source "idp" unless told otherwise,
  // through the query layer.
  std::string MakeIdpUser(const std::string& org, const std::string& idp, const std::vector<std::string>& values,
                          const std::string& role = "user", const std::string& role_source = "idp") {
    const std::string id = "u-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateUser(ctx_, {.ID = id, .OrgID = org, .IdpID = idp, .Issuer = "https://" + idp + ".example.test",
                                .Subject = id, .Email = id + "@example.test", .Name = "User " + id,
                                .Status = "active", .IdpValues = JSONTexts(values), .OrgRole = role,
                                .OrgRoleSource = role_source, .ScimExternalID = std::nullopt,
                                .ScimUserName = std::nullopt, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A JSON array of the texts (plain test values: no quotes or backslashes).
  static std::string JSONTexts(const std::vector<std::string>& values) {
    std::string out = "[";
    for (const auto& v : values) out += (out.size() > 1 ? ",\"" : "\"") + v + "\"";
    return out + "]";
  }
  void SetUserStatus(const std::string& org, const std::string& user, const std::string& status) {
    Exec("UPDATE users SET status = ?1 WHERE org_id = ?2 AND id = ?3", {status, org, user});
  }
  // A role mapping of `idp`: users carrying `value` get organisation role `role`.
  void RoleMapping(const std::string& org, const std::string& idp, const std::string& value, const std::string& role) {
    Must(sqlcgen::Queries(db_->Writer())
             .InsertRoleMapping(ctx_, {.ID = "map-" + std::to_string(++seq_), .OrgID = org, .IdpID = idp,
                                       .Value = value, .OrgRole = role}));
  }
  // A team role of source "idp" (provider `idp`, value `value`) written
  // through the query layer, without reconciling anyone.
  std::string IdpTeamRole(const std::string& org, const std::string& team, const std::string& name,
                          const std::string& idp, const std::string& value) {
    const std::string id = "role-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateTeamRole(ctx_, {.ID = id, .OrgID = org, .TeamID = team, .Name = name, .Source = "idp",
                                    .IdpID = idp, .IdpValue = value, .CreatedAt = 1}));
    return id;
  }
  // A membership made by the identity provider, written as reconciliation would.
  std::string IdpMembership(const std::string& org, const std::string& team, const std::string& user,
                            const std::string& role) {
    const std::string id = "membership-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateMembership(ctx_, {.ID = id, .OrgID = org, .TeamID = team, .UserID = user, .TeamRoleID = role,
                                      .Source = "idp", .CreatedAt = 1}));
    return id;
  }
  // A SCIM group `display_name` with `members`.
  std::string ScimGroup(const std::string& org, const std::string& display_name,
                        const std::vector<std::string>& members) {
    const std::string id = "grp-" + std::to_string(++seq_);
    sqlcgen::Queries q(db_->Writer());
    Must(q.CreateScimGroup(ctx_, {.ID = id, .OrgID = org, .DisplayName = display_name, .ExternalID = std::nullopt,
                                  .CreatedAt = 1, .UpdatedAt = 1}));
    for (const auto& m : members) Must(q.AddScimGroupMember(ctx_, {.OrgID = org, .GroupID = id, .UserID = m}));
    return id;
  }
  // The user's memberships as "team|role|source" (role "" for a plain one), sorted.
  std::vector<std::string> MembershipsOf(const std::string& org, const std::string& user) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT team_id, coalesce(team_role_id, ''), source FROM team_memberships "
                                  "WHERE org_id = ?1 AND user_id = ?2",
                                  {org, user});
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The organisation's test OIDC client "oc-<org>" (public), made on first use.
  std::string TestOIDCClient(const std::string& org) {
    const std::string client = "oc-" + org;
    Exec("INSERT OR IGNORE INTO oidc_clients (id, org_id, name, client_id, type, id_token_ttl_s, access_token_ttl_s, "
         "refresh_token_ttl_s, created_at, updated_at) VALUES (?1, ?2, 'test client', ?1, 'public', 300, 300, 3600, 1, 1)",
         {client, org});
    return client;
  }
  // An open OIDC provider session of `user` (on `device` when given) with one
  // refresh and one access token; the organisation's test client is made on
  // first use.
  std::string InsertOIDCSession(const std::string& org, const std::string& user, const std::string& device = "") {
    const std::string client = TestOIDCClient(org);
    const std::string id = "oidc-" + std::to_string(++seq_);
    sqlcgen::Queries q(db_->Writer());
    std::optional<std::string> device_id;
    if (!device.empty()) device_id = device;
    Must(q.CreateOIDCSession(ctx_, {.ID = id, .OrgID = org, .UserID = user, .DeviceID = device_id, .ClientID = client,
                                    .Kind = "interactive", .Amr = "[]", .Acr = "", .AuthTime = 1, .CreatedAt = 1,
                                    .ExpiresAt = now_ms_ + 3'600'000}));
    Must(q.CreateOIDCRefreshToken(ctx_, {.ID = id + "-rt", .OrgID = org, .SessionID = id, .TokenHash = std::string("h"),
                                         .Scopes = "[]", .CreatedAt = 1, .ExpiresAt = now_ms_ + 3'600'000}));
    Must(q.CreateOIDCAccessToken(ctx_, {.ID = id + "-at", .OrgID = org, .SessionID = id, .ClientID = client,
                                        .UserID = user, .Scopes = "[]", .CreatedAt = 1,
                                        .ExpiresAt = now_ms_ + 300'000}));
    return id;
  }
  // "session|reason|refresh token revoked|access token revoked" (0 or 1) of
  // an OIDC session made by InsertOIDCSession.
  std::string OIDCSessionState(const std::string& org, const std::string& session) {
    auto rows = db::testing::Rows(
        db_->Writer(),
        "SELECT s.revoked_at IS NOT NULL, s.revoke_reason, r.revoked_at IS NOT NULL, a.revoked_at IS NOT NULL "
        "FROM oidc_sessions s JOIN oidc_refresh_tokens r ON r.session_id = s.id "
        "JOIN oidc_access_tokens a ON a.session_id = s.id WHERE s.org_id = ?1 AND s.id = ?2",
        {org, session});
    return rows.empty() ? "" : rows[0];
  }
  // An open web session of `user`.
  std::string WebSession(const std::string& org, const std::string& user) {
    const std::string id = "ses-" + std::to_string(++seq_);
    Exec("INSERT INTO user_sessions (id, org_id, user_id, token_hash, created_at, last_seen_at, expires_at) "
         "VALUES (?1, ?2, ?3, x'00', 1, 1, ?4)",
         {id, org, user, now_ms_ + 3'600'000});
    return id;
  }
  // An open entry-proxy session of `user`; its domain is not made (the
  // foreign keys are off for the one insert).
  std::string EntrySession(const std::string& org, const std::string& user) {
    const std::string id = "ent-" + std::to_string(++seq_);
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO entry_sessions (id, org_id, user_id, domain_id, token_hash, created_at, expires_at, "
         "last_seen_at) VALUES (?1, ?2, ?3, 'no-domain', x'00', 1, ?4, 1)",
         {id, org, user, now_ms_ + 3'600'000});
    Exec("PRAGMA foreign_keys = ON");
    return id;
  }

  // ---- Devices: views, changes, deletion and renumbering.

  // What a device made by MakeDevice carries beyond its DeviceSpec; the
  // defaults are those of StoreTest::Device (approved, with a node key,
  // key expiry off, no capabilities).
  struct DeviceTraits {
    std::optional<std::int64_t> key_expiry_ms = std::nullopt;  // absent: expiry off
    bool approved = true;
    bool blocked = false;
    bool node_key = true;
    bool ephemeral = false;
    std::vector<std::string> capabilities = {};
    std::map<std::string, std::string> flag_configs = {};  // flag -> stored JSON, for flags of the spec
    std::string owner_status = "";                         // the owner user's status, when given
    std::string wireguard = "";                            // a platform: the device is a WireGuard device
    std::string wireguard_host = "";                       // its host device; one is made when empty
  };
  std::string MakeDevice(const std::string& org, const DeviceSpec& spec, const DeviceTraits& t) {
    const std::string id = Device(org, spec);
    Exec("UPDATE devices SET key_expiry = ?1, approved = ?2, blocked = ?3, ephemeral = ?4, host_capabilities = ?5, "
         "node_key = CASE WHEN ?6 THEN node_key END WHERE id = ?7",
         {t.key_expiry_ms ? db::Value(*t.key_expiry_ms) : db::Value(std::monostate{}), t.approved ? 1 : 0, t.blocked ? 1 : 0,
          t.ephemeral ? 1 : 0, JSONTexts(t.capabilities), t.node_key ? 1 : 0, id});
    for (const auto& [flag, config] : t.flag_configs) {
      Exec("UPDATE device_flags SET config = ?1 WHERE device_id = ?2 AND flag = ?3", {config, id, flag});
    }
    if (!t.owner_status.empty()) {
      Exec("UPDATE users SET status = ?1 WHERE id = (SELECT owner_user_id FROM devices WHERE id = ?2)",
           {t.owner_status, id});
    }
    if (!t.wireguard.empty()) {
      const std::string host =
          t.wireguard_host.empty() ? Device(org, DeviceSpec::Person().With({"wireguard"})) : t.wireguard_host;
      const bool network = t.wireguard == "fritzbox" || t.wireguard == "router";
      sqlcgen::CreateWireGuardDeviceParams w;
      w.OrgID = org;
      w.DeviceID = id;
      w.Kind = network ? "network" : "phone";
      w.Platform = t.wireguard;
      w.GatewayDeviceID = host;
      w.ListenerPrivateKeyEnc = std::string("sealed");
      w.ListenerPublicKey = "lpk-" + id;
      w.ClientPublicKey = "cpk-" + id;
      w.AllowedSources = "[]";
      w.EndpointFamily = "auto";
      w.IssuedAt = 1;
      w.CreatedAt = 1;
      Must(sqlcgen::Queries(db_->Writer()).CreateWireGuardDevice(ctx_, w));
    }
    return id;
  }

  // An instance gateway, offered to every organisation or to `orgs` only.
  struct InstanceGatewaySpec {
    std::string name = "";
    std::string status = "active";
    bool exit_enabled = true;
    std::vector<std::string> orgs = {};  // empty: offered to all
  };
  std::string MakeInstanceGateway(const InstanceGatewaySpec& g) {
    const int n = ++seq_;
    const std::string id = "gw-" + std::to_string(n);
    Exec("INSERT INTO shared_gateways (id, name, hostname, exit_enabled, all_orgs, region_id, enrollment_token_hash, "
         "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, x'00', ?7, 1, 1)",
         {id, g.name, g.name + ".example.test", g.exit_enabled ? 1 : 0, g.orgs.empty() ? 1 : 0, n % 899 + 1,
          g.status});
    for (const auto& org : g.orgs) {
      Exec("INSERT INTO shared_gateway_orgs (gateway_id, org_id) VALUES (?1, ?2)", {id, org});
    }
    return id;
  }
  // A VPN exit run by instance gateway `gateway`.
  std::string MakeInstanceVPNExit(const std::string& gateway, const std::string& name) {
    const std::string id = "vx-" + std::to_string(++seq_);
    Exec("INSERT INTO shared_vpn_exits (id, gateway_id, name, type, config_enc, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'wireguard', x'00', 1, 1)",
         {id, gateway, name});
    return id;
  }
  // The stack of `org` on instance gateway `gateway`, serving `vpn_exit`
  // when one is given.
  std::string MakeGatewayStack(const std::string& org, const std::string& gateway, const std::string& vpn_exit = "") {
    const int n = ++seq_;
    const std::string id = "stack-" + std::to_string(n);
    Exec("INSERT INTO devices (id, org_id, name, kind, shared_gateway_id, shared_vpn_exit_id, node_key, ipv4, ipv6, "
         "approved, created_at, updated_at) VALUES (?1, ?2, ?3, 'gateway_stack', ?4, ?5, ?6, ?7, ?8, 1, 1, 1)",
         {id, org, "gw-stack-" + std::to_string(n), gateway, vpn_exit.empty() ? db::Value(std::monostate{}) : db::Value(vpn_exit),
          "nodekey:stack-" + std::to_string(n), "100.64.200." + std::to_string(n % 256),
          "fd7a:115c:a1e0::ff:" + std::to_string(n)});
    return id;
  }
  // The stored "ipv4|ipv6" of a device.
  std::string AddrsOf(const std::string& device) {
    auto rows = db::testing::Rows(db_->Writer(), "SELECT ipv4, ipv6 FROM devices WHERE id = ?1", {device});
    return rows.empty() ? "" : rows[0];
  }
  // The quarantine end of an address of `org`, or -1 when it has none.
  std::int64_t QuarantinedUntil(const std::string& org, const std::string& addr) {
    return Count("SELECT coalesce((SELECT until FROM ip_quarantine WHERE org_id = ?1 AND addr = ?2), -1)", {org, addr});
  }

  // ---- Subnet routes and virtual ranges.

  // A route of `device` written with plain SQL.
  struct RouteSpec {
    std::string source = "manual";
    std::string status = "pending";
    std::string virtual_cidr = "";  // empty: none
  };
  std::string MakeRoute(const std::string& org, const std::string& device, const std::string& cidr,
                        const RouteSpec& r) {
    const std::string id = "route-" + std::to_string(++seq_);
    Exec("INSERT INTO routes (id, org_id, device_id, cidr, source, status, approved_by, approved_at, virtual_cidr, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, 1)",
         {id, org, device, cidr, r.source, r.status, r.status == "approved" ? "someone" : "",
          r.status == "approved" ? db::Value(std::int64_t{1}) : db::Value(std::monostate{}),
          r.virtual_cidr.empty() ? db::Value(std::monostate{}) : db::Value(r.virtual_cidr)});
    return id;
  }
  std::string MakeRoute(const std::string& org, const std::string& device, const std::string& cidr) {
    return MakeRoute(org, device, cidr, RouteSpec{});
  }
  // The organisation's routes as "device|cidr|source|status|virtual range", sorted.
  std::vector<std::string> RouteRows(const std::string& org) {
    auto rows = db::testing::Rows(db_->Writer(),
                                  "SELECT device_id, cidr, source, status, coalesce(virtual_cidr, '') FROM routes "
                                  "WHERE org_id = ?1",
                                  {org});
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // An address of one of the app address tables ("app_addresses",
  // "local_app_addresses") for a resource id that need not exist (the
  // foreign keys are off for the one insert).
  void AppAddress(const std::string& table, const std::string& org, const std::string& resource,
                  const std::string& ipv4) {
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO " + table + " (org_id, resource_id, ipv4, created_at) VALUES (?1, ?2, ?3, 1)",
         {org, resource, ipv4});
    Exec("PRAGMA foreign_keys = ON");
  }
  // An address `org` gives to an app of partner `app_org`.
  void ForeignAppAddress(const std::string& org, const std::string& app_org, const std::string& resource,
                         const std::string& ipv4) {
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO foreign_app_addresses (org_id, resource_id, app_org_id, ipv4, created_at) "
         "VALUES (?1, ?2, ?3, ?4, 1)",
         {org, resource, app_org, ipv4});
    Exec("PRAGMA foreign_keys = ON");
  }
  // Addresses in `org` of device `device` of partner `device_org`.
  void ForeignAddress(const std::string& org, const std::string& device_org, const std::string& device,
                      const std::string& ipv4, const std::string& ipv6) {
    Exec("INSERT INTO foreign_addresses (org_id, device_id, device_org_id, ipv4, ipv6, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 1)",
         {org, device, device_org, ipv4, ipv6});
  }
  // An accepted share of a resource of `org` with `partner` (the resource
  // need not exist).
  void SharePartner(const std::string& org, const std::string& partner) {
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id, "
         "created_at, updated_at) VALUES (?1, ?2, 'no-resource', ?3, 'accepted', 'user', 'someone', 1, 1)",
         {"share-" + std::to_string(++seq_), org, partner});
    Exec("PRAGMA foreign_keys = ON");
  }

  // ---- Device registration.

  // Machine and node keys numbered `n`: 32 bytes, the first two holding n.
  static controlproto::MachineKey MachineKeyOf(int n) { return controlproto::MachineKey::FromBytes(KeyBytesOf(n, 1)); }
  static controlproto::NodeKey NodeKeyOf(int n) { return controlproto::NodeKey::FromBytes(KeyBytesOf(n, 2)); }
  static controlproto::Hostinfo HostinfoOf(const std::string& hostname, const std::string& os = "linux") {
    controlproto::Hostinfo hi;
    hi.hostname = hostname;
    hi.os = os;
    hi.osVersion = "6.1";
    hi.agentVersion = "1.0.0";
    hi.capabilities = {"exit"};
    return hi;
  }
  // A register call of machine `machine` presenting node key `node`, from
  // 192.0.2.50, with no token: the interactive flow unless the machine is
  // a device holding that key.
  static RegisterInput RegisterInputOf(int machine, int node, const std::string& hostname = "host") {
    RegisterInput in;
    in.Machine = MachineKeyOf(machine);
    in.Req.version = 1;
    in.Req.nodeKey = NodeKeyOf(node);
    in.Req.discoKey = controlproto::DiscoKey::FromBytes(KeyBytesOf(node, 3));
    in.Req.hostinfo = HostinfoOf(hostname);
    in.IP = "192.0.2.50";
    return in;
  }
  static controlproto::KeyBytes KeyBytesOf(int n, std::uint8_t kind) {
    controlproto::KeyBytes b{};
    b[0] = static_cast<std::uint8_t>(n >> 8);
    b[1] = static_cast<std::uint8_t>(n);
    b[31] = kind;
    return b;
  }
  // The control-protocol error of a failed result, or a test failure.
  template <class T>
  static controlproto::Error ProtoErrorOf(const base::Result<T>& r) {
    if (r) {
      ADD_FAILURE() << "expected a control-protocol error, got success";
      return {};
    }
    if (const auto* e = controlproto::AsError(r.error())) return *e;
    ADD_FAILURE() << "not a control-protocol error: " << r.error().message();
    return {};
  }

  // ---- WireGuard devices.

  // A WireGuard device as creation leaves it: a device row (id a UUID, no
  // node key yet, key expiry off) and its record, whose sealed columns are
  // sealed as the service opens them. Seeded through the query layer until
  // the service creates such devices itself.
  struct WireGuardRecordSpec {
    std::string platform = "iphone";
    std::string shared_gateway = "";  // the hosting instance gateway, or
    std::string gateway_device = "";  // the hosting organisation gateway device
    std::string name = "";            // "" for "wg-<n>"
    std::string id = "";              // "" for a new UUID
    std::string owner = "";           // "" for a new active user
    std::string lan_cidr = "";
    std::string lan_address = "";
    std::string allowed_sources = "[]";
    std::string listener_private = "";  // "" for a new key
    std::string client_public = "";     // "" for a new key
    bool enroll = true;                 // with a pending enrolment token
    std::string enroll_secret = "";     // "" for a new one
  };
  struct MadeWireGuardRecord {
    std::string device;
    std::string listener_private;
    std::string listener_public;
    std::string client_public;
    std::string enroll_token;  // its text; empty without one
  };
  MadeWireGuardRecord MakeWireGuardRecord(const std::string& org, const WireGuardRecordSpec& s) {
    const int n = ++seq_;
    MadeWireGuardRecord out;
    out.device = s.id.empty() ? secrets::NewID() : s.id;
    const bool network = s.platform == "fritzbox" || s.platform == "router";
    std::string owner = s.owner;
    if (owner.empty()) {
      owner = "wg-user-" + std::to_string(n);
      db::testing::InsertUser(db_->Writer(), owner, org, owner + "@example.test", "U");
    }
    sqlcgen::Queries q(db_->Writer());
    sqlcgen::CreateDeviceParams d;
    d.ID = out.device;
    d.OrgID = org;
    d.Name = s.name.empty() ? "wg-" + std::to_string(n) : s.name;
    d.Kind = network ? "stationary_user" : "otg_user";
    d.OwnerUserID = owner;
    d.IPv4 = "100.64.9." + std::to_string(n % 256);
    d.IPv6 = "fd7a:115c:a1e0::9:" + std::to_string(n);
    d.HostCapabilities = "[]";
    d.Approved = 1;
    d.ApprovedBy = "auto";
    d.CreatedAt = 1;
    d.UpdatedAt = 1;
    Must(q.CreateDevice(ctx_, d));

    if (s.listener_private.empty()) {
      std::tie(out.listener_private, out.listener_public) = wgKeyPair();
    } else {
      out.listener_private = s.listener_private;
      out.listener_public = "listener-public-" + out.device;
    }
    out.client_public = s.client_public.empty() ? wgKeyPair().second : s.client_public;
    const secrets::Box& box = store().Box;
    sqlcgen::CreateWireGuardDeviceParams w;
    w.OrgID = org;
    w.DeviceID = out.device;
    w.Kind = network ? "network" : "phone";
    w.Platform = s.platform;
    w.SharedGatewayID = nullStr(s.shared_gateway);
    w.GatewayDeviceID = nullStr(s.gateway_device);
    w.ListenerPrivateKeyEnc = box.Seal(out.listener_private, wireGuardSealBinding("listener_private_key_enc", out.device));
    w.ListenerPublicKey = out.listener_public;
    w.ClientPublicKey = out.client_public;
    if (s.enroll) {
      secrets::Token t = secrets::NewTokenWithID("wge", out.device);
      if (!s.enroll_secret.empty()) t.secret = s.enroll_secret;
      out.enroll_token = t.Text();
      w.EnrollTokenHash = secrets::HashSecret(t.secret);
      w.EnrollTokenEnc = box.Seal(out.enroll_token, wireGuardSealBinding("enroll_token_enc", out.device));
    }
    w.LANCIDR = nullStr(s.lan_cidr);
    w.LANAddress = nullStr(s.lan_address);
    w.AllowedSources = s.allowed_sources;
    w.EndpointFamily = "auto";
    w.IssuedHash = "issued";
    w.IssuedAt = 1;
    w.CreatedAt = 1;
    Must(q.CreateWireGuardDevice(ctx_, w));
    return out;
  }
  // The service's host rules over the read pool.
  base::Result<wgHost> ChooseWireGuardHost(const std::string& org, const std::string& gateway_id) {
    return svc_->chooseWireGuardHost(ctx_, store().Org(org), org, gateway_id);
  }
  base::Result<wgHost> WireGuardHostOf(const std::string& org, const std::string& device) {
    const auto q = store().Org(org);
    return svc_->wireGuardHost(ctx_, q, org, Must(q.GetWireGuardDevice(ctx_, device)));
  }
  base::Result<wgConfParams> WireGuardParams(const std::string& org, const std::string& device, bool strict) {
    const auto q = store().Org(org);
    const auto record = Must(q.GetWireGuardDevice(ctx_, device));
    auto host = svc_->wireGuardHost(ctx_, q, org, record);
    if (!host) return base::Fail(host.error());
    return svc_->wgParams(ctx_, q, org, record, deviceOf(Must(q.GetDevice(ctx_, device))).Device, *host, strict);
  }

  // ---- Instance gateways.

  // What MakeGateway creates; an exit gateway serving every organisation
  // unless told otherwise.
  struct GatewaySpec {
    std::string name = "Edge";
    bool relay = false;
    bool entry = false;
    bool exit = true;
    std::optional<bool> wireguard = std::nullopt;
    std::vector<std::string> orgs = {};  // empty: all organisations
  };
  static SharedGatewayInput GatewayInputOf(const GatewaySpec& g) {
    SharedGatewayInput in;
    in.Name = g.name;
    in.Hostname = "gw.example.test";
    in.Relay = g.relay;
    in.Entry = g.entry;
    in.Exit = g.exit;
    in.RegionCode = "eu";
    in.AllOrgs = g.orgs.empty();
    in.OrgIDs = g.orgs;
    in.WireGuard = g.wireguard;
    return in;
  }
  // A gateway created by a superadmin through CreateSharedGateway.
  CreatedSharedGateway MakeGateway(const GatewaySpec& g) {
    return Must(svc_->CreateSharedGateway(ctx_, Superadmin().Actor(), GatewayInputOf(g)));
  }
  sqlcgen::SharedGateway GatewayRow(const std::string& id) { return Must(store().Instance().GetSharedGateway(ctx_, id)); }
  // A gateway enrolled by machine `machine` with node key `node`; its row.
  sqlcgen::SharedGateway MakeEnrolledGateway(const GatewaySpec& g, int machine = 900, int node = 900) {
    const auto made = MakeGateway(g);
    Must(svc_->Register(ctx_, NodeTokenInputOf(made.Token, machine, node)));
    return GatewayRow(made.Gateway.Gateway.ID);
  }
  // A register call of `machine` presenting `node` and the node token.
  static RegisterInput NodeTokenInputOf(const std::string& token, int machine, int node) {
    RegisterInput in = RegisterInputOf(machine, node, "gateway");
    in.Req.nodeToken = token;
    return in;
  }
  static controlproto::DiscoKey DiscoKeyOf(int n) { return controlproto::DiscoKey::FromBytes(KeyBytesOf(n, 3)); }
  // A VPN exit of `gateway` with its configuration sealed as the stacks
  // open it, through the query layer.
  std::string MakeSealedVPNExit(const std::string& gateway, const std::string& name,
                                const std::string& config = "[Interface]", const std::string& type = "wireguard") {
    const std::string id = "vpn-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateSharedVPNExit(ctx_, {.ID = id,
                                         .GatewayID = gateway,
                                         .Name = name,
                                         .Type = type,
                                         .ConfigEnc = store().Box.Seal(
                                             config, secrets::SealBinding("shared_vpn_exits", "config_enc", id)),
                                         .CreatedAt = 1}));
    return id;
  }
  // An app of `org` on a new device with a public name of kind "external"
  // in the given verification status, through the query layer.
  std::string MakeExternalDomain(const std::string& org, const std::string& fqdn,
                                 const std::string& status = "verified") {
    const std::string host = MakeDevice(org, DeviceSpec::Person());
    const std::string resource = "app-" + std::to_string(++seq_);
    const sqlcgen::Queries q(db_->Writer());
    Must(q.CreateResource(ctx_, {.ID = resource, .OrgID = org, .Name = resource, .Description = "", .Kind = "app",
                                 .HostDeviceID = host, .GatewayDeviceID = std::nullopt,
                                 .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                 .CIDR = std::nullopt, .FailureMode = std::nullopt,
                                 .FailoverDeviceID = std::nullopt, .Icon = "", .CreatedAt = 1, .UpdatedAt = 1}));
    Must(q.CreateDomain(ctx_, {.ID = "dom-" + std::to_string(++seq_), .OrgID = org, .FQDN = fqdn,
                               .Kind = "external", .ResourceID = resource, .ResourcePortID = std::nullopt,
                               .InternalOnly = 0, .PublicPaths = "[]", .MaxSessionAgeS = std::nullopt,
                               .InjectHeaders = 1, .ZoneID = std::nullopt, .VerificationStatus = status,
                               .CreatedAt = 1, .UpdatedAt = 1}));
    return resource;
  }
  // An internet resource of `org` whose failover exit is `failover`.
  std::string MakeFailoverResource(const std::string& org, const std::string& failover) {
    const std::string exit = MakeDevice(org, DeviceSpec::Person());
    const std::string resource = "inet-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateResource(ctx_, {.ID = resource, .OrgID = org, .Name = resource, .Description = "",
                                    .Kind = "internet", .HostDeviceID = std::nullopt, .GatewayDeviceID = exit,
                                    .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                    .CIDR = std::nullopt, .FailureMode = "failover", .FailoverDeviceID = failover,
                                    .Icon = "", .CreatedAt = 1, .UpdatedAt = 1}));
    return resource;
  }

  // ---- Resources, views, gateway routes and app icons.

  // A resource of `org` made through CreateResource by `by` (an owner of
  // `org` when absent).
  ResourceView MakeResource(const std::string& org, ResourceInput in,
                            const std::optional<authn::Principal>& by = std::nullopt) {
    return Must(svc_->CreateResource(ctx_, by ? *by : Owner(org), std::move(in)));
  }
  // An access rule on `resource`, written through the query layer; exactly
  // one subject is set.
  struct RuleSpec {
    std::string user = "";
    std::string team = "";
    std::string team_role = "";
    std::string path = "any";
    std::string device_check = "";
    std::int64_t valid_from = 0;
    std::optional<std::int64_t> valid_until = std::nullopt;
    bool approval_required = false;
    std::string approved_by = "";
    std::vector<std::string> domains = {};  // public-name ids of a "domains" rule
    std::vector<std::string> ports = {};    // port ids the rule names
  };
  std::string SeedRule(const std::string& org, const std::string& resource, const RuleSpec& r) {
    const std::string id = "rule-" + std::to_string(++seq_);
    const auto opt = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    const sqlcgen::Queries q(db_->Writer());
    Must(q.CreateAccessRule(ctx_, {.ID = id, .OrgID = org, .UserID = opt(r.user), .TeamID = opt(r.team),
                                   .TeamRoleID = opt(r.team_role), .DeviceID = std::nullopt, .Everyone = 0,
                                   .ResourceID = resource, .Description = "", .Path = r.path,
                                   .DeviceCheckID = opt(r.device_check), .ValidFrom = r.valid_from,
                                   .ValidUntil = r.valid_until, .MaxSessionAgeS = std::nullopt,
                                   .ApprovalRequired = r.approval_required ? 1 : 0, .SshUsers = "[]",
                                   .InternetMode = "optional", .ApprovedBy = r.approved_by,
                                   .ApprovedAt = std::nullopt, .CreatedByType = "user", .CreatedByID = "owner-1",
                                   .CreatedAt = ++rule_seq_, .UpdatedAt = 1}));
    for (const auto& d : r.domains) Must(q.AddAccessRuleDomain(ctx_, {.OrgID = org, .AccessRuleID = id, .DomainID = d}));
    for (const auto& port : r.ports) {
      Must(q.AddAccessRulePort(ctx_, {.OrgID = org, .AccessRuleID = id, .ResourcePortID = port}));
    }
    return id;
  }
  // A public name of `resource`, through the query layer: "internal", or
  // "external" in verification status `status`; bound to `port` when given.
  struct PublicNameSpec {
    std::string kind = "internal";
    std::string status = "verified";
    bool internal_only = false;
    std::string port = "";
  };
  std::string SeedPublicName(const std::string& org, const std::string& resource, const std::string& fqdn,
                             const PublicNameSpec& n) {
    const std::string id = "dom-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateDomain(ctx_, {.ID = id, .OrgID = org, .FQDN = fqdn, .Kind = n.kind, .ResourceID = resource,
                                  .ResourcePortID = n.port.empty() ? std::nullopt : std::optional<std::string>(n.port),
                                  .InternalOnly = n.internal_only ? 1 : 0, .PublicPaths = "[]",
                                  .MaxSessionAgeS = std::nullopt, .InjectHeaders = 1, .ZoneID = std::nullopt,
                                  .VerificationStatus = n.kind == "external" ? std::optional<std::string>(n.status)
                                                                             : std::nullopt,
                                  .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A device check, through the query layer; `os` is the stored JSON list.
  std::string SeedDeviceCheck(const std::string& org, const std::string& name, const std::string& min_agent = "",
                              const std::string& os = "[]", bool disk_encryption = false) {
    const std::string id = "check-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateDeviceCheck(ctx_, {.ID = id, .OrgID = org, .Name = name, .Description = "",
                                       .MinAgentVersion = min_agent, .OSRequirements = os,
                                       .RequireDiskEncryption = disk_encryption ? 1 : 0, .RequireScreenLock = 0,
                                       .ForbidRoot = 0, .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A subnet resource routed through `gateway`, through the query layer:
  // no routes, events or audit records come with it.
  void SeedSubnet(const std::string& org, const std::string& id, const std::string& gateway,
                  const std::string& cidr) {
    Must(sqlcgen::Queries(db_->Writer())
             .CreateResource(ctx_, {.ID = id, .OrgID = org, .Name = "lan", .Description = "", .Kind = "subnet",
                                    .HostDeviceID = std::nullopt, .GatewayDeviceID = gateway,
                                    .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                    .CIDR = cidr, .FailureMode = std::nullopt, .FailoverDeviceID = std::nullopt,
                                    .Icon = "", .CreatedAt = 1, .UpdatedAt = 1}));
  }
  // The service's resource hooks as the views read them.
  std::optional<std::map<std::string, std::string>> ResourceAvailability(const std::string& org) {
    return svc_->resourceAvailability(ctx_, org);
  }
  std::optional<std::set<std::string>> WireGuardOnlyOf(const std::string& org, const std::string& user) {
    return svc_->wireGuardOnly(ctx_, org, user);
  }
  std::shared_ptr<const OrgHealth> ResourceHealthOf(const std::string& org) { return svc_->resourceHealth(org); }
  std::int64_t rule_seq_ = 0;  // rule creation times, in the order made

  // ---- WireGuard device creation.

  // One WireGuard device of each platform for `user` on host `gateway` (an
  // instance gateway id or an organisation gateway device id), made through
  // CreateWireGuardDevice; the created devices and configurations by platform.
  std::map<std::string, std::pair<WireGuardDevice, WireGuardConfig>> MakeWireGuardDevicesOfEveryPlatform(
      const std::string& org, const std::string& user, const std::string& gateway) {
    std::map<std::string, std::pair<WireGuardDevice, WireGuardConfig>> out;
    for (const char* platform : {"iphone", "ipad", "android_tv", "other", "fritzbox", "router"}) {
      WireGuardDeviceInput in{.Platform = platform, .GatewayID = gateway};
      if (in.Platform == "fritzbox") in.LANAddress = "192.168.178.1/24";
      if (in.Platform == "router") in.LAN = "192.168.20.0/24";
      out.emplace(platform, Must(svc_->CreateWireGuardDevice(ctx_, User(org, user), in)));
    }
    return out;
  }

  // ---- Access rules, device checks and the access explanation.

  // An access rule made through CreateAccessRule by `by` (an owner of `org`
  // when absent); its view as read back after the commit.
  AccessRuleView MakeRule(const std::string& org, AccessRuleInput in,
                          const std::optional<authn::Principal>& by = std::nullopt) {
    return Must(svc_->CreateAccessRule(ctx_, by ? *by : Owner(org), std::move(in)));
  }
  // A device check of `org` made through SaveDeviceCheck by an owner.
  DeviceCheckView MakeDeviceCheck(const std::string& org, DeviceCheckInput in) {
    return Must(svc_->SaveDeviceCheck(ctx_, Owner(org), "", std::move(in)));
  }
  // What a device's agent reports about its machine; an unset posture
  // member is one the agent does not report.
  struct PostureReport {
    std::string os = "linux";
    std::string os_version = "6.1";
    std::string agent_version = "1.4.0";
    controlproto::Posture posture = {};
  };
  // One report of the agent of `device`, through UpdateDeviceLive.
  Status ReportPosture(const std::string& org, const std::string& device, const PostureReport& report) {
    controlproto::Hostinfo h;
    h.hostname = "host-" + device;
    h.os = report.os;
    h.osVersion = report.os_version;
    h.agentVersion = report.agent_version;
    h.posture = report.posture;
    DeviceLive live;
    live.Hostinfo = std::move(h);
    live.DiscoKey = "discokey:" + std::string(64, 'd');
    return svc_->UpdateDeviceLive(ctx_, org, device, live);
  }
  // A device of `user` (approved and unblocked unless `traits` says
  // otherwise) whose agent has sent `report`.
  std::string MakeReportingDevice(const std::string& org, const std::string& user,
                                  const PostureReport& report, const DeviceTraits& traits) {
    const std::string id = MakeDevice(org, DeviceSpec::Person().OwnedBy(user), traits);
    Must(ReportPosture(org, id, report));
    return id;
  }
  std::string MakeReportingDevice(const std::string& org, const std::string& user, const PostureReport& report) {
    return MakeReportingDevice(org, user, report, DeviceTraits{});
  }

  // ---- Sign-in foundations: credentials seeded through the query layer,
  // each with a real token whose secret matches its stored verifier. The
  // limiters' clock is limit_clock_; the credentials' times are the
  // store's (now_ms_).

  std::int64_t ExpiryOf(const CredentialTimes& t) const { return t.expires_ms ? t.expires_ms : now_ms_ + 3'600'000; }
  std::int64_t LastSeenOf(const CredentialTimes& t) const { return t.last_seen_ms ? t.last_seen_ms : now_ms_.load(); }
  // A web session of `user`, signed in by password.
  SeededToken SeedWebSession(const std::string& org, const std::string& user, const CredentialTimes& t = {}) {
    return SeedSession(org, user, std::nullopt, t);
  }
  // A web session opened by the support access `access` (SeedSupportAccess).
  SeededToken SeedSupportSession(const std::string& org, const std::string& access, const CredentialTimes& t = {}) {
    return SeedSession(org, std::nullopt, access, t);
  }
  SeededToken SeedSession(const std::string& org, std::optional<std::string> user, std::optional<std::string> access,
                          const CredentialTimes& t) {
    const secrets::Token token = secrets::NewToken("ses");
    const bool by_user = user.has_value();
    Must(sqlcgen::Queries(db_->Writer())
             .CreateUserSession(ctx_, {.ID = token.id, .OrgID = org, .UserID = std::move(user),
                                       .SupportAccessID = std::move(access),
                                       .TokenHash = secrets::HashSecret(token.secret), .IP = "192.0.2.10",
                                       .UserAgent = "test", .CreatedAt = now_ms_, .LastSeenAt = LastSeenOf(t),
                                       .ExpiresAt = ExpiryOf(t), .AuthTime = now_ms_,
                                       .Amr = by_user ? "[\"pwd\"]" : "[]"}));
    return {token.id, token.Text()};
  }
  // A superadmin named `username` (its password hash is not a real one).
  std::string SeedSuperadmin(const std::string& username) {
    const std::string id = "sadm-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateSuperadmin(ctx_, {.ID = id, .Username = username, .PasswordHash = "$argon2id$unused",
                                      .WebAuthnUserID = std::string(16, 'w'), .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  // A support access of `superadmin` into `org`, started at now_ms_.
  std::string SeedSupportAccess(const std::string& org, const std::string& superadmin, const CredentialTimes& t = {}) {
    const std::string id = "sup-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateSupportAccess(ctx_, {.ID = id, .SuperadminID = superadmin, .OrgID = org, .Reason = "ticket 1",
                                         .StartedAt = now_ms_, .ExpiresAt = ExpiryOf(t)}));
    return id;
  }
  // A personal access token of `user`, never used.
  SeededToken SeedAccessToken(const std::string& org, const std::string& user, const CredentialTimes& t = {}) {
    const secrets::Token token = secrets::NewToken("pat");
    Must(sqlcgen::Queries(db_->Writer())
             .CreateAccessToken(ctx_, {.ID = token.id, .OrgID = org, .UserID = user, .Name = "cli",
                                       .ExpiresAt = ExpiryOf(t), .TokenHash = secrets::HashSecret(token.secret),
                                       .CreatedAt = now_ms_}));
    return {token.id, token.Text()};
  }
  // A service account of `role` named "robot-<n>" with its token, never used.
  SeededToken SeedServiceAccount(const std::string& org, const std::string& role = "admin",
                                 const CredentialTimes& t = {}) {
    const secrets::Token token = secrets::NewToken("sa");
    Must(sqlcgen::Queries(db_->Writer())
             .CreateServiceAccount(ctx_, {.ID = token.id, .OrgID = org, .Name = "robot-" + std::to_string(++seq_),
                                          .OrgRole = role, .ExpiresAt = ExpiryOf(t),
                                          .TokenHash = secrets::HashSecret(token.secret), .CreatedAt = now_ms_}));
    return {token.id, token.Text()};
  }
  // The password checks the service has made so far (Service::checkPassword).
  std::int64_t PasswordChecks() const { return svc_->passwordChecks_.load(); }
  base::Result<bool> CheckPassword(std::string_view password, std::string_view hash) {
    return svc_->checkPassword(password, hash);
  }

  // ---- ACME challenges: sets the public URL of the instance settings and
  // drops the cached settings, as a change through the settings would.
  void SetPublicURL(const std::string& url) {
    Exec("UPDATE instance_settings SET public_url = ?1", {url});
    Must(store().Write(ctx_, [](store::Tx& tx) -> base::Status {
      tx.Emit(events::kInstanceSettings, "", "");
      return base::Ok();
    }));
  }

  // ---- Shares between organisations, share addresses, containers and app
  // groups.

  // The address plan of an organisation made by MakeOrgWithPlan.
  struct OrgPlan {
    std::string ipv4 = "100.64.0.0/10";
    std::string ipv6 = "fd7a:115c:a1e0:ab12::/64";
    std::string virtual_pool = "10.200.0.0/16";
  };
  // An organisation made through CreateOrg whose settings row then gets the
  // plan's device ranges and virtual pool, bypassing the settings checks
  // (its mapping pools stay as made).
  sqlcgen::Org MakeOrgWithPlan(const std::string& slug, const OrgPlan& plan) {
    sqlcgen::Org org = MakeOrg(slug);
    Exec("UPDATE org_settings SET ipv4_range = ?1, ipv6_range = ?2, virtual_pool_v4 = ?3 WHERE org_id = ?4",
         {plan.ipv4, plan.ipv6, plan.virtual_pool, org.ID});
    return org;
  }
  // The needs the policy compiler hands to AllocateShareAddrs: device
  // `device` of `device_org` needs addresses in `owner`; app `app` of
  // `app_org` needs an address of `owner`'s virtual pool.
  static policy::AddrNeed AddrNeedOf(const std::string& owner, const std::string& device_org,
                                     const std::string& device) {
    return {.Owner = owner, .DeviceOrg = device_org, .DeviceID = device};
  }
  static policy::AppNeed AppNeedOf(const std::string& owner, const std::string& app_org, const std::string& app,
                                   bool local = false) {
    return {.Owner = owner, .AppOrg = app_org, .AppID = app, .Local = local};
  }
};

// The control server's side of a registration: a register call, then
// status calls while the answer is "needs_auth", each made after the
// "instance.registration" event of the pending id the last call returned.
// The wait is bounded like the control server's long poll.
class ControlDriver {
 public:
  ControlDriver(Service& svc, events::Bus& bus) : svc_(svc) {
    // Handlers stay for the bus's lifetime: they hold the shared state.
    bus.Subscribe(
        [state = state_](const events::Event& e) {
          std::lock_guard lock(state->mu);
          state->woken.insert(e.ID);
          state->changed.notify_all();
        },
        {events::kInstanceRegistration});
  }
  base::Result<controlproto::RegisterResponse> Register(const base::Context& ctx, const RegisterInput& in) {
    return svc_.Register(ctx, in);
  }

  // ---- Instance gateways: the control routes of gateway agents, each
  // answered as the control server writes it, status and JSON body.
  struct Reply {
    int status = 0;
    std::string body;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  // "/register".
  Reply RegisterReply(const base::Context& ctx, const RegisterInput& in);
  // "/stack" from the channel of `machine`, with the body as sent.
  Reply Stack(const base::Context& ctx, const controlproto::MachineKey& machine, std::string_view body);
  // The "stacks" of the map served to the gateway of `machine`: the live
  // report of `node` and `hostinfo` first, then the list, only while the
  // gateway is active with that machine and node key.
  Reply GatewayMapStacks(const base::Context& ctx, const controlproto::MachineKey& machine,
                         const controlproto::NodeKey& node, const controlproto::Hostinfo& hostinfo);
  // The reply of a failed control request.
  static Reply ErrorReply(const base::Failure& f);
  // The register call of the node a gateway runs for a WireGuard device,
  // presenting the device's enrolment token.
  base::Result<controlproto::RegisterResponse> Register(const base::Context& ctx, RegisterInput in,
                                                        const std::string& enroll_token) {
    in.Req.enrollToken = enroll_token;
    return svc_.Register(ctx, in);
  }
  // A report of a device's node, as the control server passes its WireGuard
  // leg on.
  void Report(const std::string& org, const std::string& device, const controlproto::Report& report) {
    if (report.wireguard) svc_.SetWireGuardLeg(org, device, *report.wireguard);
  }
  // Status calls until the answer is not "needs_auth" or no event came
  // within `limit`; the last answer.
  base::Result<controlproto::RegisterResponse> Wait(const base::Context& ctx, const controlproto::MachineKey& machine,
                                                    std::chrono::seconds limit = std::chrono::seconds(55)) {
    for (;;) {
      RegistrationStatusReply r = svc_.RegistrationStatus(ctx, machine);
      if (!r.Reply || r.Reply->state != "needs_auth") return std::move(r.Reply);
      std::unique_lock lock(state_->mu);
      if (!state_->changed.wait_for(lock, limit, [&] { return state_->woken.contains(r.PendingID); })) {
        return std::move(r.Reply);
      }
      state_->woken.erase(r.PendingID);
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::string> woken;  // guarded by mu: pending ids announced
  };
  Service& svc_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestramar::core::testing
