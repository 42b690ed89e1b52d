#pragma once
// Identity providers reached over the mesh: the port of an issuer, and the
// HTTP client whose connections to the issuer's own host and port go
// through the built-in gateway's dialler and trust the organisation's CA,
// while every other connection goes out directly through the guarded
// client.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestramar::core {

// The issuer URL's explicit port (known when it parses as a 16-bit number
// other than 0), else 80 for "http" and 443 for "https"; unknown otherwise.
std::pair<std::uint16_t, bool> IssuerPort(std::string_view issuer);

}  // namespace kestramar::core
