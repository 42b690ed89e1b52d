#pragma once
// The coroutine type of HTTP handlers and other network code.
//
// Only Asio's awaitable header is pulled in here (about a second of compile
// time); the rest of Asio stays in the .cpp files that need it.

#include <boost/asio/awaitable.hpp>

namespace kestramar::http {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kestramar::http
