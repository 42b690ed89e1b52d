#pragma once
// Continuous replication of SQLite databases to object storage.
//
// A Database handle follows one database file in WAL mode. While its Store
// runs (from Start to Close), rounds on a worker per database read the
// frames that commits append to the write-ahead log, straight from the log
// file, and ship the pages they changed to the replica every sync_interval
// of the store's clock (its timers schedule the rounds; a Sync asks for one
// at once); it merges shipped page sets into higher compaction levels on
// their intervals and begins a new generation (a fresh snapshot) when it
// starts and then periodically.
//
// Nothing committed is lost between checkpoints: the handle always holds a
// read transaction (two connections take turns, so there is no gap), and
// SQLite never rewrites the start of the log while any reader uses frames
// of it; when the log does restart, all of its frames had been read before.
// The handle checkpoints the log itself (passively, under the write lock,
// after reading the last frame) once it has grown past a threshold, so the
// log does not grow without end under steady writes.
//
// The handle never opens the database file outside SQLite (closing such a
// descriptor would drop SQLite's POSIX locks); the log is read through
// SQLite's own handle on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/replication/log.h"
#include "platform/replication/replica_client.h"

namespace kestramar::replication {

struct ReplicaOptions {
  // How often changes are shipped while writes happen.
  std::chrono::milliseconds sync_interval{1000};
  // A new generation (full snapshot) begins this often.
  std::chrono::milliseconds snapshot_interval{std::chrono::hours(24)};
  // Generations superseded longer ago than this are deleted.
  std::chrono::milliseconds retention{std::chrono::hours(24)};
  // The handle checkpoints once the log holds this many frames.
  std::uint32_t checkpoint_frames = 1000;
  // Failed rounds are retried after a delay that doubles up to the maximum.
  std::chrono::milliseconds min_retry{1000};
  std::chrono::milliseconds max_retry{30000};
  // How long (on the store's clock) closing waits for the last shipment,
  // so that an unreachable replica does not hold it for long.
  std::chrono::milliseconds final_sync_timeout{10000};
};

class Replica {
 public:
  explicit Replica(std::shared_ptr<ReplicaClient> client, ReplicaOptions options = {})
      : client_(std::move(client)), options_(options) {}
  const std::shared_ptr<ReplicaClient>& client() const { return client_; }
  const ReplicaOptions& options() const { return options_; }

 private:
  std::shared_ptr<ReplicaClient> client_;
  ReplicaOptions options_;
};

// Level 0 holds the shipped page sets themselves (its interval is unused);
// level n > 0 merges the files of level n-1 every `interval`.
struct CompactionLevel {
  int level = 0;
  std::chrono::milliseconds interval{0};
};

class Database {
 public:
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const;
  // Before the store starts.
  void SetLogger(std::shared_ptr<LogHandler> handler);
  void SetReplica(std::shared_ptr<Replica> replica);
  // For tests and metrics, before the store starts: called on the worker
  // after each round, once the next one is scheduled and before the Syncs
  // it served return, with its outcome.
  void SetRoundObserver(std::function<void(const base::Status&)> observer);

  // When the replica last took changes (or a snapshot); none before.
  std::optional<base::TimePoint> LastSyncAt() const;
  // Ships everything committed so far and waits until the replica has it.
  // Fails when replication is not running or the shipment failed.
  base::Status Sync(const base::Context& ctx);

  struct Position {
    std::string generation;
    std::uint64_t txid = 0;  // last transaction the replica holds
  };
  Position ReplicatedPosition() const;

  struct Impl;

 private:
  friend class Store;
  std::unique_ptr<Impl> impl_;
};

class Store {
 public:
  // `clock` tells the time and runs the rounds' schedule; null: the system
  // clock.
  Store(std::vector<std::shared_ptr<Database>> dbs, std::vector<CompactionLevel> levels,
        std::shared_ptr<const base::Clock> clock = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens every database, checks that its replica answers, and starts
  // replication in the background. The rounds' requests to the replicas
  // run under `ctx`: cancelling it abandons those under way, and the round
  // that ends next schedules none after it (a Sync still runs one). On
  // failure nothing keeps running. Fails once started or closed.
  base::Status Start(const base::Context& ctx);
  // Cancels the schedule, waits for a round under way, then ships what is
  // pending (within each replica's final_sync_timeout) and stops. The
  // store does not start again. Idempotent.
  void Close();

 private:
  std::vector<std::shared_ptr<Database>> dbs_;
  std::vector<CompactionLevel> levels_;
  std::shared_ptr<const base::Clock> clock_;
  bool started_ = false;
  bool closed_ = false;
};

struct RestoreInfo {
  std::string generation;
  std::uint64_t txid = 0;            // last transaction applied
  base::TimePoint captured_at{};     // when that transaction was captured
  int objects = 0;                   // snapshot and page sets read
};

// Writes the last replicated state of the replica (its newest generation)
// to a new file at `output` (which must not exist) and checks it.
base::Result<RestoreInfo> Restore(const base::Context& ctx, ReplicaClient& client, const std::string& output);

}  // namespace kestramar::replication
