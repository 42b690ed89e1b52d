#pragma once
// Failures as values: one type for the whole code base.
//
// A Failure carries its full message text ("layer: cause: root"), an optional
// identity (for sentinel failures that callers test for, such as the query
// layer's no-row failure) and an optional typed payload (for example the
// domain error with status and code). Wrapping keeps identity and payload.

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kestramar::base {

// The identity of a sentinel failure. Compare by address: declare one
// `inline const FailureKind kSomething{"text"};` per sentinel.
struct FailureKind {
  std::string_view text;
};

// [[nodiscard]]: a failure made and then dropped is a bug (a forgotten
// return), as is a dropped Wrap.
class [[nodiscard]] Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}

  // A failure whose identity is `kind` and whose text is the kind's text.
  static Failure Of(const FailureKind& kind);
  // A failure carrying a typed payload, for example a domain error.
  template <class T>
  static Failure WithPayload(std::string message, T payload) {
    Failure f(std::move(message));
    f.payload_ = std::make_shared<std::any>(std::move(payload));
    return f;
  }

  const std::string& message() const { return message_; }
  // The failure this one wraps, or null.
  const Failure* cause() const { return cause_.get(); }

  // "context: cause", keeping identity and payload.
  Failure Wrap(std::string_view context) const;
  // The same text and identity carrying `payload` in place of this one's,
  // which stays reachable through cause(): a failure that is two things
  // at once (a reply's status and the error in its body).
  template <class T>
  Failure Carrying(T payload) const {
    Failure f(message_);
    f.kind_ = kind_;
    f.payload_ = std::make_shared<std::any>(std::move(payload));
    f.cause_ = std::make_shared<const Failure>(*this);
    return f;
  }
  // The payload of type T of this failure or of the first failure down its
  // chain of causes that has one, or null.
  template <class T>
  const T* Find() const {
    for (const Failure* f = this; f != nullptr; f = f->cause()) {
      if (const T* p = f->As<T>()) return p;
    }
    return nullptr;
  }

  bool Is(const FailureKind& kind) const { return kind_ == &kind; }
  template <class T>
  const T* As() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

 private:
  std::string message_;
  const FailureKind* kind_ = nullptr;
  std::shared_ptr<const std::any> payload_;
  std::shared_ptr<const Failure> cause_;
};

// "context canceled": what a cancelled Context reports.
inline const FailureKind kCanceled{"context canceled"};
inline const FailureKind kDeadlineExceeded{"context deadline exceeded"};

}  // namespace kestramar::base
