#pragma once
// Copies bytes both ways between two streams until both directions have
// ended. The end of one side's bytes is passed on as a half-close of the
// other side where that stream can end its writing alone, else as its
// close; a failed read or write closes both. Both streams are closed when
// it returns.

#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

Task<void> Splice(ByteStreamPtr a, ByteStreamPtr b);

}  // namespace kestramar::http
