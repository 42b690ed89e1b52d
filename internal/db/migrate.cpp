#include "internal/db/migrate.h"

#include <fmt/format.h>

#include "platform/base/encoding.h"

#include <algorithm>
#include <set>

namespace kestramar::db {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Result<Script> ParseScript(const EmbeddedFile& file) {
  std::string_view n = file.name;
  constexpr std::string_view kExt = ".sql";
  bool ok = n.size() > 6 + kExt.size() && n.ends_with(kExt) && n[5] == '_' &&
            std::all_of(n.begin(), n.begin() + 5, IsDigit);
  std::string_view label = ok ? n.substr(6, n.size() - 6 - kExt.size()) : std::string_view();
  ok = ok && !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
         return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_';
       });
  if (!ok) return base::Fail("malformed script name " + base::Quote(n));
  Script s;
  for (char c : n.substr(0, 5)) s.version = s.version * 10 + (c - '0');
  if (s.version == 0) return base::Fail(fmt::format("script {} has version 0", std::string(n)));
  s.name = n;
  s.sql = file.text;
  std::string_view first = file.text.substr(0, file.text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  s.own_transaction = first == kOwnTransactionMarker;
  return s;
}

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " id INTEGER PRIMARY KEY,"
    " version INTEGER NOT NULL,"
    " applied INTEGER NOT NULL,"
    " recorded_at INTEGER NOT NULL)";
constexpr std::string_view kRecordVersion =
    "INSERT INTO schema_migrations (version, applied, recorded_at)"
    " VALUES (?1, 1, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))";

Result<std::set<int>> AppliedVersions(const base::Context& ctx, Conn& conn) {
  std::set<int> applied;
  KM_TRY(conn.QueryContext(ctx, "SELECT version FROM schema_migrations WHERE applied = 1", {},
                           [&](const Row& row) -> Status {
                             applied.insert(static_cast<int>(row.Int(0)));
                             return base::Ok();
                           }));
  return applied;
}

// Leaves the connection as a failed script may have left it: no open
// transaction, references enforced again. The pragma does nothing inside a
// transaction, so its effect is read back. A connection that cannot be
// brought back is closed: nothing may go on using it without its
// references enforced.
Status Restore(Conn& conn) {
  auto ctx = base::Context::Background();
  Status st = base::Ok();
  if (conn.InTransaction()) st = conn.ExecScript(ctx, "ROLLBACK");
  if (st) st = conn.ExecScript(ctx, "PRAGMA foreign_keys = 1");
  if (st) {
    std::int64_t on = 0;
    st = conn.QueryRowContext(ctx, "PRAGMA foreign_keys", {}, [&](const Row& row) -> Status {
      on = row.Int(0);
      return base::Ok();
    });
    if (st && on != 1) st = base::Fail("foreign keys are still off");
  }
  if (st) return base::Ok();
  std::string msg = fmt::format("re-enable foreign keys after the failed migration: {}; the connection is closed",
                                st.error().message());
  if (auto closed = conn.Close(); !closed) msg += fmt::format(" (close: {})", closed.error().message());
  return base::Fail(std::move(msg));
}

Status Apply(const base::Context& ctx, Conn& conn, const Script& s) {
  Value version = std::int64_t{s.version};
  if (s.own_transaction) {
    KM_TRY(conn.ExecScript(ctx, s.sql));
    if (conn.InTransaction()) return base::Fail("the script left its transaction open");
    KM_TRY(conn.ExecContext(ctx, kRecordVersion, std::span(&version, 1)));
    return base::Ok();
  }
  KM_TRY(conn.ExecScript(ctx, "BEGIN IMMEDIATE"));
  KM_TRY(conn.ExecScript(ctx, s.sql));
  KM_TRY(conn.ExecContext(ctx, kRecordVersion, std::span(&version, 1)));
  KM_TRY(conn.ExecScript(ctx, "COMMIT"));
  return base::Ok();
}

}  // namespace

Result<std::vector<Script>> ParseScripts(std::span<const EmbeddedFile> files) {
  std::vector<Script> scripts;
  for (const EmbeddedFile& f : files) {
    KM_ASSIGN_OR_RETURN(Script s, ParseScript(f));
    scripts.push_back(s);
  }
  std::sort(scripts.begin(), scripts.end(), [](const Script& a, const Script& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    if (scripts[i].version == scripts[i - 1].version) {
      return base::Fail(fmt::format("duplicate version {} in {} and {}", scripts[i].version,
                                    std::string(scripts[i - 1].name), std::string(scripts[i].name)));
    }
  }
  return scripts;
}

Status MigrateScripts(const base::Context& ctx, Conn& conn, std::span<const Script> scripts, int target) {
  if (auto st = conn.ExecScript(ctx, kCreateVersionTable); !st) return base::Wrap(st, "migrations");
  auto applied = AppliedVersions(ctx, conn);
  if (!applied) return base::Wrap(applied, "migrations");
  for (const Script& s : scripts) {
    if (target != 0 && s.version > target) break;
    if (applied->contains(s.version)) continue;
    if (auto st = Apply(ctx, conn, s); !st) {
      base::Failure failed = st.error().Wrap(fmt::format("migrate: version {} ({})", s.version, std::string(s.name)));
      // Both, one per line.
      if (auto restored = Restore(conn); !restored) {
        return base::Fail(fmt::format("{}\n{}", failed.message(), restored.error().message()));
      }
      return base::Fail(std::move(failed));
    }
  }
  return base::Ok();
}

Status Migrate(const base::Context& ctx, Conn& conn, int target) {
  auto scripts = ParseScripts(EmbeddedMigrationFiles());
  if (!scripts) return base::Wrap(scripts, "migrations");
  return MigrateScripts(ctx, conn, *scripts, target);
}

Result<int> SchemaVersion(const base::Context& ctx, Conn& conn) {
  int exists = 0;
  KM_TRY(conn.QueryRowContext(ctx, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_migrations'",
                              {}, [&](const Row& r) -> Status {
                                exists = static_cast<int>(r.Int(0));
                                return base::Ok();
                              }));
  if (!exists) return 0;
  int version = 0;
  KM_TRY(conn.QueryRowContext(ctx, "SELECT coalesce(max(version), 0) FROM schema_migrations WHERE applied = 1", {},
                              [&](const Row& r) -> Status {
                                version = static_cast<int>(r.Int(0));
                                return base::Ok();
                              }));
  return version;
}

int LatestVersion() {
  auto scripts = ParseScripts(EmbeddedMigrationFiles());
  return scripts && !scripts->empty() ? scripts->back().version : 0;
}

}  // namespace kestramar::db
