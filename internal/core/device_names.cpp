#include "internal/core/device_names.h"

#include <string>

#include "internal/db/sqlcgen/devices.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string sanitizeName(std::string_view text) {
  const std::string lowered = unicode::ToLower(unicode::TrimSpace(text));
  std::string_view s = lowered;
  // A leading "." does not end the name: ".hidden" stays a name.
  if (auto dot = s.find('.', 1); dot != std::string_view::npos) s = s.substr(0, dot);

  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Code points, not bytes: a non-ASCII letter (or an invalid unit) is one
    // character and writes at most one dash.
    const std::size_t size = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : unicode::DecodeFirst(s.substr(i)).size;
    if (size == 1 && NameChar(s[i])) {
      out.push_back(s[i]);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
    i += size;
  }
  std::string_view name = TrimDashes(out);
  if (name.size() > kMaxDeviceName) name = TrimDashes(name.substr(0, kMaxDeviceName));
  return name.empty() ? std::string("device") : std::string(name);
}

base::Result<std::string> uniqueDeviceName(const base::Context& ctx, const store::OrgQ& q, std::string_view wanted,
                                     std::string_view ignore_id) {
  const std::string base = sanitizeName(wanted);
  std::string candidate = base;
  for (std::uint64_t n = 2;; ++n) {
    // The scope fills in the organisation.
    KM_ASSIGN_OR_RETURN(const std::int64_t count,
                        q.DeviceNameTaken(ctx, {.OrgID = {}, .Name = candidate, .ID = std::string(ignore_id)}));
    if (count == 0) return candidate;
    const std::string suffix = "-" + std::to_string(n);
    // The base shortened so that the name stays within the name limit; the
    // cut can leave a dash at its end, which is dropped.
    std::string_view head = std::string_view(base).substr(0, kMaxDeviceName - suffix.size());
    head = TrimDashes(head);
    candidate = std::string(head) + suffix;
  }
}

}  // namespace kestramar::core
