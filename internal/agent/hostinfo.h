#pragma once
// What a node tells the server about its host.

#include <string>
#include <string_view>

namespace kestramar::agent {

// The file osVersion reads unless a test names another.
inline constexpr std::string_view kOSReleasePath = "/etc/os-release";

// The release's pretty name from the first "PRETTY_NAME=" line of `path`;
// "" when the file cannot be read or holds no such line.
std::string osVersion(const std::string& path = std::string(kOSReleasePath));

// `value` unquoted as a quoted literal: double quotes with backslash
// escapes (C's, \xHH, octal, \u and \U), back quotes, or single quotes
// around exactly one character; anything else is returned unchanged.
std::string unquoteValue(std::string_view value);

}  // namespace kestramar::agent
