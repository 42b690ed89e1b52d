/*
 * Checks the prefix and every byte, query included, then splits the part before the query at
 * slashes and refuses a segment that is one or two dots after encoded dots are decoded.
 */
#include "internal/controlclient/api_path.h"

#include <string>

namespace kestramar::controlclient {

bool SafeAPIPath(std::string_view path) {
  if (!path.starts_with("/api/v1/")) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '#') return false;
  }
  std::string_view p = path.substr(0, path.find('?'));
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string seg(p.substr(i, j - i));
    // "%2e" and "%2E" stand for ".".
    std::string plain;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '%' && k + 2 < seg.size() && seg[k + 1] == '2' &&
          (seg[k + 2] == 'e' || seg[k + 2] == 'E')) {
        plain += '.';
        k += 2;
      } else {
        plain += seg[k];
      }
    }
    // "/api/v1/%2E./x" has a segment that becomes ".." and is refused; "a.." passes.
    if (plain == "." || plain == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace kestramar::controlclient
