#pragma once
// STUN Binding messages (RFC 8489) without authentication: what a node asks
// a STUN server to learn its address as the server sees it, and what the
// server answers.
//
// Requests carry a FINGERPRINT; responses are read for XOR-MAPPED-ADDRESS,
// else MAPPED-ADDRESS, and their FINGERPRINT is checked when present. The
// server side answers a Binding request with XOR-MAPPED-ADDRESS and
// FINGERPRINT, a request with comprehension-required attributes it does not
// know with error 420 (UNKNOWN-ATTRIBUTES), and anything else with nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::stun {

using TxID = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kRequestSize = kHeaderSize + 8;  // with its FINGERPRINT
// Room enough for any answer of AnswerRequest.
inline constexpr std::size_t kMaxAnswerSize = 548;

// A fresh random transaction id.
TxID NewTxID();

// A Binding request with FINGERPRINT.
std::array<std::uint8_t, kRequestSize> BindingRequest(const TxID& tx);

// Whether a datagram can be a STUN message: the top two bits zero, the
// magic cookie, a length that is a multiple of 4.
bool LooksLikeStun(std::span<const std::uint8_t> datagram);

struct BindingResponse {
  TxID tx{};
  netip::AddrPort mapped;
};
// A Binding success response. Fails with "stun: ..." for anything else.
base::Result<BindingResponse> ParseBindingResponse(std::span<const std::uint8_t> datagram);

// The answer to a datagram that reached a server from `from`, written into
// `out` (at least kMaxAnswerSize bytes); its size, or 0 for no answer.
std::size_t AnswerRequest(std::span<const std::uint8_t> datagram, const netip::AddrPort& from,
                          std::span<std::uint8_t> out);

}  // namespace kestramar::stun
