#pragma once
// DNS filter lists: downloaded lists in three source formats become one
// stored value, and the stored value becomes a set of names for look-ups.
//
// Stored content is empty (no entries) or one Zstandard frame whose text is
// sorted, distinct lines "k name\n": kind "a" allows the name and every name
// below it, "e" blocks the name only, "s" blocks the name and every name
// below it. The entry count stored beside it is the number of lines.
//
// A decoded Set keeps the decompressed text as its arena: each kind has an
// open-addressing index of (offset, length) into it, so a list of two
// million names is three flat tables and one buffer, and Verdict walks the
// name's suffixes as views without allocating.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::dnsfilter {

inline constexpr std::size_t kMaxSourceBytes = 64u << 20;  // 64 MiB
inline constexpr std::size_t kMaxLineBytes = (1u << 20) - 1;  // without the line feed
inline constexpr std::size_t kMaxEntries = 2'000'000;
inline constexpr std::size_t kMaxDecodedBytes = 128u << 20;  // 128 MiB
inline constexpr std::size_t kMaxNameBytes = 253;

// The stored form of a parsed list.
struct Parsed {
  std::string content;  // empty when the list has no entries
  std::int64_t entries = 0;
};

// Reads a list in `format` ("hosts", "domains" or "adblock") from `source`.
// Fails as a whole: "unknown format %q" before reading, "the list is larger
// than 64 MiB", a line of more than kMaxLineBytes, "the list has more than
// 2000000 entries", or the compressor's failure. Invalid names are skipped.
base::Result<Parsed> Parse(std::string_view format, std::string_view source);

// Whether a lower-case name without trailing dot may enter a list: at most
// 253 characters, at least one dot, every label 1 to 63 characters of
// [a-z0-9_-] not starting or ending with a hyphen.
bool ValidName(std::string_view name);

// A decoded list. Immutable once made; shared between threads without a lock.
class Set {
 public:
  struct Flags {
    bool blocked = false;
    bool allowed = false;
  };

  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // `name` is normalised (lower case, no trailing dot). Blocked: the name
  // is an exact entry, or it or a parent is a subtree entry; allowed: it
  // or a parent is an allow entry. Allocates nothing.
  Flags Verdict(std::string_view name) const;
  // The number of names of the three kinds together.
  std::size_t Len() const;
  // Bytes held (arena and indexes), for the benchmarks.
  std::size_t MemoryBytes() const;

  // One kind's index over the arena.
  class Index;

 private:
  friend base::Result<Set> Decode(std::string_view content);
  std::string arena_;
  std::unique_ptr<Index> exact_, subtree_, allow_;
};

// The verdict of a set that may be missing: none blocks and allows nothing.
inline Set::Flags Verdict(const Set* set, std::string_view name) {
  return set ? set->Verdict(name) : Set::Flags{};
}

// Stored content back into a set; empty content is the empty set. Fails on
// a decompression failure (also output beyond 128 MiB) and, with
// "dnsfilter: invalid content", on a line "x name" whose kind is unknown.
base::Result<Set> Decode(std::string_view content);

}  // namespace kestramar::dnsfilter
