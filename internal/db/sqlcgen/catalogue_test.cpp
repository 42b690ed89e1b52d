// Every statement of the catalogue against the migrated schema: the counts
// per group and shape, parameter and result shapes, preparation with the
// annotated parameter and column counts, result field names, and every
// table record against its table's columns.

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/db/sqlcgen/catalogue.h"
#include "internal/db/sqlcgen/naming.h"
#include "internal/db/sqlcgen/test_fixture.h"

namespace kestramar::sqlcgen {
namespace {

using testing::QueryTest;

struct GroupCounts {
  std::string_view group;
  int exec, rows, one, many;
};

// What each statement group holds, by shape.
constexpr GroupCounts kExpected[] = {
    {"access_rules", 3, 2, 1, 3},  {"acme", 1, 1, 1, 1},           {"app_groups", 3, 3, 1, 2},
    {"audit", 1, 0, 0, 1},         {"auth", 5, 0, 8, 1},           {"credentials", 5, 7, 3, 4},
    {"device_checks", 2, 2, 1, 1}, {"devices", 10, 7, 3, 6},       {"dns", 13, 11, 8, 9},
    {"domains", 0, 0, 4, 6},       {"entry", 6, 8, 5, 3},          {"entry_lookup", 1, 0, 6, 3},
    {"exits", 4, 0, 2, 1},         {"gateways", 5, 9, 5, 6},       {"idps", 7, 1, 3, 2},
    {"instance_audit", 1, 0, 0, 1}, {"instance_settings", 4, 0, 2, 0}, {"mesh", 0, 0, 3, 2},
    {"networks", 7, 7, 5, 8},      {"oidc", 12, 15, 7, 5},         {"orgs", 5, 1, 3, 2},
    {"registrations", 3, 1, 2, 0}, {"resources", 6, 6, 2, 6},      {"routes", 1, 3, 1, 3},
    {"scim", 8, 1, 2, 4},          {"settings", 7, 1, 2, 2},       {"share_targets", 0, 2, 0, 0},
    {"shares", 8, 5, 2, 14},       {"superadmins", 13, 3, 5, 2},   {"support", 1, 1, 1, 1},
    {"teams", 4, 5, 4, 6},         {"users", 24, 4, 7, 6},         {"wireguard", 2, 5, 2, 1},
    {"wireguard_lookup", 1, 0, 2, 1},
};

int Index(Shape s) { return static_cast<int>(s); }

TEST(Catalogue, CountsPerGroupAndShape) {
  std::map<std::string, std::array<int, 4>> found;
  std::array<int, 4> totals{};
  for (const auto& s : Statements()) {
    found[std::string(s.group)][Index(s.shape)]++;
    totals[Index(s.shape)]++;
  }
  std::string report;
  for (const auto& e : kExpected) {
    std::array<int, 4> want{e.exec, e.rows, e.one, e.many};
    auto it = found.find(std::string(e.group));
    std::array<int, 4> got = it == found.end() ? std::array<int, 4>{} : it->second;
    if (got != want) {
      report += fmt::format("  {}: exec {}/{}, rows {}/{}, one {}/{}, many {}/{} (found/expected)\n", e.group,
                            got[0], want[0], got[1], want[1], got[2], want[2], got[3], want[3]);
    }
    if (it != found.end()) found.erase(it);
  }
  for (const auto& [group, counts] : found) {
    report += fmt::format("  {}: not an expected group ({} statements)\n", group,
                          counts[0] + counts[1] + counts[2] + counts[3]);
  }
  EXPECT_EQ(report, "") << "groups that differ:\n" << report;
  EXPECT_EQ(totals, (std::array<int, 4>{173, 111, 103, 113}))
      << "exec " << totals[0] << ", rows " << totals[1] << ", one " << totals[2] << ", many " << totals[3];
  EXPECT_EQ(Statements().size(), 500u);
}

TEST(Catalogue, ParameterAndResultRecordTotals) {
  int with_record = 0, plain = 0, none = 0, row_records = 0;
  for (const auto& s : Statements()) {
    if (s.params.empty()) {
      ++none;
    } else if (s.params.size() == 1) {
      ++plain;
    } else {
      ++with_record;
      EXPECT_EQ(s.params_record, std::string(s.name) + "Params");
    }
    if (s.record == std::string(s.name) + "Row") ++row_records;
  }
  EXPECT_EQ(with_record, 354);
  EXPECT_EQ(plain, 130);
  EXPECT_EQ(none, 16);
  EXPECT_EQ(row_records, 74);
}

TEST(Catalogue, StatementNamesFollowTheirVerbs) {
  for (const auto& s : Statements()) {
    std::string_view n = s.name;
    if (n.starts_with("List")) {
      EXPECT_EQ(s.shape, Shape::kMany) << n;
    }
    if (n.starts_with("Get")) {
      EXPECT_EQ(s.shape, Shape::kOne) << n;
    }
    if (n.starts_with("Count") || n.ends_with("Taken") || n.ends_with("Exists")) {
      EXPECT_EQ(s.shape, Shape::kOne) << n;
      ASSERT_EQ(s.results.size(), 1u) << n;
      EXPECT_EQ(s.results[0].type, FieldType::kInt) << n;
    }
  }
}

TEST(Naming, ColumnsToFieldNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"org_id", "OrgID"},
      {"bootstrap_invitation_id", "BootstrapInvitationID"},
      {"passkey_max_age_s", "PasskeyMaxAgeS"},
      {"public_url", "PublicUrl"},
      {"redirect_uris", "RedirectUris"},
      {"id_token_ttl_s", "IDTokenTtlS"},
      {"amr", "Amr"},
      {"ssh_users", "SshUsers"},
      {"totp_last_step", "TotpLastStep"},
      {"totp_secret_enc", "TOTPSecretEnc"},
      {"webauthn_user_id", "WebAuthnUserID"},
      {"wireguard_devices", "WireguardDevices"},
      {"wireguard_port", "WireGuardPort"},
      {"ipv4", "IPv4"},
      {"node_key_ttl_s", "NodeKeyTTLS"},
      {"shared_vpn_exit_id", "SharedVPNExitID"},
  };
  for (const auto& [column, field] : cases) EXPECT_EQ(FieldName(column), field) << column;
}

class SchemaCatalogue : public QueryTest {};

// Every statement prepares, with as many parameters and result columns as
// its annotation says; result fields are named after their columns.
TEST_F(SchemaCatalogue, EveryStatementPreparesAsAnnotated) {
  std::string report;
  for (const auto& s : Statements()) {
    auto info = W().PrepareContext(ctx_, s.sql);
    if (!info) {
      report += fmt::format("  {} ({}): {}\n", s.name, s.group, info.error().message());
      continue;
    }
    if (info->parameter_count != static_cast<int>(s.params.size())) {
      report += fmt::format("  {}: {} parameters, annotated {}\n", s.name, info->parameter_count, s.params.size());
    }
    if (info->columns.size() != s.results.size()) {
      report += fmt::format("  {}: {} result columns, annotated {}\n", s.name, info->columns.size(),
                            s.results.size());
      continue;
    }
    if (s.results.size() >= 2) {
      for (std::size_t i = 0; i < s.results.size(); ++i) {
        if (FieldName(info->columns[i]) != s.results[i].name) {
          report += fmt::format("  {}: column {} \"{}\" gives {}, annotated {}\n", s.name, i, info->columns[i],
                                FieldName(info->columns[i]), s.results[i].name);
        }
      }
    }
    bool reads = s.shape == Shape::kOne || s.shape == Shape::kMany;
    bool writes_and_returns = s.name == "TakeLoginState" || s.name == "DeleteAllForeignAddresses" ||
                              s.name == "DeleteForeignAddressesOf";
    if (reads && !writes_and_returns && !info->read_only) {
      report += fmt::format("  {}: a read statement that writes\n", s.name);
    }
    if (!reads && info->read_only) report += fmt::format("  {}: a write statement that only reads\n", s.name);
  }
  EXPECT_EQ(report, "") << "statements that do not match the schema:\n" << report;
}

struct Column {
  std::string name, type;
  bool not_null;
};

std::vector<Column> TableColumns(db::DBTX& db, std::string_view table) {
  std::vector<Column> out;
  const db::Value args[] = {db::Value(std::string(table))};
  auto st = db.QueryContext(base::Context::Background(),
                            "SELECT name, upper(type), \"notnull\", pk FROM pragma_table_info(?1)", args,
                            [&](const db::Row& r) -> base::Status {
                              out.push_back({r.Text(0), r.Text(1), r.Int(2) != 0 || r.Int(3) != 0});
                              return base::Ok();
                            });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The type a column's value travels as.
std::string_view WantType(const Column& c) {
  if (c.type == "BLOB") return "bytes";
  if (c.type == "INTEGER") return c.not_null ? "int" : "?int";
  return c.not_null ? "text" : "?text";
}

// Table records carry every column, in table order, named and typed after it;
// a statement returning a table record selects exactly that table's columns.
TEST_F(SchemaCatalogue, TableRecordsMatchTheirTables) {
  std::string report;
  std::map<std::string_view, const CatalogueRecord*> by_name;
  for (const auto& rec : TableRecords()) {
    by_name[rec.name] = &rec;
    auto cols = TableColumns(W(), rec.table);
    if (cols.empty()) {
      report += fmt::format("  {}: no table {}\n", rec.name, rec.table);
      continue;
    }
    std::vector<std::string> want, got;
    for (const auto& c : cols) want.push_back(FieldName(c.name) + " " + std::string(WantType(c)));
    for (const auto& f : rec.fields) got.push_back(std::string(f.name) + " " + std::string(TypeName(f.type)));
    if (want != got) {
      report += fmt::format("  {} ({}):\n    table:  {}\n    record: {}\n", rec.name, rec.table,
                            fmt::join(want, ", "), fmt::join(got, ", "));
    }
  }
  for (const auto& s : Statements()) {
    auto it = by_name.find(s.record);
    if (it == by_name.end()) continue;
    auto info = W().PrepareContext(ctx_, s.sql);
    if (!info) continue;  // reported by the test above
    for (std::size_t i = 0; i < info->columns.size() && i < it->second->fields.size(); ++i) {
      if (info->origin_tables[i] != it->second->table || FieldName(info->origin_columns[i]) != it->second->fields[i].name) {
        report += fmt::format("  {}: column {} comes from {}.{}, not {}.{}\n", s.name, i, info->origin_tables[i],
                              info->origin_columns[i], it->second->table, it->second->fields[i].name);
      }
    }
  }
  EXPECT_EQ(report, "") << "records that do not match:\n" << report;
}

}  // namespace
}  // namespace kestramar::sqlcgen
