// The "serve" command: flags, logger, configuration, run context, and the
// server's New / Run / Close.

#include <memory>

#include "cmd/kestramar-server/commands.h"
#include "cmd/common/flags.h"
#include "cmd/common/signal_watch.h"
#include "cmd/kestramar-server/version.h"
#include "internal/config/config.h"
#include "internal/server/server.h"
#include "platform/base/logger.h"

namespace kestramar::cmd {

using base::Context;
using base::Status;

int Serve(std::span<const std::string> args) {
  FlagSet flags("serve");
  std::string config_path, log_level;
  const auto env_config = config::ProcessEnv()(std::string(config::kConfigPathEnv));
  flags.Text("config", "FILE", &config_path, env_config.value_or(""), "path to the YAML configuration file");
  flags.Text("log-level", "LEVEL", &log_level, "info", "log level: debug, info, warn, error");
  if (auto status = flags.Parse(args)) return *status;
  // Further positional arguments are accepted and ignored.

  // The level is checked before the configuration is read.
  auto level = base::ParseLogLevel(log_level);
  if (!level) return ExitWithFailure(level.error());
  const base::Logger logger(std::make_shared<base::FdLogSink>(2), *level);

  auto cfg = config::Load(config_path);
  if (!cfg) return ExitWithFailure(cfg.error());

  auto watch = SignalWatch::Start(Context::Background());
  if (!watch) return ExitWithFailure(watch.error());
  const Context& run = (*watch)->context();

  auto server = server::Server::New(run, *cfg, logger);
  if (!server) return ExitWithFailure(server.error());  // the watch is released on return

  Status ran;
  {
    // Close runs on every way out of here, before the watch is released.
    struct CloseOnExit {
      server::Server& server;
      base::Status& ran;
      ~CloseOnExit() {
        auto closed = server.Close();
        if (ran && !closed) ran = closed;
      }
    } close_on_exit{**server, ran};
    logger.Info("starting", {{"product", kProduct}, {"version", kVersion}, {"data_dir", cfg->DataDir}});
    ran = (*server)->Run(run);
  }
  watch->reset();
  if (!ran) return ExitWithFailure(ran.error());
  return 0;
}

}  // namespace kestramar::cmd
