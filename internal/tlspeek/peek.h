#pragma once
// Peek: reads the TLS ClientHello of a connection without terminating TLS,
// so that whoever serves the connection next can be chosen by the name and
// protocols the client asks for, and then sees the connection from its
// first byte.
//
// The stream's reads must end when their cancellation slot is emitted (TCP
// and TLS streams do): that is how the time limit stops a silent client
// without closing the stream.

#include <chrono>

#include "internal/tlspeek/hello.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::tlspeek {

// From the start of the peek, on the caller's clock.
inline constexpr std::chrono::seconds kPeekTimeout{10};

struct Peeked {
  Hello hello;
  // On success the replaying stream (every byte the peek read comes first,
  // then the stream given); on failure the stream given, handed back for
  // the caller to close.
  http::ByteStreamPtr conn;
  // "tlspeek: CAUSE": the deadline (kDeadlineExceeded), "connection closed
  // before the client hello", "not a TLS client hello: REASON", "client
  // hello larger than 65536 bytes", a read's failure, or "no client hello".
  base::Status err;
};

// Reads from `conn` until OpenSSL has parsed a whole ClientHello, for at
// most kPeekTimeout. Nothing is written to `conn` on any path. Run it on the
// stream's executor.
base::Task<Peeked> Peek(http::ByteStreamPtr conn, const base::Clock& clock);

}  // namespace kestramar::tlspeek
