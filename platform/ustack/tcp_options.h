#pragma once
// The TCP options this stack reads and writes: maximum segment size,
// window scale, SACK permitted, SACK blocks and timestamps.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kestramar::ustack::internal {

struct SackBlock {
  std::uint32_t start = 0, end = 0;
};

struct TcpOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  bool has_ts = false;
  std::uint32_t ts_val = 0, ts_ecr = 0;
  std::array<SackBlock, 4> sack{};
  std::uint8_t sack_count = 0;
};

// False when an option runs past the options or has a length the kind
// does not allow; unknown kinds are skipped.
bool ParseTcpOptions(std::span<const std::uint8_t> options, TcpOptions& out);

// What one segment carries; WriteTcpOptions gives the bytes written (a
// multiple of 4, at most 40).
struct OptionsToSend {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  bool ts = false;
  std::uint32_t ts_val = 0, ts_ecr = 0;
  std::span<const SackBlock> sack;
};
std::size_t WriteTcpOptions(const OptionsToSend& o, std::uint8_t* out);
// The length WriteTcpOptions would write.
std::size_t TcpOptionsLength(const OptionsToSend& o);

}  // namespace kestramar::ustack::internal
