/*
 * Decodes and verifies SQLite write-ahead log bytes held in memory. A reader parses the header
 * first, starts a running pair (s1, s2) from the header's checksums and passes the frames in file
 * order to WalFrameValid, which moves the pair on only when it accepts a frame.
 */
#include "platform/replication/wal.h"

namespace kestramar::replication {

std::uint32_t GetBE32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

namespace {
std::uint32_t GetLE32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
}
}  // namespace

void WalChecksum(bool big_endian, std::string_view data, std::uint32_t& s1, std::uint32_t& s2) {
  const char* p = data.data();
  // Each step takes two 4-byte words, so the length is rounded down: of 20 bytes, 16 count.
  const char* end = p + (data.size() & ~std::size_t{7});
  std::uint32_t a = s1, b = s2;
  if (big_endian) {
    for (; p < end; p += 8) {
      // Each sum feeds the other, so word order matters: from (0, 0) the words 1 and 2 give a = 1,
      // b = 3.
      a += GetBE32(p) + b;
      b += GetBE32(p + 4) + a;
    }
  } else {
    for (; p < end; p += 8) {
      a += GetLE32(p) + b;
      b += GetLE32(p + 4) + a;
    }
  }
  s1 = a;
  s2 = b;
}

std::optional<WalHeader> ParseWalHeader(std::string_view bytes) {
  if (bytes.size() < kWalHeaderSize) return std::nullopt;
  const std::uint32_t magic = GetBE32(bytes.data());
  if (magic != 0x377f0682 && magic != 0x377f0683) return std::nullopt;
  if (GetBE32(bytes.data() + 4) != 3007000) return std::nullopt;
  WalHeader h;
  h.big_endian_checksums = magic == 0x377f0683;
  h.page_size = GetBE32(bytes.data() + 8);
  if (h.page_size < 512 || h.page_size > 65536 || (h.page_size & (h.page_size - 1)) != 0) return std::nullopt;
  h.checkpoint_seq = GetBE32(bytes.data() + 12);
  h.salt1 = GetBE32(bytes.data() + 16);
  h.salt2 = GetBE32(bytes.data() + 20);
  h.checksum1 = GetBE32(bytes.data() + 24);
  h.checksum2 = GetBE32(bytes.data() + 28);
  std::uint32_t s1 = 0, s2 = 0;
  // Covers the 24 bytes before the stored checksum, starting from zero.
  WalChecksum(h.big_endian_checksums, bytes.substr(0, 24), s1, s2);
  if (s1 != h.checksum1 || s2 != h.checksum2) return std::nullopt;
  return h;
}

WalFrameHeader ParseWalFrameHeader(std::string_view bytes) {
  const char* p = bytes.data();
  return WalFrameHeader{GetBE32(p), GetBE32(p + 4), GetBE32(p + 8), GetBE32(p + 12), GetBE32(p + 16), GetBE32(p + 20)};
}

bool WalFrameValid(const WalHeader& hdr, std::string_view frame, std::uint32_t& s1, std::uint32_t& s2) {
  if (frame.size() != kWalFrameHeaderSize + hdr.page_size) return false;
  const WalFrameHeader fh = ParseWalFrameHeader(frame);
  if (fh.salt1 != hdr.salt1 || fh.salt2 != hdr.salt2 || fh.pgno == 0) return false;
  // Works on copies, so a rejected frame leaves the caller's pair at the last accepted one.
  std::uint32_t a = s1, b = s2;
  // Of the frame header only the page number and commit size are summed; the salts were compared
  // above.
  WalChecksum(hdr.big_endian_checksums, frame.substr(0, 8), a, b);
  WalChecksum(hdr.big_endian_checksums, frame.substr(kWalFrameHeaderSize), a, b);
  if (a != fh.checksum1 || b != fh.checksum2) return false;
  s1 = a;
  s2 = b;
  return true;
}

}  // namespace kestramar::replication
