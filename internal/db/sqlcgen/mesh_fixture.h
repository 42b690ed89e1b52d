#pragma once
// Test fixture for the statement groups of the mesh, access, DNS and gateway
// tables: a freshly migrated database in a temporary folder, a Queries value
// over its writer, and helpers that insert the rows those groups point at.
// Rows of other areas (organisations, users, teams) are inserted with plain
// SQL so that these tests do not depend on the statements of those areas.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/test_util.h"
#include "platform/base/context.h"

namespace kestramar::sqlcgen::testing {

using db::testing::Must;

// Checks that `r` failed with a text containing `text`.
template <class T>
void ExpectFailure(const base::Result<T>& r, std::string_view text,
                   std::source_location loc = std::source_location::current()) {
  if (r) {
    ADD_FAILURE_AT(loc.file_name(), loc.line()) << "succeeded, expected a failure with \"" << text << "\"";
  } else if (r.error().message().find(text) == std::string::npos) {
    ADD_FAILURE_AT(loc.file_name(), loc.line())
        << "failed with \"" << r.error().message() << "\", expected \"" << text << "\"";
  }
}

// Checks that a one-row read found nothing.
template <class T>
void ExpectNoRows(const base::Result<T>& r, std::source_location loc = std::source_location::current()) {
  if (r) {
    ADD_FAILURE_AT(loc.file_name(), loc.line()) << "found a row, expected none";
  } else if (!r.error().Is(db::kNoRows)) {
    ADD_FAILURE_AT(loc.file_name(), loc.line()) << "failed with \"" << r.error().message() << "\", expected no rows";
  }
}

inline constexpr std::string_view kUnique = "UNIQUE constraint failed";
inline constexpr std::string_view kForeignKey = "FOREIGN KEY constraint failed";
inline constexpr std::string_view kCheck = "CHECK constraint failed";

class MeshDB : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    auto opened = db::OpenFile(ctx_, dir_->File("kestramar.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    q_ = std::make_unique<Queries>(db_->Writer());
  }

  void TearDown() override {
    q_.reset();
    if (auto closed = db_ ? db_->Close() : base::Ok(); !closed) ADD_FAILURE() << closed.error().message();
    db_.reset();
    dir_.reset();
  }

  const Queries& q() const { return *q_; }
  db::DB& database() { return *db_; }

  // Runs one statement of plain SQL on the writer.
  std::int64_t Exec(std::string_view sql, std::vector<db::Value> args = {}) {
    return Must(db_->Writer().ExecContext(ctx_, sql, args));
  }
  // The single integer a plain SQL query yields.
  std::int64_t Scalar(std::string_view sql, std::vector<db::Value> args = {},
                      std::source_location loc = std::source_location::current()) {
    return db::testing::MustInt(db_->Writer(), sql, std::move(args), loc);
  }

  // An organisation with its settings row.
  std::string Org(const std::string& slug, const std::string& status = "active") {
    const std::string id = db::testing::InsertOrg(db_->Writer(), slug, status);
    Exec("INSERT INTO org_settings (org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, "
         "virtual_pool_v4, dns_upstreams, updated_at) VALUES (?1, '100.64.0.0/10', 'fd7a:115c:a1e0::/48', "
         "'100.80.0.0/12', 'fd7a:115c:a1e1::/48', '100.96.0.0/12', '[]', 1)",
         {id});
    return id;
  }
  // A local account.
  std::string User(const std::string& org, const std::string& email, const std::string& status = "active") {
    const std::string id = "user-" + std::to_string(++seq_);
    db::testing::InsertUser(db_->Writer(), id, org, email, "Name of " + email, status);
    return id;
  }
  std::string Team(const std::string& org, const std::string& name) {
    const std::string id = "team-" + std::to_string(++seq_);
    db::testing::InsertTeam(db_->Writer(), id, org, name);
    return id;
  }
  std::string TeamRole(const std::string& org, const std::string& team, const std::string& name) {
    const std::string id = "role-" + std::to_string(++seq_);
    Exec("INSERT INTO team_roles (id, org_id, team_id, name, source, created_at) VALUES (?1, ?2, ?3, ?4, 'custom', 1)",
         {id, org, team, name});
    return id;
  }
  void Member(const std::string& org, const std::string& team, const std::string& user,
              std::optional<std::string> role = std::nullopt) {
    Exec("INSERT INTO team_memberships (id, org_id, team_id, user_id, team_role_id, source, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 'local', 1)",
         {"tm-" + std::to_string(++seq_), org, team, user, db::ToValue(role)});
  }
  std::string Network(const std::string& org, const std::string& name) {
    const std::string id = "net-" + std::to_string(++seq_);
    Must(q().CreateNetwork(ctx_, {.ID = id, .OrgID = org, .Name = name, .Description = "", .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }

  // The parameters of a new device with unique keys and addresses; callers
  // adjust them before CreateDevice.
  CreateDeviceParams NewDevice(const std::string& org, const std::string& name, const std::string& kind) {
    const int n = ++seq_;
    CreateDeviceParams p;
    p.ID = "dev-" + std::to_string(n);
    p.OrgID = org;
    p.Name = name;
    p.Kind = kind;
    p.MachineKey = "mkey:" + std::to_string(n);
    p.NodeKey = "nodekey:" + std::to_string(n);
    p.DiscoKey = "";
    p.IPv4 = "100.64.0." + std::to_string(n);
    p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(n);
    p.Hostname = "";
    p.OS = "";
    p.OSVersion = "";
    p.AgentVersion = "";
    p.HostCapabilities = "[]";
    p.Approved = 1;
    p.ApprovedBy = "auto";
    p.Ephemeral = 0;
    p.CreatedAt = 10;
    p.UpdatedAt = 10;
    return p;
  }
  // A device of a person.
  std::string UserDevice(const std::string& org, const std::string& name, const std::string& owner,
                         const std::string& kind = "stationary_user") {
    auto p = NewDevice(org, name, kind);
    p.OwnerUserID = owner;
    Must(q().CreateDevice(ctx_, p));
    return p.ID;
  }
  // A server of a network.
  std::string Server(const std::string& org, const std::string& name, const std::string& network) {
    auto p = NewDevice(org, name, "stationary_network");
    p.NetworkID = network;
    Must(q().CreateDevice(ctx_, p));
    return p.ID;
  }
  // A device that only exists to be pointed at; it needs an owner.
  std::string AnyDevice(const std::string& org, const std::string& name) {
    return UserDevice(org, name, User(org, name + "@example.test"));
  }

  // An instance gateway serving every organisation unless told otherwise.
  std::string Gateway(const std::string& name, std::int64_t region, std::int64_t all_orgs = 1) {
    const std::string id = "gw-" + name;
    Must(q().CreateSharedGateway(ctx_, {.ID = id, .Name = name, .Hostname = name + ".example.test",
                                        .PublicAddresses = "[]", .RelayEnabled = 1, .EntryEnabled = 0,
                                        .ExitEnabled = 0, .AllOrgs = all_orgs, .RegionID = region,
                                        .RegionCode = "", .RelayPort = 443, .STUNPort = 3478,
                                        .EnrollmentTokenHash = std::string("hash"), .Builtin = 0,
                                        .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }

  // An app resource hosted on a device.
  std::string App(const std::string& org, const std::string& name, const std::string& host) {
    const std::string id = "res-" + std::to_string(++seq_);
    Must(q().CreateResource(ctx_, {.ID = id, .OrgID = org, .Name = name, .Description = "", .Kind = "app",
                                   .HostDeviceID = host, .GatewayDeviceID = std::nullopt,
                                   .HostAddress = std::nullopt, .HostType = "address", .ContainerNetwork = "",
                                   .CIDR = std::nullopt, .FailureMode = std::nullopt,
                                   .FailoverDeviceID = std::nullopt, .Icon = "", .CreatedAt = 1, .UpdatedAt = 1}));
    return id;
  }
  std::string Port(const std::string& org, const std::string& resource, std::int64_t port,
                   const std::string& protocol = "tcp") {
    const std::string id = "port-" + std::to_string(++seq_);
    Must(q().CreateResourcePort(ctx_, {.ID = id, .OrgID = org, .ResourceID = resource, .Protocol = protocol,
                                       .PortFrom = port, .PortTo = port, .Mode = "raw", .Name = "",
                                       .Scheme = "", .CreatedAt = 1}));
    return id;
  }

  int Next() { return ++seq_; }

  base::Context ctx_ = base::Context::Background();

 private:
  std::optional<db::testing::TempDir> dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Queries> q_;
  int seq_ = 0;
};

}  // namespace kestramar::sqlcgen::testing
