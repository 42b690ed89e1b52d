#pragma once
// The coroutine type of network code. Only Asio's awaitable header is pulled
// in here; the rest of Asio stays in the .cpp files that need it.

#include <boost/asio/awaitable.hpp>

namespace kestramar::base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kestramar::base
