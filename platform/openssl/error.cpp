#include "platform/openssl/error.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace kestramar::openssl {

std::string ErrorText(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

}  // namespace kestramar::openssl
