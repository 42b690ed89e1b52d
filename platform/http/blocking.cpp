// Running blocking handler code on the worker pool from a coroutine, through
// the pool's one door for coroutines (base::Offload).

#include "platform/base/offload.h"
#include "platform/http/internal.h"
#include "platform/http/request.h"

namespace kestramar::http {

namespace {
thread_local bool tl_blocking = false;

// Marks the calling thread as running blocking handler code, also when the
// code throws.
struct BlockingSection {
  BlockingSection() { tl_blocking = true; }
  ~BlockingSection() { tl_blocking = false; }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;
};
}  // namespace

bool internal::InBlockingSection() { return tl_blocking; }

Task<base::Status> Request::RunBlocking(std::move_only_function<void()> fn) const {
  if (pool_ == nullptr) {
    fn();
    co_return base::Ok();
  }
  co_return co_await base::Offload(*pool_, [&fn] {
    BlockingSection section;
    fn();
  });
}

}  // namespace kestramar::http
