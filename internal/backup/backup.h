#pragma once
// The replication manager: applies the instance's replication settings to
// the database file (start, stop, restart on change), reports a status for
// superadmins, and remembers the last error the replication component
// logged.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/replication/log.h"
#include "platform/replication/replica_client.h"

namespace kestramar::s3 {
class Transport;
}
namespace kestramar::replication {
class Database;
class Store;
}  // namespace kestramar::replication

namespace kestramar::backup {

// The replication settings as the instance settings hold them.
struct ReplicationConfig {
  bool Enabled = false;
  std::string Endpoint{};  // empty: the client's default endpoint
  std::string Bucket{};
  std::string Path{};
  std::string Region{};  // empty: "us-east-1"
  std::string AccessKeyID{};
  std::string SecretAccessKey{};
  bool ForcePathStyle = false;

  bool operator==(const ReplicationConfig&) const = default;
};

struct Status {
  bool Enabled = false;
  bool Running = false;
  std::optional<base::TimePoint> LastSyncAt{};  // UTC
  std::string Error{};
};

using ClientMaker =
    std::function<base::Result<std::shared_ptr<replication::ReplicaClient>>(const ReplicationConfig&)>;

// A replica client for an S3-compatible service as the settings describe
// it; `Enabled` is not looked at.
base::Result<std::shared_ptr<replication::ReplicaClient>> s3Client(const ReplicationConfig& cfg);
// The same over another HTTP transport (for example a guarded one).
ClientMaker S3ClientOver(std::shared_ptr<s3::Transport> transport);

// What the error recorder last captured, shared by a recorder and the
// recorders derived from it.
class errState {
 public:
  explicit errState(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}
  void Record(std::string msg);
  // Empty when nothing was captured, or when `last_sync` is later than the
  // capture; otherwise the captured text.
  std::string Text(std::optional<base::TimePoint> last_sync) const;

 private:
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  bool captured_ = false;
  std::string msg_;
  base::TimePoint at_{};
};

// A log handler in front of another: records at error level and above are
// captured into the shared state (message, then ": " and the value of each
// "error" or "err" attribute in order) whatever the next handler's level.
class errorRecorder final : public replication::LogHandler {
 public:
  errorRecorder(std::shared_ptr<replication::LogHandler> next, std::shared_ptr<errState> state)
      : next_(std::move(next)), state_(std::move(state)) {}

  bool Enabled(const base::Context& ctx, base::LogLevel level) const override;
  base::Status Handle(const base::Context& ctx, const replication::LogRecord& record) override;
  std::shared_ptr<replication::LogHandler> WithAttrs(std::vector<base::LogAttr> attrs) const override;
  std::shared_ptr<replication::LogHandler> WithGroup(std::string_view name) const override;

  const std::shared_ptr<errState>& state() const { return state_; }

 private:
  std::shared_ptr<replication::LogHandler> next_;
  std::shared_ptr<errState> state_;
};

class Manager {
 public:
  // `log` should carry "component" = "backup".
  Manager(std::string path, base::Logger log, ClientMaker newClient = s3Client,
          std::shared_ptr<const base::Clock> clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts, stops or restarts replication to match `cfg`. Failures are
  // logged and kept for Status, never returned.
  void Apply(const base::Context& ctx, const ReplicationConfig& cfg);
  // Stops replication when it runs, shipping what is pending first.
  void Close();
  // Ships everything pending and waits for the replica; at once without
  // failure when replication is not running.
  base::Status Sync(const base::Context& ctx);
  backup::Status Status() const;

 private:
  void StopLocked();

  std::string path_;
  base::Logger log_;
  ClientMaker newClient_;
  std::shared_ptr<const base::Clock> clock_;

  mutable std::mutex mu_;
  ReplicationConfig cfg_;
  std::unique_ptr<replication::Store> store_;
  std::shared_ptr<replication::Database> db_;
  std::shared_ptr<errorRecorder> lastErr_;
};

// The status of a manager that may not exist: empty without one.
backup::Status StatusOf(const Manager* m);

}  // namespace kestramar::backup
