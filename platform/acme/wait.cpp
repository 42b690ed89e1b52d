#include "platform/acme/wait.h"

#include "platform/base/sleep.h"

namespace kestramar::acme {

base::Status SleepFor(const base::Context& ctx, std::chrono::milliseconds d) { return base::SleepFor(ctx, d); }

}  // namespace kestramar::acme
