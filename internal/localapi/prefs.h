#pragma once
// The node's preferences as the local API and the state file hold them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::localapi {

struct Prefs {
  // Absent until the preferences are first set; then a list, maybe empty.
  std::optional<std::vector<netip::Prefix>> AdvertiseRoutes;
  std::string ExitNode;
  bool InternetOff = false;
  bool NoDNS = false;
  std::int64_t Operator = 0;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// "advertiseRoutes" is always written (null while absent); the others are
// left out when empty, false or 0. No whitespace.
void AppendJSON(std::string& out, const Prefs& p);
std::string ToJSON(const Prefs& p);
// Reads one object; a missing member or null reads as the zero value.
// On failure `out` is unchanged.
base::Status FromJSON(std::string_view text, Prefs& out);

}  // namespace kestramar::localapi
