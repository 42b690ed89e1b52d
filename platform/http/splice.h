#pragma once
// Copying between two byte streams in both directions at once: what a
// connection taken over for a tunnel does once it is set up.

#include <string>

#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

// Copies from `a` to `b` (starting with `a_buffered`, bytes already read
// from `a`) and from `b` to `a` at the same time. When one direction
// reaches its source's end, the writing side of its destination is shut
// down where the stream allows it, and the other direction goes on; a
// direction that fails (not at the end) closes both streams, which ends
// the other. Returns once both directions have ended, with both streams
// closed. Each stream is used only on its own executor.
Task<void> Splice(ByteStreamPtr a, std::string a_buffered, ByteStreamPtr b);

}  // namespace kestramar::http
