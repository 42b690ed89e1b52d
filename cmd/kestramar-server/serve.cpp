// The "serve" command: flags, logger, configuration, run context, and the
// server's New / Run / Close.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "cmd/kestramar-server/commands.h"
#include "cmd/kestramar-server/flags.h"
#include "cmd/kestramar-server/signal_watch.h"
#include "cmd/kestramar-server/version.h"
#include "internal/config/config.h"
#include "platform/base/logger.h"

namespace kestramar::cmd {
namespace {

using base::Context;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------
// Stand-in for the server object until internal/server provides it with the
// same three steps: New builds every long-lived component, Run serves until
// the run context ends, Close releases what New built. Serve below already
// calls them in their final order; replacing this class is the only change
// needed when the real server lands.
class PendingServer {
 public:
  static Result<std::unique_ptr<PendingServer>> New(const Context& /*run*/, const config::Config& /*cfg*/,
                                                    const base::Logger& /*logger*/) {
    return std::make_unique<PendingServer>();
  }

  // The wait: blocks until the run context ends (SIGINT or SIGTERM), then
  // reports an orderly stop.
  Status Run(const Context& run) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    auto reg = run.OnCancel([&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return base::Ok();
  }

  void Close() {}
};
// ---------------------------------------------------------------------------

}  // namespace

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

  auto server = PendingServer::New(run, *cfg, logger);
  if (!server) return ExitWithFailure(server.error());  // the watch is released on return

  Status ran;
  {
    // Close runs on every way out of here, before the watch is released.
    struct CloseOnExit {
      PendingServer& server;
      ~CloseOnExit() { server.Close(); }
    } close_on_exit{**server};
    logger.Info("starting", {{"product", kProduct}, {"version", kVersion}, {"data_dir", cfg->DataDir}});
    ran = (*server)->Run(run);
  }
  watch->reset();
  if (!ran) return ExitWithFailure(ran.error());
  return 0;
}

}  // namespace kestramar::cmd
