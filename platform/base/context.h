#pragma once
// Context: cancellation, an optional deadline and request-scoped values,
// passed explicitly down every call that may wait.
//
// Contexts form a tree: cancelling one cancels all contexts derived from it.
// A Context is a cheap handle; copies share one state.

#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>

#include "platform/base/clock.h"
#include "platform/base/failure.h"

namespace kestramar::base {

// A typed key for request values: declare `inline const ContextKey<T> kX;`.
template <class T>
struct ContextKey {};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled with this one, or by its own Cancel().
  Context WithCancel() const;
  // A child that reports kDeadlineExceeded once `deadline` has passed.
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueErased(&key, std::make_shared<const T>(std::move(value)));
  }

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel(const FailureKind& reason = kCanceled) const;
  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(), otherwise nothing.
  std::optional<Failure> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueErased(&key));
  }

  // Runs `fn` once when the context is cancelled (at once if it already
  // is). The registration ends when the returned handle is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context WithValueErased(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueErased(const void* key) const;

  std::shared_ptr<State> state_;
};

}  // namespace kestramar::base
