#include "internal/secrets/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "internal/secrets/random.h"
#include "platform/base/encoding.h"

namespace kestramar::secrets {
namespace {

constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

constexpr std::string_view kDummyPassword = "kestramar-dummy-password";
static_assert(kDummyPassword.size() == 24);

struct Params {
  std::uint32_t memory = 0, time = 0, parallelism = 0;
};

// Reads `prefix` then a decimal number no larger than `max` from the front of
// `s`, consuming both.
bool ReadNumber(std::string_view& s, std::string_view prefix, std::uint64_t max, std::uint32_t& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || v > max) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseParams(std::string_view s, Params& p) {
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t u8 = std::numeric_limits<std::uint8_t>::max();
  return ReadNumber(s, "m=", u32, p.memory) && ReadNumber(s, ",t=", u32, p.time) &&
         ReadNumber(s, ",p=", u8, p.parallelism) && s.empty();
}

bool WithinBounds(const Params& p) {
  return p.time >= 1 && p.time <= kMaxArgonTime && p.parallelism >= 1 && p.parallelism <= kMaxArgonParallelism &&
         p.memory >= 2 * ARGON2_SYNC_POINTS * p.parallelism && p.memory <= kMaxArgonMemoryKiB;
}

int Derive(std::string_view password, std::string_view salt, const Params& p, std::string& key) {
  return argon2id_hash_raw(p.time, p.memory, p.parallelism, password.data(), password.size(), salt.data(),
                           salt.size(), key.data(), key.size());
}

}  // namespace

std::string HashPassword(std::string_view password, const PasswordCost& cost) {
  const Params params{cost.memory_kib, cost.time, cost.lanes};
  if (!WithinBounds(params)) {
    throw std::logic_error(
        fmt::format("argon2: cost m={},t={},p={} out of bounds", cost.memory_kib, cost.time, cost.lanes));
  }
  const std::string salt = RandomBytes(kSaltBytes);
  std::string key(kKeyBytes, '\0');
  const int rc = Derive(password, salt, params, key);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (rc != ARGON2_OK) throw std::logic_error(fmt::format("argon2: {}", argon2_error_message(rc)));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, params.memory, params.time, params.parallelism,
                     base::Base64Encode(salt, base::Base64::kStdRaw), base::Base64Encode(key, base::Base64::kStdRaw));
}

base::Result<bool> CheckPassword(std::string_view password, std::string_view hash) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = hash.find('$', start);
    fields.push_back(hash.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 6 || fields[1] != "argon2id") return base::Fail("unsupported password hash");

  std::string_view version_field = fields[2];
  std::uint32_t version = 0;
  if (!ReadNumber(version_field, "v=", std::numeric_limits<std::uint32_t>::max(), version) ||
      !version_field.empty() || version != kVersion)
    return base::Fail("unsupported argon2 version");

  Params params;
  if (!ParseParams(fields[3], params) || !WithinBounds(params)) return base::Fail("malformed argon2 parameters");

  KM_ASSIGN_OR_RETURN(const std::string salt, base::Base64Decode(fields[4], base::Base64::kStdRaw));
  KM_ASSIGN_OR_RETURN(const std::string stored, base::Base64Decode(fields[5], base::Base64::kStdRaw));
  if (salt.size() < kMinArgonSalt || salt.size() > kMaxArgonSalt || stored.size() < kMinArgonKey ||
      stored.size() > kMaxArgonKey)
    return base::Fail("argon2 salt or key length out of bounds");

  std::string key(stored.size(), '\0');
  const int rc = Derive(password, salt, params, key);
  if (rc != ARGON2_OK) return base::Fail(fmt::format("argon2: {}", argon2_error_message(rc)));
  return CRYPTO_memcmp(key.data(), stored.data(), key.size()) == 0;
}

std::string DummyHash(const PasswordCost& cost) { return HashPassword(kDummyPassword, cost); }

}  // namespace kestramar::secrets
