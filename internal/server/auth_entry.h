#pragma once
// The entry proxy's sign-in hand-off, "/auth/entry": a gateway protecting a
// web application on an external domain sends a browser without an entry
// session here with the domain and a random state. The browser's console
// session is checked, the control server is asked whether the user may
// reach the domain, and a single-use entry code goes back to the gateway's
// callback path on the domain. Every answer is a 303, or a plain 500 on an
// internal failure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/entry_access.h"
#include "platform/base/logger.h"
#include "platform/http/handler.h"

namespace kestramar::core {
class Service;
}

namespace kestramar::server {

// Query parameters as a query: each value query-escaped (a blank becomes
// "+"), the parameters joined in the byte order of their names.
std::string encodeQuery(std::vector<std::pair<std::string_view, std::string_view>> params);

// The route's handler; it runs on the worker pool (the checks read the
// database). `access` is the slot the control server fills; while it is
// empty every permitted-looking request answers as a failed check.
http::Handler authEntry(core::Service& svc, const EntryAccess* access, base::Logger log);

}  // namespace kestramar::server
