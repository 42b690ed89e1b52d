#include "internal/core/return_to.h"

namespace kestramar::core {

std::string SafeReturnTo(std::string_view path) {
  if (path.empty() || path.front() != '/') return "";
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return "";
  // Browsers drop tab, CR and LF from a URL, so "/\t/evil.example" would be
  // followed as "//evil.example": no control byte is let through.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return "";
  }
  return std::string(path);
}

}  // namespace kestramar::core
