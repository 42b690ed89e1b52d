#include "internal/secrets/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/encoding.h"

namespace kestramar::secrets {

// sodium_init is safe to call from several threads at once; the static
// makes every later call free.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: the cryptographic random source is not available\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

std::string RandomBytes(std::size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  // randombytes_buf has no failure result: libsodium aborts the process
  // itself when the kernel's source cannot be read.
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

std::string RandomString(std::size_t n) { return base::Base32Lower(RandomBytes(n)); }

}  // namespace kestramar::secrets
