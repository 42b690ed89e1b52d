#pragma once
// The lingering close of an HTTP/1.1 connection answered before the client
// finished sending its request: the response is out, the writing side
// ends, and what the client still sends is read and dropped, within a
// bound of time and bytes, before the connection closes. Closing with
// unread bytes instead would make the kernel reset the connection, and the
// client would lose the answer it has not read yet.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/http/task.h"

namespace kestramar::http::internal {

struct ConnState;

inline constexpr std::chrono::milliseconds kLingerTime{2000};
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

// Ends the writing side of `c` and drops what it reads until the client
// stops, kLingerBytes were dropped or kLingerTime passed (on the server's
// clock when it has one, else on the connection's read deadline).
Task<void> Linger(const std::shared_ptr<ConnState>& c);

}  // namespace kestramar::http::internal
