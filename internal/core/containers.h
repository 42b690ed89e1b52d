#pragma once
// The containers that gateway devices report from their host's container
// engine, kept in memory only: the last filtered list of each device, shown
// to those who manage the device while it reports the "docker" capability.

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"

namespace kestramar::core {

// What one report may keep: the containers, and per container its networks
// and ports. Names follow MatchesContainerName (at most 128 bytes).
inline constexpr std::size_t kMaxContainers = 500;
inline constexpr std::size_t kMaxContainerNetworks = 16;
inline constexpr std::size_t kMaxContainerPorts = 64;

// The answer of ListDeviceContainers. `List` is never null: it points at the
// stored list itself (never changed after it was stored), or at an empty
// list when nothing is shown; `ReportedAt` is the zero time then.
struct Containers {
  bool Docker = false;
  base::TimePoint ReportedAt{};
  std::shared_ptr<const std::vector<controlproto::Container>> List;
};

// The reported list with what does not pass dropped and what exceeds the
// limits cut, in report order: containers whose name, or non-empty service,
// does not match the name pattern go whole (and do not count toward the
// limit); networks that do not match, and ports numbered 0 or of a protocol
// other than "tcp" or "udp", go alone.
std::vector<controlproto::Container> filterContainers(const std::vector<controlproto::Container>& reported);

}  // namespace kestramar::core
