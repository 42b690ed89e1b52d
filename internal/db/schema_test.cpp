// The final schema against the expected one in testdata/schema.txt, the
// behaviour of its triggers, and deletions whose cascades cross RESTRICT
// references, on a new database and on one migrated from the first version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/db/migrate.h"
#include "internal/db/test_util.h"
#include "platform/base/encoding.h"

namespace kestramar::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Column;
using testing::ExecError;
using testing::MustExec;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

std::string Lower(std::string s) { return base::ToLower(s); }

std::string CollapseSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The schema of `conn` in the form of testdata/schema.txt: one entry per
// table, index and trigger, keyed by kind and name.
std::map<std::string, std::string> ActualSchema(Conn& conn) {
  std::map<std::string, std::string> out;
  for (const std::string& table :
       Column(conn, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                    " AND name <> 'schema_migrations'")) {
    std::string text = "table " + table;
    auto st = conn.QueryContext(base::Context::Background(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                                std::vector<Value>{table}, [&](const Row& r) -> Status {
                                  text += "\n  " + r.Text(0) + " " + r.Text(1);
                                  if (r.Int(2)) text += " notnull";
                                  if (r.Int(4)) text += " pk" + std::to_string(r.Int(4));
                                  if (!r.IsNull(3)) text += " default " + r.Text(3);
                                  return base::Ok();
                                });
    EXPECT_TRUE(st);
    out["table " + table] = text;
  }
  static const std::regex index_re(R"(^CREATE (UNIQUE )?INDEX (\w+) ON (\w+) ?\((.*)\)( WHERE (.*))?$)",
                                   std::regex::icase);
  for (const std::string& line :
       Rows(conn, "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL")) {
    std::string sql = CollapseSpaces(line.substr(line.find('|') + 1));
    std::smatch m;
    if (!std::regex_match(sql, m, index_re)) {
      ADD_FAILURE() << "unexpected index text: " << sql;
      continue;
    }
    std::string text = "index " + m[2].str() + " on " + m[3].str() + (m[1].matched ? " unique" : "") + " (" +
                       m[4].str() + ")" + (m[5].matched ? " where " + m[6].str() : "");
    out["index " + m[2].str()] = Lower(text);
  }
  static const std::regex trigger_re(R"(^CREATE TRIGGER (\w+) (BEFORE|AFTER) (INSERT|DELETE|UPDATE OF \w+|UPDATE) ON (\w+) .*)",
                                     std::regex::icase);
  for (const std::string& line :
       Rows(conn, "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger'")) {
    std::string sql = CollapseSpaces(line.substr(line.find('|') + 1));
    std::smatch m;
    if (!std::regex_match(sql, m, trigger_re)) {
      ADD_FAILURE() << "unexpected trigger text: " << sql;
      continue;
    }
    out["trigger " + m[1].str()] =
        Lower("trigger " + m[1].str() + " " + m[2].str() + " " + m[3].str() + " on " + m[4].str());
  }
  return out;
}

std::map<std::string, std::string> ExpectedSchema() {
  const char* src = std::getenv("KM_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/internal/db/testdata/schema.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, std::string> out;
  std::string line, table_key;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("  ")) {
      out[table_key] += "\n" + line;
    } else if (line.starts_with("table ")) {
      table_key = line;
      out[table_key] = line;
    } else {
      std::string key = line.substr(0, line.find(' ', line.find(' ') + 1));
      out[key] = Lower(line);
    }
  }
  return out;
}

void ExpectSchemaMatches(Conn& conn) {
  auto want = ExpectedSchema();
  auto got = ActualSchema(conn);
  std::map<std::string, int> counts_want, counts_got;
  for (auto& [key, text] : want) counts_want[key.substr(0, key.find(' '))]++;
  for (auto& [key, text] : got) counts_got[key.substr(0, key.find(' '))]++;
  EXPECT_EQ(counts_want["table"], 80);
  EXPECT_EQ(counts_want["index"], 67);
  EXPECT_EQ(counts_want["trigger"], 9);
  EXPECT_EQ(counts_got, counts_want);
  for (auto& [key, text] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << text;
    } else {
      EXPECT_EQ(it->second, text);
    }
  }
  for (auto& [key, text] : got) {
    if (!want.contains(key)) ADD_FAILURE() << "unexpected: " << text;
  }
}

TEST(Schema, NewDatabaseMatchesTheExpectedSchemaWithNoRows) {
  TempDir dir;
  auto conn = testing::MustOpenConn(dir.File("kestramar.db"));
  auto st = Migrate(base::Context::Background(), *conn);
  ASSERT_TRUE(st) << st.error().message();
  ExpectSchemaMatches(*conn);
  // No seed rows anywhere but the runner's own table.
  for (const std::string& table :
       Column(*conn, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                     " AND name <> 'schema_migrations'")) {
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM \"" + table + "\""), "0") << table;
  }
}

TEST(Schema, MigratingOneVersionAtATimeEndsAtTheSameSchema) {
  TempDir dir;
  auto ctx = base::Context::Background();
  auto scripts = ParseScripts(EmbeddedMigrationFiles());
  ASSERT_TRUE(scripts);
  for (const Script& s : *scripts) {
    // A fresh connection per version, as separate starts of older releases.
    auto conn = testing::MustOpenConn(dir.File("kestramar.db"));
    auto st = Migrate(ctx, *conn, s.version);
    ASSERT_TRUE(st) << st.error().message();
  }
  auto conn = testing::MustOpenConn(dir.File("kestramar.db"));
  ExpectSchemaMatches(*conn);
}

// One organisation's mesh with an app whose port a rule, a share and a name
// refer to, in three databases: a new one, one that was at version 1 before
// it was migrated, and one whose rows were written at version 5 in the shapes
// of that version and then migrated.
class SchemaOf : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto ctx = base::Context::Background();
    conn_ = testing::MustOpenConn(dir_.File("kestramar.db"));
    if (GetParam() != 0) {
      ASSERT_TRUE(Migrate(ctx, *conn_, GetParam()));
      conn_ = testing::MustOpenConn(dir_.File("kestramar.db"));
    }
    if (GetParam() == 5) {
      MustExec(*conn_, R"sql(
        INSERT INTO orgs (id, name, slug, status, created_at, updated_at)
          VALUES ('o1', 'One', 'one', 'active', 1, 1), ('o2', 'Two', 'two', 'active', 1, 1);
        INSERT INTO idps (id, org_id, name, preset, issuer, client_id, scopes, created_at, updated_at)
          VALUES ('i1', 'o1', 'idp', 'generic', 'https://idp.test', 'c', '[]', 1, 1),
                 ('i2', 'o2', 'idp', 'generic', 'https://idp.test', 'c', '[]', 1, 1);
        INSERT INTO users (id, org_id, idp_id, issuer, subject, email, status, org_role, created_at, updated_at)
          VALUES ('u1', 'o1', 'i1', 'https://idp.test', 'u1', 'a@one.test', 'active', 'owner', 1, 1),
                 ('u2', 'o2', 'i2', 'https://idp.test', 'u2', 'b@two.test', 'active', 'owner', 1, 1);
        INSERT INTO teams (id, org_id, name, created_at, updated_at) VALUES ('t1', 'o1', 'ops', 1, 1);
        INSERT INTO networks (id, org_id, name, owner_team_id, created_at, updated_at)
          VALUES ('n1', 'o1', 'servers', 't1', 1, 1);
        INSERT INTO devices (id, org_id, name, kind, owner_user_id, owner_team_id, network_id, ipv4, ipv6,
                             created_at, updated_at)
          VALUES ('host', 'o1', 'host', 'stationary_user', 'u1', NULL, NULL, '100.64.0.1', 'fd7a::1', 1, 1),
                 ('phone', 'o1', 'phone', 'otg_user', 'u1', NULL, NULL, '100.64.0.2', 'fd7a::2', 1, 1),
                 ('srv', 'o1', 'srv', 'stationary_team', NULL, 't1', 'n1', '100.64.0.3', 'fd7a::3', 1, 1),
                 ('exit2', 'o1', 'exit2', 'stationary_user', 'u1', NULL, NULL, '100.64.0.4', 'fd7a::4', 1, 1);
      )sql");
    } else {
      ASSERT_TRUE(Migrate(ctx, *conn_));
      MustExec(*conn_, R"sql(
        INSERT INTO orgs (id, name, slug, status, created_at, updated_at)
          VALUES ('o1', 'One', 'one', 'active', 1, 1), ('o2', 'Two', 'two', 'active', 1, 1);
        INSERT INTO users (id, org_id, issuer, subject, email, status, org_role, created_at, updated_at)
          VALUES ('u1', 'o1', '', 'u1', 'a@one.test', 'active', 'owner', 1, 1),
                 ('u2', 'o2', '', 'u2', 'b@two.test', 'active', 'owner', 1, 1);
        INSERT INTO networks (id, org_id, name, created_at, updated_at) VALUES ('n1', 'o1', 'servers', 1, 1);
        INSERT INTO devices (id, org_id, name, kind, owner_user_id, network_id, ipv4, ipv6, created_at, updated_at)
          VALUES ('host', 'o1', 'host', 'stationary_user', 'u1', NULL, '100.64.0.1', 'fd7a::1', 1, 1),
                 ('phone', 'o1', 'phone', 'otg_user', 'u1', NULL, '100.64.0.2', 'fd7a::2', 1, 1),
                 ('srv', 'o1', 'srv', 'stationary_network', NULL, 'n1', '100.64.0.3', 'fd7a::3', 1, 1),
                 ('exit2', 'o1', 'exit2', 'stationary_user', 'u1', NULL, '100.64.0.4', 'fd7a::4', 1, 1);
      )sql");
    }
    // Rows of the same shape at version 5 and now.
    MustExec(*conn_, R"sql(
      INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at)
        VALUES ('r1', 'o1', 'app', 'app', 'host', 1, 1);
      INSERT INTO resources (id, org_id, name, kind, gateway_device_id, failure_mode, failover_device_id,
                             created_at, updated_at)
        VALUES ('web', 'o1', 'web', 'internet', 'srv', 'failover', 'exit2', 1, 1);
      INSERT INTO resource_ports (id, org_id, resource_id, protocol, port_from, port_to, created_at)
        VALUES ('p1', 'o1', 'r1', 'tcp', 443, 443, 1);
      INSERT INTO access_rules (id, org_id, user_id, resource_id, valid_from, created_by_type, created_by_id,
                                created_at, updated_at)
        VALUES ('ar1', 'o1', 'u1', 'r1', 1, 'user', 'u1', 1, 1);
      INSERT INTO access_rule_ports (org_id, access_rule_id, resource_port_id) VALUES ('o1', 'ar1', 'p1');
      INSERT INTO shares (id, org_id, resource_id, target_org_id, status, created_by_type, created_by_id,
                          created_at, updated_at)
        VALUES ('sh1', 'o1', 'r1', 'o2', 'accepted', 'user', 'u1', 1, 1);
      INSERT INTO share_ports (org_id, share_id, resource_port_id) VALUES ('o1', 'sh1', 'p1');
      INSERT INTO share_subjects (id, org_id, share_id, user_id, created_at) VALUES ('ss1', 'o2', 'sh1', 'u2', 1);
      INSERT INTO domains (id, org_id, fqdn, kind, resource_id, resource_port_id, created_at, updated_at)
        VALUES ('dm1', 'o1', 'app.one.internal', 'internal', 'r1', 'p1', 1, 1);
      INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id) VALUES ('o1', 'ar1', 'dm1');
      INSERT INTO audit_events (id, org_id, ts, actor_type, action) VALUES ('ae1', 'o1', 1, 'system', 'org.create');
      INSERT INTO instance_audit_events (id, ts, actor_type, action) VALUES ('ie1', 1, 'system', 'instance.setup');
    )sql");
    if (GetParam() == 5) {
      auto st = Migrate(ctx, *conn_);
      ASSERT_TRUE(st) << st.error().message();
    }
    MustExec(*conn_, R"sql(
      INSERT INTO acme_storage (namespace, "key", value_enc, modified_at)
        VALUES ('org:o1', 'a', x'00', 1), ('org:o2', 'a', x'00', 1), ('shared', 'a', x'00', 1);
    )sql");
    ExpectReferencesHold();
  }

  void ExpectReferencesHold() { EXPECT_THAT(Rows(*conn_, "PRAGMA foreign_key_check"), IsEmpty()); }

  TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

INSTANTIATE_TEST_SUITE_P(NewAndMigrated, SchemaOf, ::testing::Values(0, 1, 5), [](const auto& info) {
  return info.param == 0 ? std::string("New") : "FromVersion" + std::to_string(info.param);
});

TEST_P(SchemaOf, AuditRowsAreImmutable) {
  for (std::string_view sql : {"UPDATE audit_events SET action = 'x'", "DELETE FROM audit_events",
                               "UPDATE instance_audit_events SET action = 'x'", "DELETE FROM instance_audit_events"}) {
    auto err = ExecError(*conn_, sql);
    ASSERT_TRUE(err) << sql;
    EXPECT_THAT(*err, HasSubstr("audit events are immutable")) << sql;
  }
  // An organisation with audit rows goes only inside the marker sequence,
  // which leaves neither its audit rows nor a marker behind.
  auto err = ExecError(*conn_, "DELETE FROM orgs WHERE id = 'o1'");
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("audit events are immutable"));
  MustExec(*conn_, R"sql(
    BEGIN;
    INSERT OR REPLACE INTO org_deletions (org_id, deleted_at) VALUES ('o1', 2);
    DELETE FROM orgs WHERE id = 'o1';
    DELETE FROM org_deletions WHERE org_id = 'o1';
    COMMIT;
  )sql");
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM audit_events"), "0");
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM org_deletions"), "0");
}

TEST_P(SchemaOf, DeviceKindTriggers) {
  auto flag = [&](std::string_view device) {
    return ExecError(*conn_, "INSERT INTO device_flags (org_id, device_id, flag, created_at) VALUES ('o1', ?1, 'exit', 1)",
                     {std::string(device)});
  };
  auto route = [&](std::string_view device) {
    return ExecError(*conn_,
                     "INSERT INTO routes (id, org_id, device_id, cidr, source, status, created_at, updated_at)"
                     " VALUES (?1, 'o1', ?1, '10.0.0.0/24', 'manual', 'pending', 1, 1)",
                     {std::string(device)});
  };
  EXPECT_THAT(flag("phone").value_or(""), HasSubstr("device flags require a stationary device"));
  EXPECT_THAT(route("phone").value_or(""), HasSubstr("routes require a stationary device"));
  EXPECT_EQ(flag("srv"), std::nullopt);
  EXPECT_EQ(route("srv"), std::nullopt);
  EXPECT_EQ(flag("host"), std::nullopt);
  EXPECT_EQ(route("host"), std::nullopt);
  // A device that does not exist has no kind: the reference refuses it.
  EXPECT_THAT(flag("nobody").value_or(""), HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_THAT(route("nobody").value_or(""), HasSubstr("FOREIGN KEY constraint failed"));

  // A flagged device cannot become mobile until its flags are gone.
  EXPECT_THAT(ExecError(*conn_, "UPDATE devices SET kind = 'otg_user' WHERE id = 'host'").value_or(""),
              HasSubstr("device flags require a stationary device"));
  MustExec(*conn_, "DELETE FROM device_flags WHERE device_id = 'host'");
  EXPECT_EQ(ExecError(*conn_, "UPDATE devices SET kind = 'otg_user' WHERE id = 'host'"), std::nullopt);
}

TEST_P(SchemaOf, DeletingAFailoverExitTurnsItsResourcesToBlocking) {
  MustExec(*conn_, "DELETE FROM devices WHERE id = 'exit2'");
  EXPECT_THAT(Rows(*conn_, "SELECT failure_mode, failover_device_id FROM resources WHERE id = 'web'"),
              ElementsAre("block|NULL"));
  ExpectReferencesHold();
}

TEST_P(SchemaOf, DeletingAResourceRemovesWhatNamesItsPorts) {
  EXPECT_THAT(ExecError(*conn_, "DELETE FROM resource_ports WHERE id = 'p1'").value_or(""),
              HasSubstr("FOREIGN KEY constraint failed"));
  MustExec(*conn_, "DELETE FROM resources WHERE id = 'r1'");
  for (std::string_view table : {"resource_ports", "access_rules", "access_rule_ports", "shares", "share_ports",
                                 "share_subjects", "domains", "access_rule_domains"}) {
    EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM " + std::string(table)), "0") << table;
  }
  ExpectReferencesHold();
}

TEST_P(SchemaOf, DeletingAHostDeviceRemovesItsResources) {
  MustExec(*conn_, "DELETE FROM devices WHERE id = 'host'");
  EXPECT_THAT(Column(*conn_, "SELECT id FROM resources"), ElementsAre("web"));
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM share_ports"), "0");
  ExpectReferencesHold();
}

TEST_P(SchemaOf, DeletingAnOrganisationRemovesItsRowsAndItsAcmeItems) {
  MustExec(*conn_, R"sql(
    BEGIN;
    INSERT OR REPLACE INTO org_deletions (org_id, deleted_at) VALUES ('o1', 2);
    DELETE FROM orgs WHERE id = 'o1';
    DELETE FROM org_deletions WHERE org_id = 'o1';
    COMMIT;
  )sql");
  for (std::string_view table : {"users", "devices", "resources", "resource_ports", "access_rules", "shares",
                                 "share_subjects", "domains", "networks"}) {
    EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM " + std::string(table) + " WHERE org_id = 'o1'"), "0") << table;
  }
  // The target's subjects of the source's share went with the share.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM share_subjects"), "0");
  EXPECT_THAT(Column(*conn_, "SELECT namespace FROM acme_storage ORDER BY namespace"),
              ElementsAre("org:o2", "shared"));
  ExpectReferencesHold();
}

TEST_P(SchemaOf, DeviceKindChecks) {
  struct Case {
    std::string_view what, kind, owner, network, gateway;
  };
  MustExec(*conn_, R"sql(
    INSERT INTO shared_gateways (id, name, hostname, region_id, enrollment_token_hash, status, created_at, updated_at)
      VALUES ('g1', 'gw', 'gw.test', 1, x'00', 'active', 1, 1);
  )sql");
  const Case refused[] = {
      {"mobile device in a network", "otg_user", "u1", "n1", ""},
      {"server without a network", "stationary_network", "", "", ""},
      {"external exit with owner and network", "external_exit", "u1", "n1", ""},
      {"stack without a gateway", "gateway_stack", "", "", ""},
      {"user device on a gateway", "stationary_user", "u1", "", "g1"},
  };
  const Case accepted[] = {
      {"stack", "gateway_stack", "", "", "g1"},
      {"external exit of a network", "external_exit", "", "n1", ""},
  };
  auto insert = [&](const Case& c, int n) {
    auto opt = [](std::string_view v) { return v.empty() ? Value() : Value(std::string(v)); };
    return ExecError(*conn_,
                     "INSERT INTO devices (id, org_id, name, kind, owner_user_id, network_id, shared_gateway_id,"
                     " ipv4, ipv6, created_at, updated_at) VALUES (?1, 'o1', ?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 1)",
                     {"k" + std::to_string(n), std::string(c.kind), opt(c.owner), opt(c.network), opt(c.gateway),
                      "100.64.1." + std::to_string(n), "fd7a::1:" + std::to_string(n)});
  };
  int n = 0;
  for (const Case& c : refused) EXPECT_THAT(insert(c, ++n).value_or(""), HasSubstr("CHECK constraint failed")) << c.what;
  for (const Case& c : accepted) EXPECT_EQ(insert(c, ++n), std::nullopt) << c.what;
}

}  // namespace
}  // namespace kestramar::db
