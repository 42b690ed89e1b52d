#include "platform/ustack/wakeup.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestramar::ustack {

namespace asio = boost::asio;

void Wakeup::Wake() {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mu_);
    if (!resume_) {
      signalled_ = true;
      return;
    }
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  resume(true);
}

void Wakeup::Cancel() {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mu_);
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  if (resume) resume(false);
}

base::Task<bool> Wakeup::Wait() {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Resumes on the coroutine's own executor, never inside Wake; the
        // slot is cleared there, on the thread that emits into it.
        auto resume = [h = std::move(handler), slot](bool ok) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), slot, ok]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ok);
          });
        };
        std::unique_lock lock(mu_);
        if (signalled_) {
          signalled_ = false;
          lock.unlock();
          resume(true);
          return;
        }
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { Cancel(); });
        resume_ = std::move(resume);
      },
      asio::use_awaitable);
}

}  // namespace kestramar::ustack
