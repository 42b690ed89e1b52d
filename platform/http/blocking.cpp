// Running blocking work on the worker pool from a coroutine.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "platform/base/worker_pool.h"
#include "platform/http/internal.h"
#include "platform/http/request.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {
thread_local bool tl_blocking = false;
}

bool internal::InBlockingSection() { return tl_blocking; }

Task<void> Request::RunBlocking(std::move_only_function<void()> fn) const {
  if (pool_ == nullptr) {
    fn();
    co_return;
  }
  std::exception_ptr failure;
  base::WorkerPool* pool = pool_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [pool, &fn, &failure](auto handler) {
        pool->Submit([handler = std::move(handler), &fn, &failure]() mutable {
          tl_blocking = true;
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          tl_blocking = false;
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestramar::http
