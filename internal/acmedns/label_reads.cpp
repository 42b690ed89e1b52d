#include "internal/acmedns/label_reads.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/base/offload.h"

namespace kestramar::acmedns {

namespace asio = boost::asio;

// One query's label, in its coroutine's frame until the query goes on.
// Everything but `label` changes under the owner's mutex.
struct LabelReads::Waiter {
  const std::string& label;
  LabelAnswer found;
  std::exception_ptr thrown;  // what the answers function threw instead
  bool done = false;    // `found` holds the answer
  bool leads = false;   // this query starts the next read
  std::move_only_function<void()> wake;  // set while the query sleeps
};

base::Task<LabelAnswer> LabelReads::Read(base::WorkerPool& pool, const base::Context& ctx,
                                         const LabelAnswerFunc& answer, const LabelAnswersFunc& together,
                                         const std::string& label) {
  Waiter me{label};
  bool leads = false;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(&me);
    if (!reading_) reading_ = leads = true;
  }
  for (;;) {
    if (leads) {
      // Serve takes this query's label (it is queued), run or not.
      const base::Status ran = co_await base::Offload(pool, [&] { Serve(ctx, answer, together, true); });
      if (!ran) Serve(ctx, answer, together, false);
      break;
    }
    // Never cancelled: the read under way always comes to an end, and it
    // writes into this frame.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::lock_guard lock(mu_);
          if (me.done || me.leads) {
            asio::post(ex, std::move(handler));
            return;
          }
          me.wake = [ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); };
        },
        asio::use_awaitable);
    std::lock_guard lock(mu_);
    if (me.done) break;
    leads = std::exchange(me.leads, false);
  }
  if (me.thrown) std::rethrow_exception(me.thrown);
  co_return std::move(me.found);
}

void LabelReads::AnswerEach(const base::Context& ctx, const LabelAnswerFunc& answer) {
  for (Waiter* w : taken_) {
    try {
      w->found = answer(ctx, w->label);
    } catch (...) {
      w->thrown = std::current_exception();
    }
  }
}

void LabelReads::AnswerTogether(const base::Context& ctx, const LabelAnswersFunc& together) {
  labels_.clear();
  for (Waiter* w : taken_) labels_.push_back(w->label);
  answers_.resize(taken_.size());
  for (LabelAnswer& a : answers_) a = {{}, false};
  try {
    together(ctx, labels_, answers_);
  } catch (...) {
    const std::exception_ptr thrown = std::current_exception();
    for (Waiter* w : taken_) w->thrown = thrown;
    return;
  }
  for (std::size_t i = 0; i < taken_.size(); ++i) taken_[i]->found = std::move(answers_[i]);
}

void LabelReads::Serve(const base::Context& ctx, const LabelAnswerFunc& answer, const LabelAnswersFunc& together,
                       bool run) {
  {
    std::lock_guard lock(mu_);
    taken_.swap(queued_);
  }
  // Only the read under way touches taken_ (and the buffers for
  // `together`), so they are used without the lock.
  if (run && together) {
    AnswerTogether(ctx, together);
  } else if (run) {
    AnswerEach(ctx, answer);
  }
  std::lock_guard lock(mu_);
  // Once woken, a query may go on and end its frame at any moment: nothing
  // of it is touched after its wake-up.
  for (Waiter* w : taken_) {
    w->done = true;
    if (auto wake = std::move(w->wake)) wake();
  }
  taken_.clear();
  if (queued_.empty()) {
    reading_ = false;
    return;
  }
  Waiter* next = queued_.front();
  next->leads = true;
  if (auto wake = std::move(next->wake)) wake();
}

}  // namespace kestramar::acmedns
