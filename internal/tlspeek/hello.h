#pragma once
// What a peek keeps of a TLS ClientHello.

#include <string>
#include <vector>

namespace kestramar::tlspeek {

struct Hello {
  std::string ServerName;          // SNI, lower-cased; empty without the extension
  std::vector<std::string> ALPN;   // offered application protocols, in the client's order

  bool operator==(const Hello&) const = default;
};

}  // namespace kestramar::tlspeek
