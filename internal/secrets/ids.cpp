#include "internal/secrets/ids.h"

#include <chrono>

#include "internal/secrets/random.h"
#include "platform/base/uuid.h"

namespace kestramar::secrets {

IdGenerator::IdGenerator(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

std::string IdGenerator::Next() {
  const auto since_epoch = clock_->Now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t ms = static_cast<std::uint64_t>(ns / 1'000'000);
  const std::uint64_t seq = static_cast<std::uint64_t>(ns % 1'000'000) / 256;  // 0..3906
  std::uint64_t value = ms << 12 | seq;
  {
    std::lock_guard lock(mu_);
    if (value <= last_) value = last_ + 1;
    last_ = value;
  }
  const std::string rand = RandomBytes(8);
  base::Uuid id;
  auto& b = id.bytes;
  const std::uint64_t stamp = value >> 12;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(stamp >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((value >> 8) & 0x0f));
  b[7] = static_cast<std::uint8_t>(value & 0xff);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(rand[i]);
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3f));
  return id.ToString();
}

std::string NewID() {
  // The one piece of process-wide state here: identifiers must increase
  // across every caller in the process.
  static IdGenerator generator(std::make_shared<base::SystemClock>());
  return generator.Next();
}

}  // namespace kestramar::secrets
