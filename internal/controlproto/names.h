#pragma once
// DNS names as every comparison in the control protocol sees them.

#include <string>
#include <string_view>

namespace kestramar::controlproto {

// Lower-cases the name (ASCII letters only) and removes one trailing dot.
std::string NormalizeName(std::string_view name);

}  // namespace kestramar::controlproto
