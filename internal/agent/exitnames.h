#pragma once
// The names that mapped exit addresses stand for: a bounded table of one
// node (or hosted stack) filled from the map stream and from the server's
// lookups. Entries live 30 minutes; a table that would grow beyond its bound
// first loses its expired entries and, if that is not enough, everything.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

inline constexpr std::chrono::minutes kMappedNameLife{30};
inline constexpr std::size_t kMappedNamesMax = 16384;

struct mappedName {
  std::string name;
  base::TimePoint until;
};

class mappedNames {
 public:
  // The live name of `addr` at `now` into `name` (whose storage is reused).
  bool get(const netip::Addr& addr, base::TimePoint now, std::string& name);
  // Stores each pair with a valid address and a name; at most the first
  // kMappedNamesMax of one call.
  void add(const std::vector<controlproto::ExitName>& pairs, base::TimePoint now);
  // Empties the table when the map's exit-names key is not the table's.
  void sync(const controlproto::Netmap& nm);

  // Tests.
  std::size_t size();

 private:
  std::mutex mu;
  std::string key;
  // None until the first entry is added.
  std::unique_ptr<std::unordered_map<netip::Addr, mappedName>> m;
};

}  // namespace kestramar::agent
