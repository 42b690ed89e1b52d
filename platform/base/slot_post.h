#pragma once
// Posting to an executor in memory of the caller's own (handler_slot.h),
// for a handler that is posted again and again with at most one queued at
// a time: a queue's drain, a device read's completion. On an io_context's
// executor the post takes no heap memory, whichever thread posts; on any
// other executor it is a plain post. A post while the slots are taken
// still works, through the heap.
//
// For source files: it brings in the io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <utility>

#include "platform/base/handler_slot.h"

namespace kestramar::base {

// Runs `f` on `ex`, later (never inside this call).
template <std::size_t N, class F>
void PostInSlot(const boost::asio::any_io_executor& ex, const std::shared_ptr<HandlerSlots<N>>& slot, F&& f) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    asio::prefer(asio::require(*io, asio::execution::blocking.never),
                 asio::execution::allocator(HandlerSlotAllocator<void, N>(slot)))
        .execute(std::forward<F>(f));
    return;
  }
  asio::post(ex, std::forward<F>(f));
}

}  // namespace kestramar::base
