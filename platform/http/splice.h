#pragma once
// Joins two byte streams: what one reads the other writes, both ways, until
// both directions have ended. The end of one direction is passed on as a
// half close where the stream supports it (where it does not, that stream
// is closed, which ends the other direction too); a failure in either
// direction closes both. The streams may run on different executors.

#include <string>

#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

struct SpliceCounts {
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
};

// Copies until both directions end, then closes both streams. `to_b` and
// `to_a` are written first (bytes a caller already read from the other
// side, or a head it must send).
Task<SpliceCounts> Splice(ByteStreamPtr a, ByteStreamPtr b, std::string to_b = {}, std::string to_a = {});

}  // namespace kestramar::http
