/*
 * Turns version texts into lists of numbers, compares those lists, and decides from them and the
 * reported posture whether a device meets a check. Both public comparisons parse their two texts
 * first and answer false when either fails, so an unreadable version is neither recent enough nor
 * outdated. No state is kept between calls.
 */
#include "internal/policy/posture.h"

#include <limits>

#include "internal/policy/policy.h"
#include "platform/base/encoding.h"

namespace kestramar::policy {

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::vector<std::int64_t> out;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    // An empty part or one without a leading digit ends the list: "1..5" gives {1}, while ".1" has
    // nothing taken yet and is rejected.
    if (digits == 0) {
      if (out.empty()) return std::nullopt;
      return out;
    }
    std::int64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      std::int64_t d = part[i] - '0';
      // Checked before multiplying, because signed overflow is undefined: at v =
      // 922337203685477580 a 7 still fits, an 8 does not.
      if (v > (kMax - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out.push_back(v);
    if (digits < part.size()) return out;
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

namespace {

bool AtLeast(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    // The first difference decides, numerically, so 1.10 ranks above 1.9.
    if (x != y) return x > y;
  }
  return true;
}

}  // namespace

bool VersionAtLeast(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return false;
  return AtLeast(*va, *vb);
}

bool Outdated(std::string_view a, std::string_view b) {
  // Each read once: a device list asks this of every device.
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return false;
  return !AtLeast(*va, *vb);
}

bool Satisfied(const DeviceCheck& check, const Device& device) {
  if (!check.MinAgentVersion.empty() && !VersionAtLeast(device.AgentVersion, check.MinAgentVersion)) {
    return false;
  }
  if (!check.OS.empty()) {
    bool any = false;
    // The entries are alternatives: one match suffices, and an empty MinVersion accepts even an
    // unreadable OS version.
    for (const OSRequirement& r : check.OS) {
      if (r.OS == device.OS &&
          (r.MinVersion.empty() || VersionAtLeast(device.OSVersion, r.MinVersion))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  const auto& p = device.Posture;
  // Only a reported true passes; an unset value fails like false.
  if (check.DiskEncryption && p.diskEncryption != std::optional<bool>(true)) return false;
  if (check.ScreenLock && p.screenLock != std::optional<bool>(true)) return false;
  // Here the passing answer is false, and unset still fails.
  if (check.ForbidRoot && p.rooted != std::optional<bool>(false)) return false;
  return true;
}

}  // namespace kestramar::policy
