// Every statement of the catalogue against the statement files (names,
// groups, shapes, parameter and result records) and against the migrated
// schema: preparation with the annotated parameter and column counts, result
// field names, and every table record against its table's columns.

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/db/sqlcgen/catalogue.h"
#include "internal/db/sqlcgen/naming.h"
#include "internal/db/sqlcgen/statement_files.h"
#include "internal/db/sqlcgen/test_fixture.h"

namespace kestramar::sqlcgen {
namespace {

using testing::QueryTest;

// The catalogue holds exactly the statements of the files, in file order,
// each under its file's group with the annotated shape, parameters and
// result record.
TEST(Catalogue, HoldsEveryStatementOfTheFilesAsAnnotated) {
  const auto declared = testing::DeclaredStatements();
  const auto statements = Statements();
  std::set<std::string> table_records;
  for (const auto& rec : TableRecords()) table_records.emplace(rec.name);

  std::string report;
  for (std::size_t i = 0; i < std::max(declared.size(), statements.size()); ++i) {
    if (i >= statements.size()) {
      report += fmt::format("  {} ({}): not in the catalogue\n", declared[i].name, declared[i].group);
      continue;
    }
    const CatalogueStatement& s = statements[i];
    if (i >= declared.size()) {
      report += fmt::format("  {} ({}): in no statement file\n", s.name, s.group);
      continue;
    }
    const testing::DeclaredStatement& d = declared[i];
    if (s.name != d.name || s.group != d.group) {
      report += fmt::format("  statement {}: {} ({}) in the catalogue, {} ({}) in the files\n", i, s.name,
                            s.group, d.name, d.group);
      continue;
    }
    if (ShapeName(s.shape) != d.shape) {
      report += fmt::format("  {}: shape {}, annotated {}\n", s.name, ShapeName(s.shape), d.shape);
    }
    if (static_cast<int>(s.params.size()) != d.params) {
      report += fmt::format("  {}: {} parameters, annotated {}\n", s.name, s.params.size(), d.params);
    }
    // Two or more parameters travel as the statement's own record.
    const std::string want_params_record = d.params >= 2 ? d.name + "Params" : "";
    if (s.params_record != want_params_record) {
      report += fmt::format("  {}: parameter record \"{}\", want \"{}\"\n", s.name, s.params_record,
                            want_params_record);
    }
    // A result line names a table record, lists one field (a plain value)
    // or several (the statement's own row record).
    std::string want_record;
    if (d.result.find(' ') == std::string::npos && !d.result.empty()) {
      want_record = d.result;
      if (!table_records.contains(want_record)) {
        report += fmt::format("  {}: no table record {}\n", s.name, d.result);
      }
    } else if (d.result.find(',') != std::string::npos) {
      want_record = d.name + "Row";
    }
    if (s.record != want_record) {
      report += fmt::format("  {}: result record \"{}\", want \"{}\"\n", s.name, s.record, want_record);
    }
  }
  EXPECT_EQ(report, "") << "the catalogue differs from the statement files:\n" << report;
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
