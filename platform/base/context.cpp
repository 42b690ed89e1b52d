#include "platform/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestramar::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  // What Deadline() reports, and the part of it that is noticed by polling
  // (a deadline armed on a clock's timer is not polled: the clock decides).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::steady_clock::time_point> polled_deadline;
  const void* value_key = nullptr;
  std::shared_ptr<const void> value;
  Timer deadline_timer;

  std::mutex mu;
  std::condition_variable callback_done;
  // Written once, under mu; read without it by Reason, which is asked on
  // every statement and request step.
  std::atomic<const FailureKind*> reason{nullptr};
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The live children, oldest first, linked through their sibling pointers
  // under this state's mu. A child leaves the list as it ends, so that an
  // ended child leaves nothing behind here (a connection's contexts of the
  // requests it served), and a parent with many live children (a
  // listener's connections) pays a constant share per child.
  State* first_child = nullptr;
  State* last_child = nullptr;
  // This state's place in its parent's list, under the parent's mu.
  State* prev_sibling = nullptr;
  State* next_sibling = nullptr;
  bool linked = false;
  // Set once, before the state is shared: it was put in its parent's list.
  bool listed = false;
  // The callback Cancel is running now, and where.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  ~State() {
    if (!listed) return;
    std::lock_guard lock(parent->mu);
    if (linked) parent->Unlink(this);
  }

  // Under mu.
  void Link(State* kid) {
    kid->prev_sibling = last_child;
    kid->next_sibling = nullptr;
    (last_child ? last_child->next_sibling : first_child) = kid;
    last_child = kid;
    kid->linked = true;
  }
  void Unlink(State* kid) {
    (kid->prev_sibling ? kid->prev_sibling->next_sibling : first_child) = kid->next_sibling;
    (kid->next_sibling ? kid->next_sibling->prev_sibling : last_child) = kid->prev_sibling;
    kid->prev_sibling = kid->next_sibling = nullptr;
    kid->linked = false;
  }

  void Cancel(const FailureKind& why) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (reason.load(std::memory_order_relaxed)) return;
      reason.store(&why, std::memory_order_release);
      // A child whose last handle is gone but whose destructor waits for
      // mu is passed over: it is taken off the list here, and its
      // destructor finds it off.
      while (State* kid = first_child) {
        Unlink(kid);
        if (auto strong = kid->weak_from_this().lock()) kids.push_back(std::move(strong));
      }
    }
    // One callback at a time, each left in the list until it starts, so a
    // registration dropped meanwhile is simply removed and one dropped while
    // its callback runs waits for it.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        running_id = callbacks.front().first;
        running_thread = std::this_thread::get_id();
        fn = std::move(callbacks.front().second);
        callbacks.erase(callbacks.begin());
      }
      struct Finish {
        State* s;
        std::function<void()>& fn;
        ~Finish() {
          fn = nullptr;
          std::lock_guard lock(s->mu);
          s->running_id = 0;
          s->callback_done.notify_all();
        }
      } finish{this, fn};
      fn();
    }
    for (auto& kid : kids) kid->Cancel(why);
  }

  const FailureKind* Reason() {
    if (const FailureKind* r = reason.load(std::memory_order_acquire)) return r;
    if (polled_deadline && std::chrono::steady_clock::now() >= *polled_deadline) {
      Cancel(kDeadlineExceeded);
      return reason.load(std::memory_order_acquire);
    }
    return nullptr;
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> context;
  uint64_t id = 0;
};

void Context::Registration::Unregister(const std::shared_ptr<State>& reg) {
  if (!reg) return;
  auto ctx = reg->context.lock();
  if (!ctx) return;
  std::unique_lock lock(ctx->mu);
  std::erase_if(ctx->callbacks, [&](const auto& entry) { return entry.first == reg->id; });
  if (ctx->running_id == reg->id && ctx->running_thread != std::this_thread::get_id()) {
    ctx->callback_done.wait(lock, [&] { return ctx->running_id != reg->id; });
  }
}

Context::Registration::~Registration() { Unregister(state_); }

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Unregister(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  child->polled_deadline = parent->polled_deadline;
  const FailureKind* already = nullptr;
  {
    std::lock_guard lock(parent->mu);
    already = parent->reason.load(std::memory_order_relaxed);
    if (!already) {
      parent->Link(child.get());
      child->listed = true;
    }
  }
  if (already) child->Cancel(*already);
  return child;
}
}  // namespace

Context Context::WithCancel() const { return Context(NewChild(state_)); }

Context Context::WithoutCancel() const {
  // Linked to the parent for value look-ups only: not among its children,
  // so its Cancel never reaches this one, and no deadline is inherited.
  auto child = std::make_shared<State>();
  child->parent = state_;
  return Context(child);
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto child = NewChild(state_);
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  if (!child->polled_deadline || deadline < *child->polled_deadline) child->polled_deadline = deadline;
  return Context(child);
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout, const Clock& clock) const {
  auto child = NewChild(state_);
  const auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (!child->deadline || at < *child->deadline) child->deadline = at;
  std::weak_ptr<State> weak = child;
  child->deadline_timer = clock.After(timeout, [weak] {
    if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
  });
  return Context(child);
}

Context Context::WithValueErased(const void* key, std::shared_ptr<const void> value) const {
  auto child = NewChild(state_);
  child->value_key = key;
  child->value = std::move(value);
  return Context(child);
}

const void* Context::ValueErased(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value_key == key) return s->value.get();
  }
  return nullptr;
}

void Context::Cancel(const FailureKind& reason) const { state_->Cancel(reason); }

bool Context::Done() const { return state_->Reason() != nullptr; }

std::optional<Failure> Context::Err() const {
  if (const FailureKind* r = state_->Reason()) return Failure::Of(*r);
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reason.load(std::memory_order_relaxed)) {
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->context = state_;
      reg.state_->id = ++state_->next_id;
      state_->callbacks.emplace_back(reg.state_->id, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace kestramar::base
