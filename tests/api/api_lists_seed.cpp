// Prepares a data directory for the benchmark of the organisation's long
// lists: organisation "alpha" with its owner and a personal access token
// of the owner, and `rows` rows in each list an administrator reads whole:
// users (every tenth in a team, every seventh with a passkey), devices of
// every kind owned by them or in one network with flags, auth keys of that
// network, access rules on one app resource (one per user) and audit
// records. Prints one "name=value" line each: admin_token, org_id.
//
//   km-api-lists-seed <data dir> <master key, base64> <public URL> <rows>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/audit/audit.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

base::Status SeedRows(const base::Context& ctx, store::Tx& tx, const std::string& org, const std::string& owner,
                      int rows) {
  auto q = tx.Org(org);
  const std::int64_t now = tx.NowMillis();
  const std::string net = secrets::NewID(), team = secrets::NewID(), app = secrets::NewID();
  KM_TRY(q.CreateNetwork(ctx, {.ID = net, .OrgID = org, .Name = "servers", .Description = "", .CreatedAt = now,
                               .UpdatedAt = now}));
  KM_TRY(q.CreateTeam(ctx, {.ID = team, .OrgID = org, .Name = "ops", .Description = "", .CreatedAt = now,
                            .UpdatedAt = now}));
  std::vector<std::string> users;
  users.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    const std::string id = secrets::NewID(), n = std::to_string(i);
    users.push_back(id);
    KM_TRY(q.CreateUser(ctx, {.ID = id, .OrgID = org, .IdpID = std::nullopt, .Issuer = "", .Subject = id,
                              .Email = "user" + n + "@alpha.test", .Name = "User " + n,
                              .Status = i % 50 == 49 ? "suspended" : "active", .IdpValues = "[]",
                              .OrgRole = i % 20 == 0 ? "admin" : "user", .OrgRoleSource = "local",
                              .CreatedAt = now, .UpdatedAt = now}));
    if (i % 10 == 0) {
      KM_TRY(q.CreateMembership(ctx, {.ID = secrets::NewID(), .OrgID = org, .TeamID = team, .UserID = id,
                                      .TeamRoleID = std::nullopt, .Source = "local", .CreatedAt = now}));
    }
    if (i % 7 == 0) {
      KM_TRY(q.CreateUserPasskey(ctx, {.ID = secrets::NewID(), .OrgID = org, .UserID = id, .Name = "key",
                                       .CredentialID = "cred-" + n, .Credential = "{}", .CreatedAt = now}));
    }
  }
  std::string first_device;
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const int k = i % 10;
    sqlcgen::CreateDeviceParams d;
    d.ID = secrets::NewID();
    d.OrgID = org;
    d.Name = "device-" + n;
    d.Kind = k < 5 ? "stationary_user" : k < 8 ? "otg_user" : "stationary_network";
    if (k < 8) d.OwnerUserID = users[i];
    if (k >= 8) d.NetworkID = net;
    d.MachineKey = "mkey:" + n;
    d.NodeKey = "nodekey:" + n;
    d.IPv4 = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    d.IPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
    d.Hostname = d.Name;
    d.OS = k < 5 ? "linux" : "android";
    d.OSVersion = "14";
    d.AgentVersion = "0.7.3";
    d.HostCapabilities = k >= 8 ? R"(["exit","entry"])" : "[]";
    d.Approved = i % 13 == 0 ? 0 : 1;
    d.ApprovedBy = "auto";
    if (i % 3 == 0) d.KeyExpiry = now + 86'400'000;
    d.CreatedAt = now;
    d.UpdatedAt = now;
    KM_TRY(q.CreateDevice(ctx, d));
    if (i == 0) first_device = d.ID;
    KM_TRY(q.UpdateDeviceEndpoints(ctx, {.Endpoints = R"(["198.51.100.7:41641","10.1.2.3:41641"])",
                                         .HomeRelay = 1, .LastSeenAt = now - 1000 * i, .ID = d.ID}));
    if (k >= 8) {
      KM_TRY(q.SetDeviceFlag(ctx, {.OrgID = org, .DeviceID = d.ID, .Flag = "exit",
                                   .Config = R"({"allowLan":true})", .CreatedAt = now}));
    }
    KM_TRY(q.CreateAuthKey(ctx, {.ID = secrets::NewID(), .OrgID = org, .NetworkID = net,
                                 .Description = "key " + n, .TokenHash = "hash-" + n, .Reusable = i % 2,
                                 .Ephemeral = i % 5 == 0, .RequestedFlags = "[]",
                                 .ExpiresAt = now + (i % 4 == 0 ? -1 : 1) * 86'400'000,
                                 .CreatedByType = "user", .CreatedByID = owner, .CreatedAt = now}));
    const audit::Actor actor{"user", owner, "Owner alpha", "192.0.2.1"};
    KM_TRY(q.InsertAuditEvent(ctx, {.ID = secrets::NewID(), .OrgID = org, .Ts = now - 1000 * (rows - i),
                                    .ActorType = actor.Type, .ActorID = actor.ID, .ActorName = actor.Name,
                                    .Action = "device.update", .TargetType = "device", .TargetID = d.ID,
                                    .Details = audit::EncodeDetails(actor, {{"n", i}}), .IP = actor.IP}));
  }
  KM_TRY(q.CreateResource(ctx, {.ID = app, .OrgID = org, .Name = "wiki", .Description = "", .Kind = "app",
                                .HostDeviceID = first_device, .GatewayDeviceID = std::nullopt,
                                .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                .CIDR = std::nullopt, .FailureMode = std::nullopt,
                                .FailoverDeviceID = std::nullopt, .Icon = "", .CreatedAt = now,
                                .UpdatedAt = now}));
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    KM_TRY(q.CreateAccessRule(ctx, {.ID = secrets::NewID(), .OrgID = org, .UserID = users[i],
                                    .TeamID = std::nullopt, .TeamRoleID = std::nullopt,
                                    .DeviceID = std::nullopt, .Everyone = 0, .ResourceID = app,
                                    .Description = "rule " + n, .Path = "any", .DeviceCheckID = std::nullopt,
                                    .ValidFrom = now, .ValidUntil = std::nullopt,
                                    .MaxSessionAgeS = std::nullopt, .ApprovalRequired = 0, .SshUsers = "[]",
                                    .InternetMode = "optional", .ApprovedBy = "", .ApprovedAt = std::nullopt,
                                    .CreatedByType = "user", .CreatedByID = owner, .CreatedAt = now,
                                    .UpdatedAt = now}));
  }
  return base::Ok();
}

base::Status Seed(const std::string& dir, const std::string& key, const std::string& url, int rows) {
  return testutil::WithService(
      dir, key, url, [&](const base::Context& ctx, core::Service& svc, store::Store& st) -> base::Status {
        KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "alpha"));
        KM_ASSIGN_OR_RETURN(auto token, svc.CreateAccessToken(ctx, owner.principal, "bench",
                                                              store::SystemNow() + std::chrono::hours(24)));
        KM_TRY(st.Write(ctx, [&](store::Tx& tx) { return SeedRows(ctx, tx, owner.org, owner.user, rows); }));
        std::printf("admin_token=%s\norg_id=%s\n", token.Token.c_str(), owner.org.c_str());
        return base::Ok();
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: km-api-lists-seed <data dir> <master key> <public URL> <rows>\n");
    return 2;
  }
  if (auto st = Seed(argv[1], argv[2], argv[3], std::atoi(argv[4])); !st) {
    std::fprintf(stderr, "km-api-lists-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
