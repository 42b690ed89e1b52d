#pragma once
// Sliding-window rate limits per key (an address, an account, a code), and
// the set of limits the domain service keeps for the whole process.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/clock.h"

namespace kestramar::core {

class limiter {
 public:
  // Beyond this many keys the whole key map is dropped.
  static constexpr std::size_t kMaxKeys = 100'000;

  limiter(std::chrono::seconds window, std::size_t max) : window_(window), max_(max) {}
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // Forgets the key's attempts that are not after now - window; then admits
  // and remembers this attempt when fewer than the maximum remain, else
  // refuses it without remembering it.
  bool allow(std::string_view key, base::TimePoint now);

  std::chrono::seconds window() const { return window_; }
  std::size_t max() const { return max_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::chrono::seconds window_;
  const std::size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::TimePoint>, Hash, std::equal_to<>>
      attempts_;  // guarded by mu_
};

// The limits of the process, one instance each.
struct Limiters {
  // Showing and approving pending registrations.
  limiter registration{std::chrono::seconds(60), 30};
  // Password sign-in: three limits over different keys.
  limiter passwordWide{std::chrono::seconds(300), 50};
  limiter passwordNarrow{std::chrono::seconds(300), 5};
  limiter passwordLong{std::chrono::seconds(900), 20};
  // TOTP checks, TOTP enrolment and password changes.
  limiter secondFactor{std::chrono::seconds(300), 5};
  // Superadmin sign-in and its TOTP check.
  limiter superadmin{std::chrono::seconds(300), 10};
  // One-time WireGuard profile fetches.
  limiter wireGuardProfile{std::chrono::seconds(60), 30};
};

}  // namespace kestramar::core
