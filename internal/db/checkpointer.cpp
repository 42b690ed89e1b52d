#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "internal/db/context_wait.h"

namespace kestramar::db {
namespace {

CheckpointOptions Checked(CheckpointOptions o) {
  o.cap_frames = std::max(o.cap_frames, o.limit_frames);
  o.backlog_frames = std::min(o.backlog_frames, o.cap_frames);
  return o;
}

}  // namespace

Checkpointer::Checkpointer(std::unique_ptr<Conn> conn, WriterLock& writer_lock,
                           std::shared_ptr<const base::Clock> clock, CheckpointOptions options)
    : conn_(std::move(conn)),
      writer_lock_(writer_lock),
      options_(Checked(std::move(options))),
      trigger_(options_.start_frames),
      lock_at_(options_.limit_frames),
      clock_(std::move(clock)) {
  // The checkpoint under the writer lock waits this long for readers.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.reader_wait).count();
  sqlite3_busy_timeout(conn_->handle(), static_cast<int>(std::clamp<std::int64_t>(wait, 1, 3'600'000)));
}

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, WriterLock& writer_lock,
                                                          std::shared_ptr<const base::Clock> clock,
                                                          CheckpointOptions options) {
  // Never used for statements: it needs no query_only, and as it never
  // commits it never checkpoints on its own.
  KM_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Open(path, ConnRole::kWriter));
  return std::unique_ptr<Checkpointer>(
      new Checkpointer(std::move(conn), writer_lock, std::move(clock), std::move(options)));
}

Checkpointer::~Checkpointer() {
  base::IgnoreFailure(Stop(), "an owner that wants the close failure calls Stop itself");
}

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

bool Checkpointer::BelowCap() const { return frames_.load() < options_.cap_frames; }

bool Checkpointer::Free() const {
  if (stopping_.load()) return true;
  return HasRoom() && frames_.load() < lock_at_.load();
}

bool Checkpointer::HasRoom() const {
  if (stopping_.load()) return true;
  const int frames = frames_.load();
  if (frames >= options_.cap_frames) return false;
  // While checkpoints keep up with nothing in their way, the frames not yet
  // copied back stay within the backlog.
  return !paced_.load() || frames - copied_.load() < options_.backlog_frames;
}

Status Checkpointer::LockWriter(const base::Context& ctx) {
  for (;;) {
    bool paced = false;
    KM_TRY(AwaitRoom(ctx, paced));
    KM_TRY(writer_lock_.Lock(ctx));
    // Exact under the lock: the last commit reported the log's size before
    // it released it. Another write may have taken the room meanwhile.
    if (Free() || (paced && BelowCap())) return base::Ok();
    writer_lock_.Unlock();
  }
}

Status Checkpointer::AwaitRoom(const base::Context& ctx) {
  bool paced = false;
  return AwaitRoom(ctx, paced);
}

Status Checkpointer::AwaitRoom(const base::Context& ctx, bool& paced) {
  paced = false;
  if (Free()) return base::Ok();
  // A paused or held write asks for a round at once, in case none is under way.
  Request();
  // Declared before the lock, so that it goes after it: the lock is
  // released before the cancellation callback is unregistered.
  ContextWait wait(ctx, mu_, room_);
  std::unique_lock lock(mu_);
  if (BelowCap()) {
    // Behind, but below the cap: a pause, ended early once the log is
    // copied back.
    if (!wait.PauseUntil(lock, std::chrono::steady_clock::now() + options_.backlog_pace, [&] { return Free(); })) {
      lock.unlock();
      return base::Fail(wait.Failure());
    }
    if (BelowCap()) {
      paced = !Free();
      return base::Ok();
    }
    // Other writes took the log to its cap meanwhile.
  }
  if (!held_ && !stopping_) {
    held_ = true;
    // Armed once per stretch at the cap; ReleaseHeld drops it.
    cap_timer_ = clock_->After(options_.cap_wait, [this] {
      std::lock_guard l(mu_);
      stalled_ = true;
      room_.notify_all();
    });
  }
  if (options_.on_hold) {
    lock.unlock();
    options_.on_hold();
    lock.lock();
  }
  if (!wait.Until(lock, [&] { return HasRoom() || stalled_; })) {
    lock.unlock();
    return base::Fail(wait.Failure());
  }
  if (HasRoom()) {
    paced = !Free();
    return base::Ok();
  }
  return base::Fail(fmt::format(
      "write: the write-ahead log has stayed at its cap of {} frames for {} ms: a reader keeps an older "
      "snapshot, so no checkpoint can copy the log back",
      options_.cap_frames, options_.cap_wait.count()));
}

void Checkpointer::ReleaseHeld() {
  base::Timer cap_timer;  // cancelled once the lock is released: its callback takes it
  {
    std::lock_guard lock(mu_);
    held_ = false;
    stalled_ = false;
    cap_timer = std::move(cap_timer_);
  }
  room_.notify_all();
}

Status Checkpointer::Stop() {
  base::Timer retry;
  base::Timer cap_timer;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    retry = std::move(retry_);
    cap_timer = std::move(cap_timer_);
  }
  room_.notify_all();
  stop_ctx_.Cancel();
  // Cancelled outside the lock; a callback under way only asks for a round.
  retry.Cancel();
  cap_timer.Cancel();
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
    // copied back without waiting for the next burst, and writes held at
    // the cap are let go once the reader holding the log has moved on.
    std::lock_guard lock(mu_);
    if (!stopping_) retry_ = clock_->After(options_.retry, [this] { Request(); });
  }
  if (options_.on_round) options_.on_round(!behind);
}

bool Checkpointer::Checkpoint(int& log, int& copied) {
  const bool ok =
      sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK;
  // Writes are paced by the backlog only while checkpoints copy everything
  // they find: a reader on an older snapshot (or a failure) leaves them to
  // the cap.
  copied_.store(ok ? copied : 0);
  paced_.store(ok && copied >= log);
  if (HasRoom()) ReleaseHeld();
  return ok;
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
    ReleaseHeld();
    return true;
  };
  auto stopping = [&] { return stopping_.load(); };
  int log = 0;
  int copied = 0;
  for (;;) {
    // Failures (a checkpoint of another connection under way, an I/O
    // error) leave the log as it is, for a later round.
    if (!Checkpoint(log, copied)) return next_at(frames_.load() + options_.start_frames);
    // Frames committed while the checkpoint ran come on top of `log`.
    const int frames = frames_.load();
    if (frames >= lock_at_) {
      // A long log is finished under the writer lock even when this copied
      // all of it: only a restart there makes sure it begins again. The
      // writer is held only to copy a short tail: a longer one is copied
      // beside the writes first, each checkpoint shorter than the one
      // before while they outpace the writes. Writes held at the cap add
      // nothing, so there the tail shrinks to the last commit.
      if (frames - copied <= options_.tail_frames) break;
      // Readers still use frames that could not be copied.
      if (copied < log) return next_at(frames + options_.start_frames);
      if (stopping()) return next_at(options_.start_frames);
      continue;
    }
    // A log started again since then counts as fully copied: only a
    // complete checkpoint lets the writer do that.
    if (copied >= log && frames <= copied) return done();
    // Readers still use frames that could not be copied.
    if (copied < log) return next_at(frames + options_.start_frames);
    // A few behind: the next round once a few more have come, or at once
    // when this one fell far behind.
    if (frames - copied <= options_.start_frames) return next_at(frames + options_.step_frames);
    if (stopping()) return next_at(options_.start_frames);
  }
  // The log is long: copy the rest with the writer held still, ahead of
  // the writes waiting for it, and restart the log. The checkpoint waits up
  // to reader_wait (the connection's busy time-out) for readers on older
  // snapshots; no new one can start behind the last commit.
  if (!writer_lock_.LockFirst(stop_ctx_)) return next_at(options_.start_frames);
  const int copied_before = copied;
  const auto locked_at = std::chrono::steady_clock::now();
  const int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_RESTART, &log, &copied);
  writer_lock_.Unlock();
  if (options_.on_locked) options_.on_locked(std::chrono::steady_clock::now() - locked_at, copied - copied_before);
  if (rc == SQLITE_OK) return done();
  // A reader outlasted the wait. The writer is held again once the log has
  // grown by another limit, but never later than at the cap, where writes
  // wait for this to succeed.
  const int frames = frames_.load();
  lock_at_ = std::min(frames + options_.limit_frames, options_.cap_frames);
  return next_at(frames + options_.start_frames);
}

}  // namespace kestramar::db
