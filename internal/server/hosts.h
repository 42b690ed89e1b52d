#pragma once
// Which host names the server answers for itself.

#include <string>
#include <string_view>

namespace kestramar::server {

// True for "localhost", any name ending in ".localhost", and any IPv4 or
// IPv6 address (surrounding "[" and "]" removed first). Exact: callers
// lower-case the name.
bool isLocalHost(std::string_view host);

// The lower-cased host of a public URL, without port and IPv6 brackets;
// empty when the URL does not parse. The server reads the URL afresh from
// the instance settings for every call.
std::string publicHost(std::string_view public_url);

// Whether the server itself owns a request's host name (already without
// port, trailing dot removed, lower-cased): empty, local, or the public
// host ignoring case.
bool ownsName(std::string_view name, std::string_view public_host);

// The host of a Host header: without the port, or the whole header when it
// has no port.
std::string_view HostWithoutPort(std::string_view host_header);

}  // namespace kestramar::server
