#pragma once
// The migration runner: numbered SQL scripts kept inside the executable,
// applied forward in version order, each once, with every applied version
// recorded in a version table of the runner's own in the same file.

#include <span>
#include <string_view>
#include <vector>

#include "internal/db/conn.h"

namespace kestramar::db {

// The runner's version table: one row per applied version.
inline constexpr std::string_view kVersionTable = "schema_migrations";

// One script file as embedded at build time.
struct EmbeddedFile {
  std::string_view name;  // "00012_local_accounts.sql"
  std::string_view text;
};
// The files of internal/db/migrations, in file-name order.
std::span<const EmbeddedFile> EmbeddedMigrationFiles();

struct Script {
  int version = 0;
  std::string_view name;  // the file name
  // Scripts whose first line is kOwnTransactionMarker manage their own
  // transaction (they switch foreign-key enforcement around it, which has
  // no effect inside one); every other script runs in a transaction of the
  // runner's together with the recording of its version.
  bool own_transaction = false;
  std::string_view sql;
};
inline constexpr std::string_view kOwnTransactionMarker = "-- migrate: own transaction";

// Reads the version and marker of each file: names are five digits, "_", a
// lower-case name and ".sql"; versions ascend without repeats.
Result<std::vector<Script>> ParseScripts(std::span<const EmbeddedFile> files);

// Applies every pending embedded script (up to `target` when it is not 0).
// Fails with "migrations: ..." when the runner cannot be set up and with
// "migrate: ..." naming the failing script; a failed script is not recorded
// and leaves the database at the last applied version.
Status Migrate(const base::Context& ctx, Conn& conn, int target = 0);
// The same over an explicit list of scripts.
Status MigrateScripts(const base::Context& ctx, Conn& conn, std::span<const Script> scripts, int target = 0);

// The highest applied version; 0 for a database the runner never touched.
Result<int> SchemaVersion(const base::Context& ctx, Conn& conn);
// The highest version of the embedded scripts.
int LatestVersion();

}  // namespace kestramar::db
