#pragma once
// Device posture measured on the machine: whether the root file system
// lies on an encrypted block device.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestramar::agent {

// Where the mount table and the block devices are read from.
struct postureFiles {
  std::string mountInfo = "/proc/self/mountinfo";
  std::string sysBlock = "/sys/class/block";
  // Put before a mount source ("/dev/...") before its links are resolved.
  std::string devRoot;
};

// The posture is measured again this often.
inline constexpr auto kPostureInterval = std::chrono::seconds(300);
// Longer mount table lines end the reading.
inline constexpr std::size_t kMaxMountInfoLine = 64 << 10;
// How far below the root device underlying devices are followed.
inline constexpr int kMaxCryptDepth = 8;

// Whether the root file system is on an encrypted device; none when that
// cannot be told (no mount table, a root that is not a device, a broken
// link).
std::optional<bool> rootEncrypted(const postureFiles& files);

// Whether block device `name` is a device-mapper target whose uuid begins
// with "CRYPT-", or sits on one within the depth limit.
bool cryptBelow(const postureFiles& files, std::string_view name, int depth);

}  // namespace kestramar::agent
