#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <limits>

namespace kestramar::db {
Checkpointer::Checkpointer(std::unique_ptr<Conn> conn, std::timed_mutex& writer_lock, CheckpointOptions options)
    : conn_(std::move(conn)),
      writer_lock_(writer_lock),
      options_(options),
      trigger_(options.start_frames),
      lock_at_(options.limit_frames) {}

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, std::timed_mutex& writer_lock,
                                                          CheckpointOptions options) {
  // Never used for statements: it needs no query_only, and as it never
  // commits it never checkpoints on its own.
  KM_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Open(path, ConnRole::kWriter));
  std::unique_ptr<Checkpointer> c(new Checkpointer(std::move(conn), writer_lock, options));
  c->thread_ = std::thread([p = c.get()] { p->Run(); });
  return c;
}

Checkpointer::~Checkpointer() { (void)Stop(); }

void Checkpointer::Attach(Conn& writer) { sqlite3_wal_hook(writer.handle(), &Checkpointer::OnCommit, this); }

int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  c->frames_.store(frames, std::memory_order_relaxed);
  if (frames >= c->trigger_.load(std::memory_order_relaxed) && !c->requested_.exchange(true)) {
    // The flag is set before the lock is taken, and the thread tests it
    // under the lock: the wake-up cannot be lost.
    std::lock_guard lock(c->mu_);
    c->cv_.notify_one();
  }
  return SQLITE_OK;
}

Status Checkpointer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!conn_) return base::Ok();
  Status st = conn_->Close();
  conn_.reset();
  return st;
}

void Checkpointer::Run() {
  std::unique_lock lock(mu_);
  bool behind = false;
  for (;;) {
    auto asked = [&] { return stopping_ || requested_.load(); };
    // A round that left frames behind is tried again after a short quiet
    // time too: the end of a burst of writes is copied back without
    // waiting for the next burst.
    if (behind) {
      cv_.wait_for(lock, options_.retry, asked);
    } else {
      cv_.wait(lock, asked);
    }
    if (stopping_) return;
    lock.unlock();
    // No commit asks for a round while this one runs; the round sets the
    // log size that starts the next, which may have been reached already.
    trigger_.store(std::numeric_limits<int>::max());
    requested_.store(false);
    behind = !Round();
    if (frames_.load() >= trigger_.load()) requested_.store(true);
    lock.lock();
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
  while (!writer_lock_.try_lock_for(std::chrono::milliseconds(20))) {
    if (stopping()) return next_at(options_.start_frames);
  }
  const auto give_up = std::chrono::steady_clock::now() + options_.reader_wait;
  bool ok;
  while ((ok = Checkpoint(log, copied)) && copied < log && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer_lock_.unlock();
  if (ok && copied >= log) return done();
  // A snapshot held for long: the writer is not held again before the log
  // has grown by another limit.
  lock_at_ = frames_.load() + options_.limit_frames;
  return next_at(frames_.load() + options_.start_frames);
}

}  // namespace kestramar::db
