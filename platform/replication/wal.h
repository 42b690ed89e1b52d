#pragma once
// The SQLite write-ahead log file format: a 32-byte header, then frames of a
// 24-byte header and one page image each. Every header and frame carries a
// running checksum over everything before it in the same log generation, so
// a reader can tell committed frames from torn writes and from stale frames
// of an earlier generation (those carry other salts).

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestramar::replication {

inline constexpr std::size_t kWalHeaderSize = 32;
inline constexpr std::size_t kWalFrameHeaderSize = 24;

struct WalHeader {
  bool big_endian_checksums = false;  // magic 0x377f0683
  std::uint32_t page_size = 0;
  std::uint32_t checkpoint_seq = 0;
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t checksum1 = 0;
  std::uint32_t checksum2 = 0;
};

struct WalFrameHeader {
  std::uint32_t pgno = 0;
  std::uint32_t commit_pages = 0;  // database size in pages after a commit frame, else 0
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t checksum1 = 0;
  std::uint32_t checksum2 = 0;
};

// The header when its magic, version, page size and checksum are valid.
std::optional<WalHeader> ParseWalHeader(std::string_view bytes);
WalFrameHeader ParseWalFrameHeader(std::string_view bytes);

// Continues the running checksum (s1, s2) over `data`, whose size is a
// multiple of 8.
void WalChecksum(bool big_endian, std::string_view data, std::uint32_t& s1, std::uint32_t& s2);

// Whether a frame belongs to the header's generation and continues the
// running checksum; on success (s1, s2) become the frame's checksum.
bool WalFrameValid(const WalHeader& hdr, std::string_view frame, std::uint32_t& s1, std::uint32_t& s2);

std::uint32_t GetBE32(const void* p);

}  // namespace kestramar::replication
