#pragma once
// Result<T>: a value or the Failure that prevented it.

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "platform/base/failure.h"

namespace kestramar::base {

// A thin type over std::expected so that it can carry [[nodiscard]]: every
// function that returns a Result or a Status warns when its caller drops it.
// A failure dropped on purpose goes through IgnoreFailure below.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
  using Base = std::expected<T, Failure>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Drops `r` on purpose. `why` says why losing its failure is right here
// ("best effort: the file may already be gone"); it must not be empty.
// Nothing is logged: where the failure is worth a trace, log it instead.
template <class T, std::size_t N>
  requires(N > 1)
constexpr void IgnoreFailure(const Result<T>& r, const char (&why)[N]) {
  static_cast<void>(r);
  static_cast<void>(why);
}

[[nodiscard]] inline std::unexpected<Failure> Fail(std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Failure> Fail(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}
[[nodiscard]] inline std::unexpected<Failure> Fail(const FailureKind& kind) {
  return std::unexpected<Failure>(Failure::Of(kind));
}
// The failure of `r` wrapped as "context: cause".
template <class T>
[[nodiscard]] std::unexpected<Failure> Wrap(const Result<T>& r, std::string_view context) {
  return std::unexpected<Failure>(r.error().Wrap(context));
}
inline Status Ok() { return {}; }

}  // namespace kestramar::base

// Propagation helpers: return the failure of an expression, optionally wrapped.
#define KM_CONCAT_INNER(a, b) a##b
#define KM_CONCAT(a, b) KM_CONCAT_INNER(a, b)

// KM_TRY(expr): evaluates a Result/Status and returns its failure unchanged.
#define KM_TRY(expr)                                                   \
  do {                                                                 \
    auto&& km_try_r = (expr);                                          \
    if (!km_try_r) return ::std::unexpected(std::move(km_try_r).error()); \
  } while (0)

// KM_ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr` or return its failure.
#define KM_ASSIGN_OR_RETURN(lhs, expr) \
  KM_ASSIGN_OR_RETURN_IMPL(KM_CONCAT(km_aor_, __LINE__), lhs, expr)
#define KM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                              \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());     \
  lhs = std::move(*tmp)
