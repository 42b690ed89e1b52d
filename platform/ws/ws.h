#pragma once
// A byte stream over WebSocket binary messages (RFC 6455, version 13; no
// subprotocol, no compression): every write is one binary message, reads
// join the payloads of successive messages into one stream, and a text
// message is a read failure. Messages larger than the read limit close the
// connection.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::ws {

inline constexpr std::size_t kDefaultReadLimit = 1 << 20;

// Accepts the WebSocket upgrade of `r` on its HTTP/1.1 connection and
// returns the byte stream. A request that is no upgrade (HTTP/2, missing
// upgrade headers, wrong version) gets 400; one whose Origin authority
// differs from Host (case ignored) gets 403. Then the failure is returned
// and the response is already written.
base::Task<base::Result<http::ByteStreamPtr>> Accept(http::ResponseWriter& w, http::Request& r,
                                                     std::size_t read_limit = kDefaultReadLimit);

// The client side over an established stream (TCP, TLS or a pipe): sends
// the upgrade for `target` with Host `host` and the extra `headers`.
base::Task<base::Result<http::ByteStreamPtr>> Handshake(http::ByteStreamPtr stream, std::string host,
                                                        std::string target,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::size_t read_limit = kDefaultReadLimit);

}  // namespace kestramar::ws
