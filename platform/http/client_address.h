#pragma once
// The client address of a request as sign-in and session records keep it.

#include <string>

#include "platform/http/request.h"

namespace kestramar::http {

// The host part of the peer address, or the whole peer address when it
// has no port.
std::string ClientAddress(const Request& r);

}  // namespace kestramar::http
