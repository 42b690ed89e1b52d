#pragma once
// How names and filters go into the Engine's URLs.

#include <string>
#include <string_view>

namespace kestramar::docker {

// `name` as one path segment: unreserved characters, sub-delimiters, ":"
// and "@" as they are, every other byte "%XX" (upper-case hex); "." and
// ".." as "%2E" and "%2E%2E", so that no name leaves "/containers/".
std::string EscapeSegment(std::string_view name);
// `value` for a query: every byte but the unreserved characters "%XX".
std::string EscapeQuery(std::string_view value);
// {"label":["com.docker.compose.service=" + service],"status":["running"]}.
std::string ServiceFilter(std::string_view service);

}  // namespace kestramar::docker
