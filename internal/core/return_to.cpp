#include "internal/core/return_to.h"

namespace kestramar::core {

std::string SafeReturnTo(std::string_view path) {
  if (path.empty() || path.front() != '/') return "";
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return "";
  if (path.find_first_of("\r\n") != std::string_view::npos) return "";
  return std::string(path);
}

}  // namespace kestramar::core
