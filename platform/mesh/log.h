#pragma once
// The log function the mesh components write through: one line per call,
// without a trailing newline. Lines that only matter when debugging start
// with "[v1] ".

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kestramar::mesh {

using LogFunc = std::function<void(std::string_view line)>;

// Lets one line through per `every` nanoseconds, for messages that a flood
// of packets would otherwise repeat. Any thread.
class LogLimiter {
 public:
  explicit LogLimiter(std::int64_t every_ns) : every_(every_ns) {}
  bool Allow(std::int64_t now_ns) {
    std::int64_t last = last_.load(std::memory_order_relaxed);
    return (last == INT64_MIN || now_ns - last >= every_) && last_.compare_exchange_strong(last, now_ns);
  }

 private:
  const std::int64_t every_;
  std::atomic<std::int64_t> last_{INT64_MIN};
};

}  // namespace kestramar::mesh
