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
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/test_util.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::store::testing {

using db::testing::Must;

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
  std::string Device(const std::string& org) {
    const int n = ++seq_;
    const std::string user = "user-" + std::to_string(n);
    db::testing::InsertUser(db_->Writer(), user, org, user + "@example.test", "U");
    sqlcgen::CreateDeviceParams p;
    p.ID = "dev-" + std::to_string(n);
    p.OrgID = org;
    p.Name = "device-" + std::to_string(n);
    p.Kind = "stationary_user";
    p.OwnerUserID = user;
    p.MachineKey = "mkey:" + std::to_string(n);
    p.NodeKey = "nodekey:" + std::to_string(n);
    p.IPv4 = "100.64.0." + std::to_string(n);
    p.IPv6 = "fd7a:115c:a1e0::" + std::to_string(n);
    p.HostCapabilities = "[]";
    p.Approved = 1;
    p.ApprovedBy = "auto";
    p.CreatedAt = 1;
    p.UpdatedAt = 1;
    Must(sqlcgen::Queries(db_->Writer()).CreateDevice(ctx_, p));
    return p.ID;
  }
  // A team, written with plain SQL.
  std::string Team(const std::string& org, const std::string& name) {
    const std::string id = "team-" + std::to_string(++seq_);
    db::testing::InsertTeam(db_->Writer(), id, org, name);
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
