#pragma once
// Test fixture for code built on the store: a freshly migrated database in a
// temporary folder, a bus, a store on a manual clock, and helpers that seed
// rows with plain SQL so that tests do not depend on unrelated statements.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/test_util.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::store::testing {

using db::testing::Must;

// What StoreTest::Device seeds, built by kind:
//   DeviceSpec::Server(network).With({"entry"}).Named("edge")
// A kind that needs an owner gets a new user unless OwnedBy names one.
struct DeviceSpec {
  std::string kind = "stationary_user";
  std::string owner;               // owner user id
  std::string network;             // network id, "" for none
  std::string gateway;             // for kind "external_exit": the device that hosts it
  std::vector<std::string> flags;  // "exit", "entry", "wireguard"
  std::string name;                // "" for "device-<n>"

  // A person's stationary device, in `network` when one is given.
  static DeviceSpec Person(std::string network = "") { return Of("stationary_user").In(std::move(network)); }
  // A person's device on the go, never in a network.
  static DeviceSpec Phone() { return Of("otg_user"); }
  // A server of `network`, without owner.
  static DeviceSpec Server(std::string network) { return Of("stationary_network").In(std::move(network)); }
  // A VPN exit hosted by `gateway`: in `network`, or owned when none is given.
  static DeviceSpec Exit(std::string gateway, std::string network = "") {
    DeviceSpec s = Of("external_exit").In(std::move(network));
    s.gateway = std::move(gateway);
    return s;
  }
  static DeviceSpec Of(std::string kind) {
    DeviceSpec s;
    s.kind = std::move(kind);
    return s;
  }
  DeviceSpec In(std::string network_id) const {
    DeviceSpec s = *this;
    s.network = std::move(network_id);
    return s;
  }
  DeviceSpec OwnedBy(std::string user_id) const {
    DeviceSpec s = *this;
    s.owner = std::move(user_id);
    return s;
  }
  DeviceSpec With(std::vector<std::string> device_flags) const {
    DeviceSpec s = *this;
    s.flags = std::move(device_flags);
    return s;
  }
  DeviceSpec Named(std::string device_name) const {
    DeviceSpec s = *this;
    s.name = std::move(device_name);
    return s;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    auto opened = db::Open(ctx_, dir_->path().string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    auto box = secrets::NewBox(std::string(secrets::kMasterKeySize, 'k'), "db");
    ASSERT_TRUE(box);
    store_ = std::make_unique<Store>(*db_, *box, bus_, [this] {
      ++now_calls_;
      return base::FromUnixMillis(now_ms_.load());
    });
  }

  void TearDown() override {
    store_.reset();
    if (auto closed = db_ ? db_->Close() : base::Ok(); !closed) ADD_FAILURE() << closed.error().message();
    db_.reset();
    dir_.reset();
  }

  Store& store() { return *store_; }

  // Runs plain SQL on the writer, outside any store transaction.
  std::int64_t Exec(std::string_view sql, std::vector<db::Value> args = {}) {
    return Must(db_->Writer().ExecContext(ctx_, sql, args));
  }
  // The integer the query yields, read on the writer.
  std::int64_t Count(std::string_view sql, std::vector<db::Value> args = {},
                     std::source_location loc = std::source_location::current()) {
    return db::testing::MustInt(db_->Writer(), sql, std::move(args), loc);
  }

  // An active organisation "org-<slug>".
  std::string Org(const std::string& slug) { return db::testing::InsertOrg(db_->Writer(), slug); }
  // A user and a device it owns, with unique keys and addresses.
  std::string Device(const std::string& org) { return Device(org, DeviceSpec{}); }
  // A device of the given kind, with unique keys and addresses, written
  // through the query layer. A kind that needs an owner and is given none
  // gets a new user; a VPN exit gets its record hosted by `spec.gateway`.
  std::string Device(const std::string& org, const DeviceSpec& spec) {
    const int n = ++seq_;
    const bool needs_owner = spec.kind == "stationary_user" || spec.kind == "otg_user" ||
                             (spec.kind == "external_exit" && spec.network.empty());
    std::string owner = spec.owner;
    if (owner.empty() && needs_owner) {
      owner = "user-" + std::to_string(n);
      db::testing::InsertUser(db_->Writer(), owner, org, owner + "@example.test", "U");
    }
    sqlcgen::CreateDeviceParams p;
    p.ID = "dev-" + std::to_string(n);
    p.OrgID = org;
    p.Name = spec.name.empty() ? "device-" + std::to_string(n) : spec.name;
    p.Kind = spec.kind;
    if (!owner.empty()) p.OwnerUserID = owner;
    if (!spec.network.empty()) p.NetworkID = spec.network;
    p.MachineKey = "mkey:" + std::to_string(n);
    p.NodeKey = "nodekey:" + std::to_string(n);
    p.IPv4 = "100.64." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(n);
    p.HostCapabilities = "[]";
    p.Approved = 1;
    p.ApprovedBy = "auto";
    p.CreatedAt = 1;
    p.UpdatedAt = 1;
    sqlcgen::Queries q(db_->Writer());
    Must(q.CreateDevice(ctx_, p));
    if (spec.kind == "external_exit") {
      Must(q.CreateExternalExit(ctx_, {.OrgID = org, .DeviceID = p.ID, .GatewayDeviceID = spec.gateway,
                                       .Type = "wireguard", .ConfigEnc = std::string("sealed"), .CreatedAt = 1}));
    }
    for (const auto& flag : spec.flags) {
      Must(q.SetDeviceFlag(ctx_, {.OrgID = org, .DeviceID = p.ID, .Flag = flag, .Config = "{}", .CreatedAt = 1}));
    }
    return p.ID;
  }
  // A team, written with plain SQL.
  std::string Team(const std::string& org, const std::string& name) {
    const std::string id = "team-" + std::to_string(++seq_);
    db::testing::InsertTeam(db_->Writer(), id, org, name);
    return id;
  }
  // A custom role of a team, through the query layer.
  std::string TeamRole(const std::string& org, const std::string& team, const std::string& name) {
    const std::string id = "role-" + std::to_string(++seq_);
    Must(sqlcgen::Queries(db_->Writer())
             .CreateTeamRole(ctx_, {.ID = id, .OrgID = org, .TeamID = team, .Name = name, .Source = "custom",
                                    .IdpID = std::nullopt, .IdpValue = std::nullopt, .CreatedAt = 1}));
    return id;
  }
  // A local membership of `user` in `team`, holding `role` when one is given.
  std::string Membership(const std::string& org, const std::string& team, const std::string& user,
                         const std::string& role = "") {
    const std::string id = "membership-" + std::to_string(++seq_);
    std::optional<std::string> role_id;
    if (!role.empty()) role_id = role;
    Must(sqlcgen::Queries(db_->Writer())
             .CreateMembership(ctx_, {.ID = id, .OrgID = org, .TeamID = team, .UserID = user, .TeamRoleID = role_id,
                                      .Source = "local", .CreatedAt = 1}));
    return id;
  }

  base::Context ctx_ = base::Context::Background();
  std::optional<db::testing::TempDir> dir_;
  std::unique_ptr<db::DB> db_;
  events::Bus bus_;
  std::unique_ptr<Store> store_;
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  std::atomic<int> now_calls_{0};
  int seq_ = 0;
};

}  // namespace kestramar::store::testing
