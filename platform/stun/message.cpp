#include "platform/stun/message.h"

#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/base/big_endian.h"

namespace kestramar::stun {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;

constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrUnknownAttributes = 0x000A;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint16_t kAttrFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// Unknown attributes listed in a 420 answer at most.
constexpr std::size_t kMaxUnknownListed = 16;

std::uint32_t Fingerprint(std::span<const std::uint8_t> before) {
  const auto crc = crc32(0L, before.data(), static_cast<uInt>(before.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

// Writes a header of `type` with the attributes' `length`.
void PutHeader(std::span<std::uint8_t> out, std::uint16_t type, std::size_t length, const std::uint8_t* tx) {
  base::Store16(out.data(), type);
  base::Store16(out.data() + 2, static_cast<std::uint16_t>(length));
  base::Store32(out.data() + 4, kMagicCookie);
  std::memcpy(out.data() + 8, tx, 12);
}

// Appends FINGERPRINT to a message of `size` bytes (its header's length
// already counting it); the new size.
std::size_t PutFingerprint(std::span<std::uint8_t> out, std::size_t size) {
  base::Store16(out.data() + size, kAttrFingerprint);
  base::Store16(out.data() + size + 2, 4);
  base::Store32(out.data() + size + 4, Fingerprint(out.first(size)));
  return size + 8;
}

// One attribute of a message: its type and value.
struct Attr {
  std::uint16_t type;
  std::span<const std::uint8_t> value;
};

// Walks the attributes of a message whose header is sound, calling
// `each(attr, offset)`; false when an attribute runs past the end, or
// FINGERPRINT is not last or does not match.
template <class Each>
bool WalkAttributes(std::span<const std::uint8_t> msg, Each&& each) {
  std::size_t at = kHeaderSize;
  while (at < msg.size()) {
    if (msg.size() - at < 4) return false;
    const std::uint16_t type = base::Load16(msg.data() + at);
    const std::size_t len = base::Load16(msg.data() + at + 2);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (msg.size() - at - 4 < padded) return false;
    if (type == kAttrFingerprint) {
      if (len != 4 || at + 8 != msg.size() || base::Load32(msg.data() + at + 4) != Fingerprint(msg.first(at)))
        return false;
    }
    each(Attr{type, msg.subspan(at + 4, len)});
    at += 4 + padded;
  }
  return true;
}

// A message's header checks: the top bits, the cookie, and a length equal
// to what follows the header.
bool SoundHeader(std::span<const std::uint8_t> msg) {
  return LooksLikeStun(msg) && base::Load16(msg.data() + 2) == msg.size() - kHeaderSize;
}

// An address attribute's value; XOR-MAPPED-ADDRESS when `xored` (with the
// message's cookie and transaction id).
std::optional<netip::AddrPort> ReadAddress(std::span<const std::uint8_t> v, bool xored,
                                           std::span<const std::uint8_t> header) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  std::uint16_t port = base::Load16(v.data() + 2);
  std::array<std::uint8_t, 16> mask{};
  std::memcpy(mask.data(), header.data() + 4, 16);  // cookie, then the transaction id
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 1 && v.size() == 8) {
    std::array<std::uint8_t, 4> a;
    for (std::size_t i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netip::AddrPort(netip::Addr::V4(a), port);
  }
  if (family == 2 && v.size() == 20) {
    std::array<std::uint8_t, 16> a;
    for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netip::AddrPort(netip::Addr::V6(a), port);
  }
  return std::nullopt;
}

// Writes XOR-MAPPED-ADDRESS of `addr` at `at`; its size with the header.
std::size_t PutXorMapped(std::span<std::uint8_t> out, std::size_t at, const netip::AddrPort& addr) {
  const bool v4 = addr.addr().Is4();
  const std::size_t len = v4 ? 8 : 20;
  base::Store16(out.data() + at, kAttrXorMappedAddress);
  base::Store16(out.data() + at + 2, static_cast<std::uint16_t>(len));
  out[at + 4] = 0;
  out[at + 5] = v4 ? 1 : 2;
  base::Store16(out.data() + at + 6, static_cast<std::uint16_t>(addr.port() ^ (kMagicCookie >> 16)));
  const auto bytes = addr.addr().As16();
  const std::size_t from = v4 ? 12 : 0;
  for (std::size_t i = 0; i < len - 4; ++i)
    out[at + 8 + i] = static_cast<std::uint8_t>(bytes[from + i] ^ out[4 + i]);
  return 4 + len;
}

}  // namespace

TxID NewTxID() {
  TxID tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

std::array<std::uint8_t, kRequestSize> BindingRequest(const TxID& tx) {
  std::array<std::uint8_t, kRequestSize> out{};
  PutHeader(out, kBindingRequest, 8, tx.data());
  PutFingerprint(out, kHeaderSize);
  return out;
}

bool LooksLikeStun(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && base::Load32(d.data() + 4) == kMagicCookie &&
         base::Load16(d.data() + 2) % 4 == 0;
}

base::Result<BindingResponse> ParseBindingResponse(std::span<const std::uint8_t> d) {
  if (!SoundHeader(d)) return base::Fail("stun: not a STUN message");
  if (base::Load16(d.data()) != kBindingSuccess) return base::Fail("stun: not a Binding success response");
  std::optional<netip::AddrPort> xored, plain;
  const bool whole = WalkAttributes(d, [&](const Attr& a) {
    if (a.type == kAttrXorMappedAddress && !xored) xored = ReadAddress(a.value, true, d);
    if (a.type == kAttrMappedAddress && !plain) plain = ReadAddress(a.value, false, d);
  });
  if (!whole) return base::Fail("stun: malformed attributes or fingerprint");
  BindingResponse r;
  std::memcpy(r.tx.data(), d.data() + 8, 12);
  if (xored) {
    r.mapped = *xored;
  } else if (plain) {
    r.mapped = *plain;
  } else {
    return base::Fail("stun: no mapped address in the response");
  }
  return r;
}

std::size_t AnswerRequest(std::span<const std::uint8_t> d, const netip::AddrPort& from,
                          std::span<std::uint8_t> out) {
  if (out.size() < kMaxAnswerSize || !SoundHeader(d) || base::Load16(d.data()) != kBindingRequest) return 0;
  std::array<std::uint16_t, kMaxUnknownListed> unknown{};
  std::size_t unknowns = 0;
  const bool whole = WalkAttributes(d, [&](const Attr& a) {
    // Comprehension-required attributes (below 0x8000) are all unknown to
    // a server that does no authentication; optional ones are ignored.
    if (a.type < 0x8000 && unknowns < unknown.size()) unknown[unknowns++] = a.type;
  });
  if (!whole) return 0;
  std::size_t size = kHeaderSize;
  if (unknowns == 0) {
    const netip::AddrPort mapped(from.addr().Unmap(), from.port());
    PutHeader(out, kBindingSuccess, (mapped.addr().Is4() ? 12 : 24) + 8, d.data() + 8);
    size += PutXorMapped(out, size, mapped);
    return PutFingerprint(out, size);
  }
  constexpr std::string_view kReason = "Unknown Attribute";
  const std::size_t error_len = 4 + kReason.size();
  const std::size_t list_len = 2 * unknowns;
  const std::size_t length =
      4 + ((error_len + 3) & ~std::size_t{3}) + 4 + ((list_len + 3) & ~std::size_t{3}) + 8;
  std::memset(out.data(), 0, kHeaderSize + length);
  PutHeader(out, kBindingError, length, d.data() + 8);
  base::Store16(out.data() + size, kAttrErrorCode);
  base::Store16(out.data() + size + 2, static_cast<std::uint16_t>(error_len));
  out[size + 6] = 4;   // class
  out[size + 7] = 20;  // number
  std::memcpy(out.data() + size + 8, kReason.data(), kReason.size());
  size += 4 + ((error_len + 3) & ~std::size_t{3});
  base::Store16(out.data() + size, kAttrUnknownAttributes);
  base::Store16(out.data() + size + 2, static_cast<std::uint16_t>(list_len));
  for (std::size_t i = 0; i < unknowns; ++i) base::Store16(out.data() + size + 4 + 2 * i, unknown[i]);
  size += 4 + ((list_len + 3) & ~std::size_t{3});
  return PutFingerprint(out, size);
}

}  // namespace kestramar::stun
