#pragma once
// Bytes and text from the operating system's cryptographic random source.
//
// A failing random source is not a condition callers can handle: these
// functions stop the process instead of returning a failure.

#include <cstddef>
#include <string>

namespace kestramar::secrets {

// Prepares the crypto library once; every entry point that uses libsodium
// calls it first. Stops the process when the library cannot start.
void EnsureSodium();

// n random bytes.
std::string RandomBytes(std::size_t n);

// n random bytes as lower-case base32 without padding: ceil(8n/5) characters.
std::string RandomString(std::size_t n);

}  // namespace kestramar::secrets
