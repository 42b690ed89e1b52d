#pragma once
// Where a browser may be sent back to after signing in: only a path of this
// server, never another host.

#include <string>
#include <string_view>

namespace kestramar::core {

// The path itself when it is not empty, begins with "/" but neither with
// "//" nor with "/\" (which browsers read as another host), and holds no
// control byte (below 0x20, or 0x7F); otherwise the empty text.
std::string SafeReturnTo(std::string_view path);

}  // namespace kestramar::core
