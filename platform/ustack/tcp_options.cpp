/*
 * Reads the options area of a TCP header into a TcpOptions and writes an OptionsToSend out as
 * bytes. The parser sets just the fields whose options it meets, so a caller hands it a fresh
 * struct. The writer puts options in groups padded to four bytes with NOPs, and TcpOptionsLength
 * makes the same choices without writing. A sender sizes its buffer with the length and then
 * writes, so the two must change together.
 */
#include "platform/ustack/tcp_options.h"

#include "platform/packet/views.h"

namespace kestramar::ustack::internal {

namespace {
constexpr std::uint8_t kEnd = 0, kNop = 1, kMss = 2, kWscale = 3, kSackOk = 4, kSack = 5, kTs = 8;
}

bool ParseTcpOptions(std::span<const std::uint8_t> o, TcpOptions& out) {
  std::size_t i = 0;
  while (i < o.size()) {
    const std::uint8_t kind = o[i];
    if (kind == kEnd) break;
    if (kind == kNop) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return false;
    const std::size_t len = o[i + 1];
    // A length counts its own kind and length bytes, so less than 2 is malformed, and 0 would keep
    // the loop on the same byte forever.
    if (len < 2 || i + len > o.size()) return false;
    const std::uint8_t* v = o.data() + i + 2;
    switch (kind) {
      case kMss:
        if (len != 4) return false;
        out.mss = packet::Load16(v);
        break;
      case kWscale:
        if (len != 3) return false;
        out.wscale = v[0];
        break;
      case kSackOk:
        if (len != 2) return false;
        out.sack_permitted = true;
        break;
      case kSack: {
        if ((len - 2) % 8 != 0 || len == 2) return false;
        // A later SACK option replaces the blocks of an earlier one. A length of 18 carries 16
        // bytes, which is two blocks.
        out.sack_count = 0;
        for (std::size_t at = 0; at + 8 <= len - 2 && out.sack_count < out.sack.size(); at += 8) {
          out.sack[out.sack_count++] = SackBlock{packet::Load32(v + at), packet::Load32(v + at + 4)};
        }
        break;
      }
      case kTs:
        if (len != 10) return false;
        out.has_ts = true;
        out.ts_val = packet::Load32(v);
        out.ts_ecr = packet::Load32(v + 4);
        break;
      default:
        break;
    }
    i += len;
  }
  return true;
}

std::size_t TcpOptionsLength(const OptionsToSend& o) {
  std::size_t n = 0;
  if (o.mss) n += 4;
  if (o.wscale) n += 4;                       // NOP, window scale
  if (o.sack_permitted && !o.ts) n += 4;      // NOP, NOP, SACK permitted
  if (o.ts) n += 12;  // (SACK permitted or NOP NOP), timestamps
  if (!o.sack.empty()) n += 4 + 8 * o.sack.size();
  return n;
}

std::size_t WriteTcpOptions(const OptionsToSend& o, std::uint8_t* out) {
  std::uint8_t* p = out;
  if (o.mss) {
    p[0] = kMss;
    p[1] = 4;
    packet::Store16(p + 2, *o.mss);
    p += 4;
  }
  if (o.ts) {
    if (o.sack_permitted) {
      p[0] = kSackOk;
      p[1] = 2;
    } else {
      p[0] = p[1] = kNop;
    }
    p[2] = kTs;
    p[3] = 10;
    packet::Store32(p + 4, o.ts_val);
    packet::Store32(p + 8, o.ts_ecr);
    p += 12;
  } else if (o.sack_permitted) {
    p[0] = p[1] = kNop;
    p[2] = kSackOk;
    p[3] = 2;
    p += 4;
  }
  if (o.wscale) {
    p[0] = kNop;
    p[1] = kWscale;
    p[2] = 3;
    p[3] = *o.wscale;
    p += 4;
  }
  if (!o.sack.empty()) {
    p[0] = p[1] = kNop;
    p[2] = kSack;
    // Two blocks give a length of 18; the NOPs make the group 20 bytes, as TcpOptionsLength counts
    // it (4 + 8 * 2).
    p[3] = static_cast<std::uint8_t>(2 + 8 * o.sack.size());
    p += 4;
    for (const auto& b : o.sack) {
      packet::Store32(p, b.start);
      packet::Store32(p + 4, b.end);
      p += 8;
    }
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace kestramar::ustack::internal
