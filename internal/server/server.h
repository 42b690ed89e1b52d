#pragma once
// The server process: New builds every long-lived component in order, Run
// serves until the run context ends or a listener fails, Close releases
// everything in reverse order, the database last.

#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"

namespace kestramar::agent {
struct Config;
}

namespace kestramar::server {

// Makes sure the data directory is a directory: a missing one is created
// with mode 0700 (an existing one is used as it is); a path that is not a
// directory, or one that cannot be created, fails with the path and the
// reason.
base::Status PrepareDataDirectory(const std::string& dir);

class Server {
 public:
  // Prepares the data directory (PrepareDataDirectory), opens and migrates
  // the database, derives the sealed box, creates the bus, the store and
  // the domain service, and makes sure the instance settings exist
  // ("initialise instance: ..."). A failure after the database opened
  // closes it again.
  static base::Result<std::unique_ptr<Server>> New(const base::Context& run, const config::Config& cfg,
                                                   const base::Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Announces the setup token while no superadmin exists, builds TLS, listens
  // on HTTPS (and plain HTTP when configured) and serves until `run` ends
  // (then shuts both listeners down within 10 seconds) or a listener fails
  // (then returns that failure at once).
  base::Status Run(const base::Context& run);
  // Stops every listener, connection and thread, then closes the database.
  // Safe once after New, whether or not Run ran.
  base::Status Close();

  // The last adjustment of the built-in gateway's agent configuration
  // before the agent is built; empty in the process, set by tests. Set it
  // before Run.
  std::function<void(agent::Config&)> GatewayConfig;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::server
