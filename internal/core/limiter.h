#pragma once
// Sliding-window rate limits per key (an address, an account, a code), the
// set of limits the domain service keeps for the whole process, and the key
// forms its callers use.
//
// A limiter remembers, per key, the times of the attempts it admitted inside
// its window. Memory is bounded: once the map holds more than kMaxKeys keys,
// one sweep brings it back to kSweepTarget keys, dropping keys whose
// attempts have all left the window first, then the keys with the fewest
// attempts inside it (the oldest last attempt first among equals). A key
// that has used up its attempts goes only when nothing else is left, so
// spraying fresh keys never lifts a block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"

namespace kestramar::core {

class limiter {
 public:
  // The bound on the keys of one limiter, and what a sweep brings it to.
  static constexpr std::size_t kMaxKeys = 100'000;
  static constexpr std::size_t kSweepTarget = kMaxKeys / 10 * 9;

  limiter(std::chrono::seconds window, std::int64_t max) : window_(window), max_(max) {}
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // Forgets the key's attempts that are not after now - window; then admits
  // and remembers this attempt when fewer than the maximum remain, else
  // refuses it without remembering it.
  bool allow(std::string_view key, base::TimePoint now);
  // Whether the key has used up its attempts inside the window at `now`;
  // remembers and forgets nothing.
  bool full(std::string_view key, base::TimePoint now);

  std::chrono::seconds window() const { return window_; }
  std::int64_t max() const { return max_; }
  // The number of keys held now.
  std::size_t keys();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Times = std::vector<base::TimePoint>;  // sorted, oldest first

  // Brings the map to kSweepTarget keys at most; under mu_.
  void sweep(base::TimePoint cutoff);

  const std::chrono::seconds window_;
  const std::int64_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, Times, Hash, std::equal_to<>> attempts_;  // guarded by mu_
};

// The limits of the process, one instance each.
struct Limiters {
  // Password sign-in, checked in this order before the password is: per
  // client address, per address and e-mail, per e-mail. Failures count.
  limiter loginAddrLimiter{std::chrono::seconds(300), 50};
  limiter loginAddrEmailLimiter{std::chrono::seconds(300), 5};
  limiter loginEmailLimiter{std::chrono::seconds(900), 20};
  // TOTP codes at sign-in and enrolment, and changes of one's own password.
  // Failures count.
  limiter factorLimiter{std::chrono::seconds(300), 5};
  // Showing and approving pending registrations by user code. Every attempt
  // counts.
  limiter registrationLimiter{std::chrono::seconds(60), 30};
  // Superadmin sign-in and its TOTP codes. Every attempt counts.
  limiter adminLimiter{std::chrono::seconds(300), 10};
  // WireGuard profiles served through their one-time link. Every attempt
  // counts.
  limiter profileLimiter{std::chrono::seconds(60), 30};
};

// The keys of the limits. `addr` is the client address as the caller has it
// (the host part of the peer address); `email` is already normalised.
std::string loginAddrKey(std::string_view addr);                           // loginAddrLimiter
std::string loginAddrEmailKey(std::string_view addr, std::string_view email);  // loginAddrEmailLimiter
std::string loginEmailKey(std::string_view email);                         // loginEmailLimiter
std::string factorKey(std::string_view user_id);                           // factorLimiter: TOTP codes
std::string passwordChangeKey(std::string_view user_id);                   // factorLimiter: "pwd|" + user
std::string registrationKey(std::string_view addr);                        // registrationLimiter: "reg:"
// adminLimiter: at sign-in first the address with the lower-cased user
// name, then the address alone; "totp|" + the superadmin id for codes.
std::string adminLoginKey(std::string_view addr, std::string_view username);
std::string adminAddrKey(std::string_view addr);
std::string adminTOTPKey(std::string_view superadmin_id);
std::string profileKey(std::string_view addr);  // profileLimiter: "wgp:"

}  // namespace kestramar::core
