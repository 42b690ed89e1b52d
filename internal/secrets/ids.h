#pragma once
// Row identifiers: version-7 UUIDs whose text order follows the order in
// which one process made them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/clock.h"

namespace kestramar::secrets {

// Makes strictly increasing version-7 identifiers: 48 bits of Unix
// milliseconds, a 12-bit sub-millisecond sequence, 62 random bits. When the
// clock gives a value not above the last one, the last one plus one is used.
class IdGenerator {
 public:
  explicit IdGenerator(std::shared_ptr<const base::Clock> clock);
  // The canonical 36-character lower-case text of a new identifier.
  std::string Next();

 private:
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;
  std::uint64_t last_ = 0;  // milliseconds << 12 | sequence
};

// A new identifier from the process-wide generator on the system clock.
std::string NewID();

}  // namespace kestramar::secrets
