#pragma once
// Result<T> for the value of an operation returning T, without nesting:
// void gives Status, Result<U> stays Result<U>.

#include <type_traits>
#include <utility>

#include "platform/base/result.h"

namespace kestramar::base {

template <class T>
struct ResultOf {
  using type = Result<T>;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = Result<T>;
};
template <class T>
using ResultOfT = typename ResultOf<std::remove_cvref_t<T>>::type;

}  // namespace kestramar::base
