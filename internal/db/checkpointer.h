#pragma once
// Checkpointer: copies the write-ahead log back into the database file on a
// worker and connection of its own, so that no commit waits for the two
// fsyncs and the page copies of a checkpoint.
//
// The writer connection reports the size of the log after each commit; once
// it holds start_frames frames the commit hands a round to the worker (it
// never waits for it), which runs a passive checkpoint beside the writer. When no commit came meanwhile every frame is copied and the
// next write starts the log again from its beginning. Under steady writes
// the log grows while a checkpoint runs: the worker keeps following it with
// further passive checkpoints (also after a quiet time counted by the
// clock's timer, so that the end of a burst is copied back too), and once
// the log is limit_frames long it copies the rest while holding the writer
// lock, so that the file does not grow without end. Readers still using
// frames hold the log in place as usual; the worker then waits for
// start_frames more, or the quiet time, before it tries again.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/db/conn.h"
#include "internal/db/writer_lock.h"
#include "platform/base/clock.h"
#include "platform/base/worker_pool.h"

namespace kestramar::db {

struct CheckpointOptions {
  // Log size (in frames) at which a round begins: SQLite's own default.
  int start_frames = 1000;
  // Log size at which a round copies the rest under the writer lock
  // (64 MiB of 4 KiB pages).
  int limit_frames = 16384;
  // A round that left a few frames behind is followed by the next once the
  // log has grown by this many.
  int step_frames = 256;
  // A round that left frames behind is also tried again after this long
  // (on the clock) without a new request.
  std::chrono::milliseconds retry{20};
  // How long the writer is held at most for readers on older snapshots.
  std::chrono::milliseconds reader_wait{10};
};

class Checkpointer {
 public:
  // Opens the checkpointing connection to `path` and starts the worker.
  // `writer_lock` serialises the writer; the worker takes it only to copy
  // the last frames of a round. `clock` counts the quiet time.
  static Result<std::unique_ptr<Checkpointer>> Start(const std::string& path, WriterLock& writer_lock,
                                                     std::shared_ptr<const base::Clock> clock,
                                                     CheckpointOptions options = {});
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes `writer` report its commits here. This replaces SQLite's
  // automatic checkpoints on that connection.
  void Attach(Conn& writer);
  // Cancels the retry timer, waits for the worker (a checkpoint under way
  // completes first) and closes the connection. Idempotent.
  Status Stop();

  // Completed checkpoint rounds that left no frame behind.
  std::int64_t CompletedRounds() const { return completed_.load(std::memory_order_relaxed); }

 private:
  Checkpointer(std::unique_ptr<Conn> conn, WriterLock& writer_lock, std::shared_ptr<const base::Clock> clock,
               CheckpointOptions options);
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
  // Hands a round to the worker unless one is asked for already. Never
  // blocks: commits and the timer call it.
  void Request();
  // The worker's job: one round, then what follows from it.
  void RunRound();
  // One round: passive checkpoints, then the rest under the writer lock
  // when the log is long. False when frames are left behind.
  bool Round();
  // A passive checkpoint: false when it failed.
  bool Checkpoint(int& log, int& copied);

  std::unique_ptr<Conn> conn_;
  WriterLock& writer_lock_;
  const CheckpointOptions options_;
  std::atomic<int> frames_{0};   // log size after the last commit
  std::atomic<int> trigger_;     // log size that starts a round
  std::atomic<bool> requested_{false};
  std::atomic<std::int64_t> completed_{0};
  int lock_at_;  // log size at which a round holds the writer (the worker's own)
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_, as is retry_
  // Cancelled by Stop: ends a wait for the writer lock.
  const base::Context stop_ctx_ = base::Context::Background().WithCancel();
  base::Timer retry_;
  base::WorkerPool worker_{1};
};

}  // namespace kestramar::db
