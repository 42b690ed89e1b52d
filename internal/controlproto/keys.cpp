#include "internal/controlproto/keys.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace kestramar::controlproto {
namespace detail {

base::Status ParseKey(std::string_view text, std::string_view prefix, KeyBytes& out) {
  if (text.empty()) {
    out = KeyBytes{};
    return base::Ok();
  }
  if (!text.starts_with(prefix)) {
    return base::Fail(fmt::format("key {}: missing prefix {}", base::Quote(text), base::Quote(prefix)));
  }
  const std::string_view hex = text.substr(prefix.size());
  KeyBytes parsed{};
  bool ok = hex.size() == 2 * parsed.size();
  for (std::size_t i = 0; ok && i < parsed.size(); ++i) {
    const int hi = base::HexDigitValue(hex[2 * i]);
    const int lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else parsed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return base::Fail(fmt::format("key {}: want 32 hex-encoded bytes", base::Quote(text)));
  out = parsed;
  return base::Ok();
}

std::string FormatKey(std::string_view prefix, const KeyBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 64);
  out.append(prefix);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace detail

namespace {

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

bool MachinePrivate::IsZero() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string MachinePrivate::MarshalText() const { return detail::FormatKey(kPrefix, bytes_); }

base::Status MachinePrivate::UnmarshalText(std::string_view text) {
  if (!detail::ParseKey(text, kPrefix, bytes_)) return base::Fail("invalid machine private key");
  return base::Ok();
}

MachineKey MachinePrivate::Public() const {
  EnsureSodium();
  KeyBytes pub{};
  // crypto_scalarmult_base clamps internally; the key is already clamped, so
  // the result is the plain X25519 of the scalar and u = 9.
  if (crypto_scalarmult_curve25519_base(pub.data(), bytes_.data()) != 0) std::abort();
  return MachineKey::FromBytes(pub);
}

MachinePrivate NewMachinePrivate() {
  EnsureSodium();
  KeyBytes b{};
  randombytes_buf(b.data(), b.size());
  b[0] &= 0xF8;
  b[31] = static_cast<std::uint8_t>((b[31] & 0x7F) | 0x40);
  return MachinePrivate::FromBytes(b);
}

std::ostream& operator<<(std::ostream& os, const MachineKey& k) { return os << k.String(); }
std::ostream& operator<<(std::ostream& os, const NodeKey& k) { return os << k.String(); }
std::ostream& operator<<(std::ostream& os, const DiscoKey& k) { return os << k.String(); }

}  // namespace kestramar::controlproto
