#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <thread>

namespace kestramar::db {
Checkpointer::Checkpointer(std::unique_ptr<Conn> conn, WriterLock& writer_lock,
                           std::shared_ptr<const base::Clock> clock, CheckpointOptions options)
    : conn_(std::move(conn)),
      writer_lock_(writer_lock),
      options_(options),
      trigger_(options.start_frames),
      lock_at_(options.limit_frames),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, WriterLock& writer_lock,
                                                          std::shared_ptr<const base::Clock> clock,
                                                          CheckpointOptions options) {
  // Never used for statements: it needs no query_only, and as it never
  // commits it never checkpoints on its own.
  KM_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Open(path, ConnRole::kWriter));
  return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(conn), writer_lock, std::move(clock), options));
}

Checkpointer::~Checkpointer() { (void)Stop(); }

void Checkpointer::Attach(Conn& writer) { sqlite3_wal_hook(writer.handle(), &Checkpointer::OnCommit, this); }

int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  c->frames_.store(frames, std::memory_order_relaxed);
  if (frames >= c->trigger_.load(std::memory_order_relaxed)) c->Request();
  return SQLITE_OK;
}

void Checkpointer::Request() {
  if (requested_.exchange(true)) return;
  // Refused only once stopping: no round is wanted then.
  if (!worker_.Queue([this] { RunRound(); })) requested_.store(false);
}

Status Checkpointer::Stop() {
  base::Timer retry;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    retry = std::move(retry_);
  }
  stop_ctx_.Cancel();
  // Cancelled outside the lock; a callback under way only asks for a round.
  retry.Cancel();
  worker_.Stop();
  if (!conn_) return base::Ok();
  Status st = conn_->Close();
  conn_.reset();
  return st;
}

void Checkpointer::RunRound() {
  base::Timer dropped;  // destroyed after the lock below is released
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // A round now makes the pending retry pointless.
    dropped = std::move(retry_);
  }
  dropped.Cancel();
  // No commit asks for a round while this one runs; the round sets the log
  // size that starts the next, which may have been reached already.
  trigger_.store(std::numeric_limits<int>::max());
  requested_.store(false);
  const bool behind = !Round();
  if (frames_.load() >= trigger_.load()) {
    Request();
  } else if (behind) {
    // Tried again after a quiet time too: the end of a burst of writes is
    // copied back without waiting for the next burst.
    std::lock_guard lock(mu_);
    if (!stopping_) retry_ = clock_->After(options_.retry, [this] { Request(); });
  }
}

bool Checkpointer::Checkpoint(int& log, int& copied) {
  return sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK;
}

bool Checkpointer::Round() {
  // Frames are left behind: the next round begins at `frames`.
  auto next_at = [&](int frames) {
    trigger_.store(frames);
    return false;
  };
  auto done = [&] {
    completed_.fetch_add(1, std::memory_order_relaxed);
    trigger_.store(options_.start_frames);
    lock_at_ = options_.limit_frames;
    // The size last reported belongs to the log that the next write
    // starts again; until that write reports, it counts as empty.
    frames_.store(0);
    return true;
  };
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  int log = 0;
  int copied = 0;
  for (;;) {
    // Failures (a checkpoint of another connection under way, an I/O
    // error) leave the log as it is, for a later round.
    if (!Checkpoint(log, copied)) return next_at(frames_.load() + options_.start_frames);
    // Frames committed while the checkpoint ran come on top of `log`. A
    // log started again since then counts as fully copied: only a
    // complete checkpoint lets the writer do that.
    const int frames = frames_.load();
    if (copied >= log && frames <= copied) return done();
    if (frames >= lock_at_) break;
    // Readers still use frames that could not be copied.
    if (copied < log) return next_at(frames + options_.start_frames);
    // A few behind: the next round once a few more have come, or at once
    // when this one fell far behind.
    if (frames - copied <= options_.start_frames) return next_at(frames + options_.step_frames);
    if (stopping()) return next_at(options_.start_frames);
  }
  // The log is long: copy the rest with the writer held still, so that the
  // next write starts it again from its beginning. Readers still on older
  // snapshots end soon, and no new one can start behind the last commit.
  if (!writer_lock_.Lock(stop_ctx_)) return next_at(options_.start_frames);
  const auto give_up = std::chrono::steady_clock::now() + options_.reader_wait;
  bool ok;
  while ((ok = Checkpoint(log, copied)) && copied < log && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer_lock_.Unlock();
  if (ok && copied >= log) return done();
  // A snapshot held for long: the writer is not held again before the log
  // has grown by another limit.
  lock_at_ = frames_.load() + options_.limit_frames;
  return next_at(frames_.load() + options_.start_frames);
}

}  // namespace kestramar::db
