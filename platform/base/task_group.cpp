/*
 * Runs a component's coroutines on one strand and keeps count of them until each has ended. Spawn
 * counts a task under the mutex and posts its start to the strand, where it gets a cancellation
 * signal of its own; its completion handler drops the signal and passes the result to Finished,
 * which logs it and lowers the count. Close refuses new tasks, cancels the context and the
 * signals, then blocks until the count is zero. The posted handlers share ownership of the state,
 * so it lives as long as they do.
 */
#include "platform/base/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/abort.h"

namespace kestramar::base {

namespace asio = boost::asio;

namespace {

using loop_executor = asio::io_context::executor_type;

// The group's strand: over the loop's own executor when `ex` is one, as
// such a strand is cheaper to copy and to run through than one over the
// type-erased executor, which every completion of the group's tasks pays.
asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
  if (const auto* loop = ex.target<loop_executor>()) return asio::make_strand(*loop);
  return asio::make_strand(ex);
}

// The two types tested are the ones MakeStrand can return. A strand of another type would give
// false here, and Close would then block the very strand it waits for.
bool RunningIn(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<loop_executor>>()) return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

}  // namespace

// The mutex guards the two counts and the closing flag, which callers on other threads read; the
// signal map and its companions need no lock because the strand serialises them.
struct TaskGroup::Impl {
  Impl(asio::any_io_executor ex, Logger l, Context parent)
      : strand(MakeStrand(ex)), ctx(parent.WithCancel()), log(std::move(l)) {}

  asio::any_io_executor strand;
  Context ctx;
  Logger log;

  mutable std::mutex mu;
  std::condition_variable ended;
  std::size_t running = 0;
  std::size_t failures = 0;
  bool closing = false;

  // Touched only on the strand.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> signals;
  bool cancelled = false;

  // Judges by the closing flag whether an ending is expected. A cancellation that arrives before
  // Close, for instance from the parent context, is therefore logged as an error and counted as a
  // failure.
  void Finished(const std::string& name, std::exception_ptr thrown, const Status& st) {
    bool closed;
    {
      std::lock_guard lock(mu);
      closed = closing;
    }
    bool failed = false;
    if (thrown) {
      std::string what = "unknown exception";
      bool aborted_op = false;
      try {
        std::rethrow_exception(thrown);
      } catch (const boost::system::system_error& e) {
        what = e.what();
        aborted_op = e.code() == asio::error::operation_aborted;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      if (closed && aborted_op) {
        log.Debug("task ended by close", {{"task", name}, {"error", what}});
      } else {
        log.Error("task threw", {{"task", name}, {"error", what}});
        failed = true;
      }
    } else if (!st) {
      const bool by_close = closed && (st.error().Is(kCanceled) || st.error().Is(kDeadlineExceeded));
      if (by_close) {
        log.Debug("task ended by close", {{"task", name}, {"error", st.error()}});
      } else {
        log.Error("task failed", {{"task", name}, {"error", st.error()}});
        failed = true;
      }
    }
    // The count drops only after the logging, so when Close returns the log lines and the failure
    // count are complete.
    std::lock_guard lock(mu);
    if (failed) ++failures;
    --running;
    ended.notify_all();
  }
};

namespace {
// An exception from the inner task passes through the co_await and reaches the completion handler
// as thrown, not as a Status.
Task<Status> AsStatus(Task<void> task) {
  co_await std::move(task);
  co_return Ok();
}
}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, Logger log, Context parent)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(log), std::move(parent))) {}

// Must run off the group's strand, as Close must. After an explicit Close the count is already
// zero, so this second one does not block for long.
TaskGroup::~TaskGroup() { Close(); }

const Context& TaskGroup::context() const { return impl_->ctx; }

asio::any_io_executor TaskGroup::executor() const { return impl_->strand; }

Status TaskGroup::Spawn(std::string name, Task<void> task) {
  return Spawn(std::move(name), AsStatus(std::move(task)));
}

Status TaskGroup::Spawn(std::string name, Task<Status> task) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return Fail("task group: closed, task " + name + " not started");
    // Counted under the same lock as the closing check, before the post: either Close sees this
    // task and waits for it, or this call sees the closing flag and refuses.
    ++impl_->running;
  }
  asio::post(impl_->strand, [impl = impl_, name = std::move(name), task = std::move(task)]() mutable {
    const std::uint64_t id = impl->next_id++;
    auto& signal = impl->signals[id];
    // Shared so that whoever emits can hold the signal while the completion handler erases it from
    // the map.
    signal = std::make_shared<asio::cancellation_signal>();
    auto slot = signal->slot();
    asio::co_spawn(impl->strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [impl, id, name](std::exception_ptr thrown, Status st) {
                     // On the strand (the handler has no executor of its own).
                     impl->signals.erase(id);
                     impl->Finished(name, thrown, st);
                   }));
    // Spawned after Close() began: cancel it as the others were.
    if (impl->cancelled) {
      // Reached when Spawn passed its check before Close, but this handler queued behind the one
      // that took the snapshot. The lookup by id copes with a task that has ended by the time the
      // emit runs.
      asio::post(impl->strand, [impl, id] {
        if (auto it = impl->signals.find(id); it != impl->signals.end()) {
          auto signal = it->second;
          signal->emit(asio::cancellation_type::terminal);
        }
      });
    }
  });
  return Ok();
}

void TaskGroup::Close() {
  if (RunningIn(impl_->strand)) {
    throw Abort("task group: Close called from one of its own tasks");
  }
  {
    std::lock_guard lock(impl_->mu);
    // Set before anything is cancelled, so that Finished recognises the endings that follow as
    // caused by the close.
    impl_->closing = true;
  }
  impl_->ctx.Cancel();
  // Signals are emitted on the strand because they are not thread-safe and the tasks use their
  // slots there.
  asio::post(impl_->strand, [impl = impl_] {
    impl->cancelled = true;
    // A snapshot: a task may end, and leave the map, while we go.
    std::vector<std::shared_ptr<asio::cancellation_signal>> all;
    all.reserve(impl->signals.size());
    for (auto& [id, signal] : impl->signals) all.push_back(signal);
    for (auto& signal : all) signal->emit(asio::cancellation_type::terminal);
  });
  std::unique_lock lock(impl_->mu);
  impl_->ended.wait(lock, [&] { return impl_->running == 0; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

std::size_t TaskGroup::Failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

}  // namespace kestramar::base
