#pragma once
// The check on the paths that local users hand to the client's API call.

#include <string_view>

namespace kestramar::controlclient {

// Whether `path` is under "/api/v1/" and cannot step out of it: no dot
// segment (also percent-encoded), backslash, fragment or control character.
// The path comes from local users, so anything the server could read as
// another route is refused before it is sent.
bool SafeAPIPath(std::string_view path);

}  // namespace kestramar::controlclient
