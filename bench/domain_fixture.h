#pragma once
// The setup the domain benchmarks share: a migrated database in a temporary
// directory, a store over it with a secrets box and an event bus, and a
// domain service. Benchmarks derive their environment from it and seed
// their own workload.

#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/db/db.h"
#include "internal/db/statement_counter.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/store.h"

namespace kestramar::bench {

// Setup failures end the run with the failure's message.
template <class T>
T Check(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}
inline void Check(base::Status s) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, s.error().message().c_str());
    std::abort();
  }
}

// A signed-in user of `org` with `role`, named `name`.
inline authn::Principal UserPrincipal(const std::string& org, const std::string& user, const std::string& role,
                                      const std::string& name = "", bool manager = false) {
  authn::Principal p;
  p.Kind = authn::kKindUser;
  p.OrgID = org;
  p.Role = authz::Role(role);
  p.UserID = user;
  p.Name = name;
  p.Manager = manager;
  return p;
}

struct DomainFixture {
  std::string dir;
  std::unique_ptr<db::DB> db;
  events::Bus bus;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<core::Service> svc;

  // `prefix` names the temporary directory; `public_url` is the service's;
  // `options` open the database.
  explicit DomainFixture(std::string_view prefix, const std::string& public_url = "https://access.example.test",
                         db::Options options = {}) {
    std::string templ =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    auto ctx = base::Context::Background();
    db = Check(db::Open(ctx, dir, std::move(options)));
    store = store::New(*db, Check(secrets::NewBox(std::string(32, 'k'), "db")), bus);
    svc = core::New(*store, base::Logger(), public_url);
  }
  ~DomainFixture() {
    svc.reset();
    store.reset();
    if (auto st = db->Close(); !st) std::fprintf(stderr, "close database: %s\n", st.error().message().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  DomainFixture(const DomainFixture&) = delete;
  DomainFixture& operator=(const DomainFixture&) = delete;

  // The statements one call of `fn` runs.
  template <class F>
  std::size_t Statements(F&& fn) {
    auto counter = std::make_shared<db::StatementCounter>();
    db->SetStatementObserver(counter);
    fn();
    db->SetStatementObserver(nullptr);
    return counter->Count();
  }

  // One statement on the writer connection, outside any transaction.
  void Exec(std::string_view sql, std::vector<db::Value> args) {
    Check(db->Writer().ExecContext(base::Context::Background(), sql, args));
  }

  // An active organisation row.
  void InsertOrg(const std::string& id, const std::string& name, const std::string& slug) {
    Exec("INSERT INTO orgs (id, name, slug, status, created_at, updated_at) VALUES (?1, ?2, ?3, 'active', 1, 1)",
         {id, name, slug});
  }

  // The organisation's settings with the default address ranges and pools.
  void InsertDefaultOrgSettings(const std::string& id) {
    Exec("INSERT INTO org_settings (org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, "
         "virtual_pool_v4, dns_upstreams, updated_at) VALUES (?1, '100.64.0.0/10', 'fd7a:115c:a1e0::/48', "
         "'100.120.0.0/14', 'fd7a:115c:a1e0:ff::/64', '10.200.0.0/16', '[]', 1)",
         {id});
  }
};

}  // namespace kestramar::bench
