#include "internal/controlproto/time.h"

#include "platform/base/rfc3339.h"

namespace kestramar::controlproto {

std::string FormatTime(Time t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return base::FormatRfc3339(t);
}

base::Result<Time> ParseTime(std::string_view s) {
  if (s == kZeroTimeText) return Time{};
  return base::ParseRfc3339(s);
}

}  // namespace kestramar::controlproto
