#pragma once
// Context: cancellation, an optional deadline and request-scoped values,
// passed explicitly down every call that may wait.
//
// Contexts form a tree: cancelling one cancels all contexts derived from it.
// A Context is a cheap handle; copies share one state.
//
// A deadline given with a Clock arms one of the clock's timers, so the
// context is cancelled (kDeadlineExceeded) and its OnCancel callbacks run
// when the time comes, with nobody polling. A deadline given without a
// clock is noticed when someone asks (Done, Err) or waits (SleepFor).
// Asio code binds a context to cancellation slots with
// platform/base/asio_context.h.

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
  // A child cancelled with kDeadlineExceeded by `clock`'s timer `timeout`
  // from now. Deadline() reports the steady time at which that is due. The
  // clock must outlive the context's deadline: a timer of a destroyed clock
  // never fires.
  Context WithTimeout(std::chrono::nanoseconds timeout, const Clock& clock) const;
  // A child that keeps this context's values but neither its cancellation
  // nor its deadline: work that must finish although its caller gave up
  // (a shared exchange others wait for, a write that must not be torn).
  Context WithoutCancel() const;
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

  // Runs `fn` once when the context ends, on the thread that ends it: a
  // Cancel of it or of an ancestor; a deadline armed on a clock
  // (WithTimeout), from the clock's timer thread or the ManualClock::Advance
  // that reaches it; a deadline without a clock (WithDeadline) only once
  // Done, Err or SleepFor notices that it has passed, so nothing runs at
  // such a deadline unless someone asks. A context that has already ended
  // runs `fn` at once, on the calling thread. The registration ends when the
  // returned handle is destroyed; if `fn` is running on another thread
  // then, the destructor waits for it to return, so `fn` may capture
  // objects that live no longer than the handle.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct State;
    static void Unregister(const std::shared_ptr<State>& state);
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
