#pragma once
// Which accept failures pass.

#include "platform/base/failure.h"

namespace kestramar::http {

// An accept failure that passes (descriptors or memory short for a
// moment, a connection reset before it was taken): the server tries again
// after a pause.
bool TemporaryAcceptError(const base::Failure& f);

}  // namespace kestramar::http
