#include "platform/base/offload.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace kestramar::base {

namespace asio = boost::asio;

Task<Status> internal::RunOnPool(WorkerPool& pool, std::move_only_function<void()> work) {
  std::exception_ptr thrown;
  bool accepted = true;
  // The job refers to this frame, which stays suspended until it resumes us.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        WorkerPool::Job job = [&, ex, h = std::move(handler)]() mutable {
          if (accepted) {
            try {
              work();
            } catch (...) {
              thrown = std::current_exception();
            }
          }
          asio::post(ex, std::move(h));
        };
        if (!pool.Queue(std::move(job))) {
          accepted = false;
          job();
        }
      },
      asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  if (!accepted) co_return Fail("offload: worker pool stopped");
  co_return Ok();
}

}  // namespace kestramar::base
