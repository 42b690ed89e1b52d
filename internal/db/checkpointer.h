#pragma once
// Checkpointer: copies the write-ahead log back into the database file on a
// worker and connection of its own, so that no commit waits for the two
// fsyncs and the page copies of a checkpoint.
//
// The writer connection reports the size of the log after each commit; once
// it holds start_frames frames the commit hands a round to the worker (it
// never waits for it), which runs a passive checkpoint beside the writer.
// When no commit came meanwhile every frame is copied and the next write
// starts the log again from its beginning. Under steady writes the log
// grows while a checkpoint runs: the worker keeps following it with further
// passive checkpoints (also after a quiet time counted by the clock's
// timer, so that the end of a burst is copied back too), and once the log
// is limit_frames long and a checkpoint has left at most tail_frames behind
// it takes the writer lock ahead of waiting writers and copies the rest
// with a checkpoint that also restarts the log, so that the next write
// begins it again from its start. So the writer is held for a short tail
// only, never for the copy of a long log.
//
// Readers still using frames hold the log in place as usual; the worker
// then waits for start_frames more, or the quiet time, before it tries
// again. The log never grows past cap_frames by more than one transaction:
// while it is that long, a new write transaction waits (LockWriter, on a
// signal) until a round has copied it back. Before that, while checkpoints
// copy every frame they find but backlog_frames are not yet copied back, or
// while the log is long enough for the round to want the writer lock, a new
// write pauses for backlog_pace at most (less once the log is short again)
// and then goes on: a checkpoint slowed by the disk paces the writes
// instead of stopping them for its whole length, and the round catches up
// before the cap. A reader that keeps an older
// snapshot for cap_wait keeps every round from doing so; from then on
// writes fail at once with a failure that says so, until a round succeeds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/db/conn.h"
#include "internal/db/writer_lock.h"
#include "platform/base/clock.h"
#include "platform/base/worker_pool.h"

namespace kestramar::db {

// The hard cap on the write-ahead log: 64 MiB of 4 KiB pages.
inline constexpr int kLogCapFrames = 16384;

struct CheckpointOptions {
  // Log size (in frames) at which a round begins: SQLite's own default.
  int start_frames = 1000;
  // Log size at which a round copies the rest under the writer lock
  // (32 MiB of 4 KiB pages).
  int limit_frames = 8192;
  // The most frames left to copy when a round takes the writer lock (1 MiB
  // of 4 KiB pages, a few milliseconds of copying): a longer tail is
  // copied beside the writes first.
  int tail_frames = 256;
  // A round that left a few frames behind is followed by the next once the
  // log has grown by this many.
  int step_frames = 256;
  // Log size at which new write transactions wait for a round to copy the
  // log back; at least limit_frames.
  int cap_frames = kLogCapFrames;
  // While checkpoints copy back every frame they find, a new write
  // transaction also waits while this many frames of the log are not yet
  // copied back (32 MiB of 4 KiB pages), until a checkpoint has copied
  // them: a writer faster than the disk waits a checkpoint of this many
  // frames at a time, never one of the whole log at its cap. A checkpoint
  // takes its two fsyncs however few frames it copies, and small writes
  // touch the same pages again and again, so under steady small writes a
  // few thousand frames come in while one runs: the backlog is long enough
  // that only writes that outpace the copying itself wait. At most
  // cap_frames.
  int backlog_frames = 8192;
  // The pause of a write over the backlog or the log size at which the
  // round takes the writer lock (by the steady clock: a short pause of the
  // writing thread, not a time-out).
  std::chrono::microseconds backlog_pace{2000};
  // A round that left frames behind is also tried again after this long
  // (on the clock) without a new request.
  std::chrono::milliseconds retry{20};
  // How long the writer is held at most for readers on older snapshots.
  std::chrono::milliseconds reader_wait{10};
  // How long (on the clock) the log may stay at its cap, with writes
  // waiting, before they fail instead.
  std::chrono::milliseconds cap_wait{std::chrono::seconds(30)};
  // For tests and metrics: after each round, on the worker (complete: the
  // whole log was copied back), and when a write begins to wait at the cap,
  // on the writing thread.
  std::function<void(bool complete)> on_round = nullptr;
  std::function<void()> on_hold = nullptr;
  // For tests and metrics: after each step that held the writer lock, on
  // the worker, with how long it held it and how many frames it copied
  // back meanwhile.
  std::function<void(std::chrono::nanoseconds held, int frames)> on_locked = nullptr;
};

class Checkpointer {
 public:
  // Opens the checkpointing connection to `path` and starts the worker.
  // `writer_lock` serialises the writer; the worker takes it only to copy
  // the last frames of a round. `clock` counts the quiet time and cap_wait.
  static Result<std::unique_ptr<Checkpointer>> Start(const std::string& path, WriterLock& writer_lock,
                                                     std::shared_ptr<const base::Clock> clock,
                                                     CheckpointOptions options = {});
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes `writer` report its commits here. This replaces SQLite's
  // automatic checkpoints on that connection.
  void Attach(Conn& writer);
  // Takes the writer lock for a new write transaction. While the log is at
  // its cap it first waits, woken by the round that copies the log back
  // (or by Stop), not by polling. Fails with the context's failure when it
  // ends first, and once the log has been at its cap for cap_wait.
  Status LockWriter(const base::Context& ctx);
  // Pauses and waits as LockWriter does, without taking the lock: where a
  // write queued behind another waits (see DB::Write).
  Status AwaitRoom(const base::Context& ctx);
  // Cancels the retry timer, waits for the worker (a checkpoint under way
  // completes first) and closes the connection; writes waiting at the cap
  // go on. Idempotent.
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
  // Whether a new write may begin: the log is below its cap, or stopping.
  bool HasRoom() const;
  bool BelowCap() const;
  // Whether a new write goes on without a pause: there is room, and the log
  // is shorter than the size at which the round takes the writer lock.
  bool Free() const;
  // AwaitRoom; `paced` tells that it ended after a pause, with the log
  // still over the backlog or that size but below its cap.
  Status AwaitRoom(const base::Context& ctx, bool& paced);
  // The log was copied back: held writes go on.
  void ReleaseHeld();

  std::unique_ptr<Conn> conn_;
  WriterLock& writer_lock_;
  const CheckpointOptions options_;
  std::atomic<int> frames_{0};   // log size after the last commit
  std::atomic<int> copied_{0};   // frames copied back by the last checkpoint
  std::atomic<bool> paced_{false};  // that checkpoint copied every frame it found
  std::atomic<int> trigger_;     // log size that starts a round
  std::atomic<bool> requested_{false};
  std::atomic<std::int64_t> completed_{0};
  std::atomic<int> lock_at_;  // log size at which a round holds the writer (set by the worker)
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;
  std::condition_variable room_;  // the log came back under its cap, or stopping
  std::atomic<bool> stopping_{false};  // set under mu_
  // Guarded by mu_, as are retry_ and cap_timer_: writes are held at the
  // cap and cap_timer_ runs; cap_wait has passed since.
  bool held_ = false;
  bool stalled_ = false;
  // Cancelled by Stop: ends a wait for the writer lock.
  const base::Context stop_ctx_ = base::Context::Background().WithCancel();
  base::Timer retry_;
  base::Timer cap_timer_;
  base::WorkerPool worker_{1};
};

}  // namespace kestramar::db
