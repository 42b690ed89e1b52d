#include "internal/controlproto/relay_pin.h"

#include <algorithm>

namespace kestramar::controlproto {

namespace {
constexpr std::string_view kRawPrefix = "sha256-raw:";
}

std::optional<std::string> RelayPinOf(std::string_view reported) {
  if (reported.empty() || reported == kWebPKIPin) return std::string(reported);
  if (reported.starts_with(kRawPrefix)) reported.remove_prefix(kRawPrefix.size());
  const bool digits = reported.size() == 64 && std::all_of(reported.begin(), reported.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!digits) return std::nullopt;
  return std::string(reported);
}

}  // namespace kestramar::controlproto
