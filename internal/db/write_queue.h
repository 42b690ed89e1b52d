#pragma once
// The callers of DB::Write in arrival order. The one at the front leads:
// it takes the writer, claims the requests queued behind it and runs their
// callbacks in its own transaction, so that writes arriving together share
// one commit (see DB::Write). Every other caller waits here, woken when
// its write is done or when it has come to the front with no leader at
// work; only the leader waits for the writer itself.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/db/context_wait.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::db {

class Tx;

// One caller's write: its callback, and once done its outcome.
struct WriteRequest {
  WriteRequest(const base::Context& context, base::Status (*cb)(void*, Tx&), void* f)
      : ctx(context), callback(cb), fn(f) {}
  const base::Context& ctx;
  base::Status (*callback)(void*, Tx&);
  void* fn;
  // Written by the leader before Finish, read by the caller after it.
  base::Status result = base::Ok();
  std::exception_ptr thrown;
  // Guarded by the queue's lock.
  bool claimed = false;  // by a leader, which completes it
  bool done = false;
  WriteRequest* next = nullptr;
};

class WriteQueue {
 public:
  // `on_queued` (may be null) runs on the caller's thread once it waits
  // behind another caller.
  explicit WriteQueue(std::function<void()> on_queued) : on_queued_(std::move(on_queued)) {}

  // Joins the queue. True: `r` is at the front and the caller leads now
  // (Claim, then Finish, or Leave). False: a leader ran it, its outcome is
  // in `r`. Fails with the context's failure when the context ends while
  // `r` is still unclaimed; `r` has left the queue then.
  base::Result<bool> Join(WriteRequest& r) {
    {
      std::lock_guard lock(mu_);
      Append(r);
      if (head_ == &r && !leading_) {
        leading_ = true;
        return true;
      }
    }
    if (on_queued_) on_queued_();
    ContextWait wait(r.ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    auto ready = [&] { return r.done || (head_ == &r && !leading_); };
    if (!wait.Until(lock, ready)) {
      if (!r.claimed) {
        Remove(r);
        lock.unlock();
        cv_.notify_all();  // it may have held the front
        return base::Fail(wait.Failure());
      }
      // Claimed: it runs, so its own outcome is what the caller gets.
      cv_.wait(lock, [&] { return r.done; });
    }
    if (r.done) return false;
    leading_ = true;
    return true;
  }

  // For the leader: adds the requests not yet claimed, in queue order (its
  // own first), to `batch` until it holds `max`, and marks them claimed.
  // False when it added none.
  bool Claim(std::vector<WriteRequest*>& batch, std::size_t max) {
    const std::size_t before = batch.size();
    std::lock_guard lock(mu_);
    for (WriteRequest* r = head_; r && batch.size() < max; r = r->next) {
      if (r->claimed) continue;
      r->claimed = true;
      batch.push_back(r);
    }
    return batch.size() > before;
  }

  // The leader gives up without claiming: it leaves, the next leads.
  void Leave(WriteRequest& r) {
    {
      std::lock_guard lock(mu_);
      Remove(r);
      leading_ = false;
    }
    cv_.notify_all();
  }

  // The claimed requests are done (their outcomes set): they leave, their
  // callers return, the next at the front leads.
  void Finish(const std::vector<WriteRequest*>& batch) {
    {
      std::lock_guard lock(mu_);
      for (WriteRequest* r : batch) {
        Remove(*r);
        r->done = true;
      }
      leading_ = false;
    }
    cv_.notify_all();
  }

 private:
  void Append(WriteRequest& r) {
    r.next = nullptr;
    if (tail_) {
      tail_->next = &r;
    } else {
      head_ = &r;
    }
    tail_ = &r;
  }
  void Remove(WriteRequest& r) {
    WriteRequest* prev = nullptr;
    for (WriteRequest* p = head_; p; prev = p, p = p->next) {
      if (p != &r) continue;
      (prev ? prev->next : head_) = r.next;
      if (tail_ == &r) tail_ = prev;
      r.next = nullptr;
      return;
    }
  }

  const std::function<void()> on_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  WriteRequest* head_ = nullptr;  // guarded by mu_, as are the rest
  WriteRequest* tail_ = nullptr;
  bool leading_ = false;  // the front's caller leads a batch now
};

}  // namespace kestramar::db
