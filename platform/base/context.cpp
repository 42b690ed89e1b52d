#include "platform/base/context.h"

#include <mutex>
#include <vector>

namespace kestramar::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* value_key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  const FailureKind* reason = nullptr;
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  void Cancel(const FailureKind& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = &why;
      run.swap(callbacks);
      kids.swap(children);
    }
    for (auto& [id, fn] : run) fn();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  const FailureKind* Reason() {
    {
      std::lock_guard lock(mu);
      if (reason) return reason;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Cancel(kDeadlineExceeded);
      std::lock_guard lock(mu);
      return reason;
    }
    return nullptr;
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> context;
  uint64_t id = 0;
};

Context::Registration::~Registration() {
  if (!state_) return;
  if (auto ctx = state_->context.lock()) {
    std::lock_guard lock(ctx->mu);
    std::erase_if(ctx->callbacks, [&](const auto& entry) { return entry.first == state_->id; });
  }
}

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  const FailureKind* already = nullptr;
  {
    std::lock_guard lock(parent->mu);
    already = parent->reason;
    if (!already) {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (already) child->Cancel(*already);
  return child;
}
}  // namespace

Context Context::WithCancel() const { return Context(NewChild(state_)); }

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto child = NewChild(state_);
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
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
    if (!state_->reason) {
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
