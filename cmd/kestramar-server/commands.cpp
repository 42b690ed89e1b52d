/*
 * Dispatches the server executable's first argument to a command and implements the commands other
 * than Serve. They return the exit status: 0 for success, 1 through ExitWithFailure, 2 for a flag
 * error or an unknown command. Backup is the long path: it loads the configuration, copies the
 * open database to a file, closes the source, then opens the copy to switch replication off in it,
 * and deletes the copy if that step fails.
 */
#include "cmd/kestramar-server/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cmd/common/flags.h"
#include "cmd/kestramar-server/version.h"
#include "internal/config/config.h"
#include "internal/core/replication_copy.h"
#include "internal/db/db.h"
#include "internal/secrets/box.h"

namespace kestramar::cmd {

const std::string_view kUsage =
    "Usage: kestramar-server <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  serve    run the server (default)\n"
    "  backup   write a consistent copy of the database: backup [--config FILE] <destination>\n"
    "  genkey   print a new random master key\n"
    "  version  print the version\n"
    "\n"
    "Configuration is read from --config (YAML) and KESTRAMAR_* environment variables.\n";

namespace {

// Writes `text` to `out`; a failed write (a closed pipe, a full disk) is a
// failed command, not a silent success.
int Print(std::FILE* out, std::string_view text, int status = 0) {
  // The flush is part of the test because fwrite may only fill the buffer; a full disk can first
  // show up at fflush.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
    return ExitWithFailure(base::Failure(
        fmt::format("write {}: {}", out == stdout ? "standard output" : "standard error", std::strerror(errno))));
  return status;
}

}  // namespace

int ExitWithFailure(const base::Failure& failure) {
  std::fputs(fmt::format("error: {}\n", failure.message()).c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

int Main(std::span<const std::string> args) {
  // Empty both for no arguments and for an empty args[0]. In either case Serve receives the full
  // args, while a named command gets them without its name.
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (first == "help" || first == "-h" || first == "--help") return Print(stdout, kUsage);
  // Without a command, every argument is a flag of "serve".
  if (first.empty() || first[0] == '-') return Serve(args);
  const auto rest = args.subspan(1);
  if (first == "serve") return Serve(rest);
  if (first == "backup") return Backup(rest);
  if (first == "genkey") return GenKey();
  if (first == "version") return Version();
  return Print(stderr, kUsage, 2);
}

namespace {

// True when the copy at `dest` had replication on and now has it off.
base::Result<bool> SwitchOffReplicationInCopy(const base::Context& ctx, const config::Config& cfg,
                                              const std::string& dest) {
  // The box is built before the copy is opened, so a failure with the key leaves the file
  // untouched.
  auto box = secrets::NewBox(cfg.MasterKeyBytes(), "db");
  if (!box) return base::Fail(box.error());
  auto copy = db::OpenFile(ctx, dest);
  if (!copy) return base::Fail(copy.error());
  auto switched = core::SwitchOffReplication(ctx, **copy, *box);
  // Closed before either result is looked at, so the copy is closed on failure too; a switch error
  // is reported ahead of a close error.
  auto closed = (*copy)->Close();
  if (!switched) return base::Fail(switched.error().Wrap("switch off replication in the copy"));
  if (!closed) return base::Fail(closed.error());
  return *switched;
}

}  // namespace

int Backup(std::span<const std::string> args) {
  FlagSet flags("backup");
  std::string config_path, log_level;
  const auto env_config = config::ProcessEnv()(std::string(config::kConfigPathEnv));
  // The environment value is only the default, so --config on the command line overrides it.
  flags.Text("config", "FILE", &config_path, env_config.value_or(""), "path to the YAML configuration file");
  // Accepted for symmetry with "serve"; backup builds no logger.
  flags.Text("log-level", "LEVEL", &log_level, "info", "log level: debug, info, warn, error");
  if (auto status = flags.Parse(args)) return *status;
  if (flags.Args().size() != 1)
    return ExitWithFailure(base::Failure("usage: kestramar-server backup [--config FILE] <destination>"));
  auto cfg = config::Load(config_path);
  if (!cfg) return ExitWithFailure(cfg.error());
  const auto ctx = base::Context::Background();
  auto database = db::Open(ctx, cfg->DataDir);
  if (!database) return ExitWithFailure(database.error());
  const std::string& dest = flags.Args()[0];
  auto copied = (*database)->Backup(ctx, dest);
  // The source is closed whether or not the copy succeeded, and before the copy is opened.
  auto closed = (*database)->Close();
  if (!copied) return ExitWithFailure(copied.error());
  if (!closed) return ExitWithFailure(closed.error());
  auto switched = SwitchOffReplicationInCopy(ctx, *cfg, dest);
  if (!switched) {
    // A copy that would replicate into the live server's bucket is not left behind.
    std::error_code ignored;
    // The error_code overload reports instead of throwing, and its result is dropped so that the
    // switch failure is what the user sees.
    std::filesystem::remove(dest, ignored);
    return ExitWithFailure(switched.error());
  }
  // The note goes to standard error, leaving standard output with just the line that names the
  // file.
  if (*switched)
    std::fputs("replication is switched off in the copy, its settings kept: a server started on it replicates only "
               "once replication is enabled again in the instance settings\n",
               stderr);
  return Print(stdout, fmt::format("backup written to {}\n", dest));
}

int GenKey() { return Print(stdout, secrets::GenerateMasterKey() + "\n"); }

int Version() { return Print(stdout, fmt::format("{} {}\n", kProduct, kVersion)); }

}  // namespace kestramar::cmd
