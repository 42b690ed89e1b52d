#include "internal/dnsfilter/filter.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/zstd/zstd.h"

namespace kestramar::dnsfilter {

namespace {

using base::Fail;

// A fast 64-bit hash of a short text (names are at most 255 bytes).
std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (s.size() * 0xFF51AFD7ED558CCDULL);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0x94D049BB133111EBULL;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view CutAt(std::string_view s, char c) {
  const std::size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Host names that hosts files list for the machine itself.
constexpr std::array<std::string_view, 12> kIgnoredHosts = {
    "localhost",     "localhost.localdomain", "local",           "broadcasthost",
    "ip6-localhost", "ip6-loopback",          "ip6-localnet",    "ip6-mcastprefix",
    "ip6-allnodes",  "ip6-allrouters",        "ip6-allhosts",    "0.0.0.0"};

bool Ignored(std::string_view lower) {
  return std::find(kIgnoredHosts.begin(), kIgnoredHosts.end(), lower) != kIgnoredHosts.end();
}

enum class Format { kHosts, kDomains, kAdblock };

std::size_t LineCount(std::string_view text) {
  std::size_t n = 1;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  return n;
}

}  // namespace

// Open addressing with linear probing over (offset, length) pairs into an
// arena that the caller passes to every call. A slot is 8 bytes: the offset,
// and 24 bits of the hash above the length byte (0 marks an empty slot,
// since no key is empty).
class Set::Index {
 public:
  explicit Index(std::size_t expected = 0) { Reserve(expected); }

  std::size_t size() const { return size_; }
  std::size_t bytes() const { return slots_.size() * sizeof(Slot); }

  bool Contains(const char* arena, std::string_view key, std::uint64_t h) const {
    if (size_ == 0 || key.size() > 255) return false;
    const std::uint32_t meta = Meta(h, key.size());
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.meta == 0) return false;
      if (s.meta == meta && std::memcmp(arena + s.off, key.data(), key.size()) == 0) return true;
    }
  }

  // Enters the key at arena[off, off + len) unless an equal key is in;
  // false when it was.
  bool Insert(const char* arena, std::uint32_t off, std::size_t len, std::uint64_t h) {
    if ((size_ + 1) * 2 > slots_.size()) Grow(arena);
    const std::uint32_t meta = Meta(h, len);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.meta == 0) {
        s = Slot{off, meta};
        ++size_;
        return true;
      }
      if (s.meta == meta && std::memcmp(arena + s.off, arena + off, len) == 0) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t off = 0;
    std::uint32_t meta = 0;
  };
  static std::uint32_t Meta(std::uint64_t h, std::size_t len) {
    return static_cast<std::uint32_t>((h >> 40) << 8) | static_cast<std::uint32_t>(len);
  }
  void Reserve(std::size_t expected) {
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, expected * 2));
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  void Grow(const char* arena) {
    std::vector<Slot> old = std::move(slots_);
    Reserve(old.size());
    for (const Slot& s : old) {
      if (s.meta == 0) continue;
      const std::size_t len = s.meta & 0xFF;
      const std::uint64_t h = Hash(std::string_view(arena + s.off, len));
      for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].meta == 0) {
          slots_[i] = s;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

bool ValidName(std::string_view name) {
  if (name.size() > kMaxNameBytes || name.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!LabelChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

// The distinct entries of a parse: "k name" texts one after another in an
// arena, deduplicated through an index over it.
class Entries {
 public:
  // Sized once for a source of `source_bytes` holding about `lines` names,
  // so that neither the arena nor the index grows (and copies) while the
  // source is read. Untouched reserved pages cost nothing.
  Entries(std::size_t source_bytes, std::size_t lines) : index_(std::min(lines, kMaxEntries)) {
    arena_.reserve(std::max<std::size_t>(1 << 16, source_bytes + source_bytes / 8));
    offsets_.reserve(std::min(lines, kMaxEntries));
  }

  base::Status Add(char kind, std::string_view name) {
    // Lower-cased into a buffer on the stack; one trailing dot removed.
    if (name.size() > kMaxNameBytes + 1) return base::Ok();
    std::array<char, kMaxNameBytes + 3> buf;
    buf[0] = kind;
    buf[1] = ' ';
    std::size_t n = name.size();
    if (n && name[n - 1] == '.') --n;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = name[i];
      buf[2 + i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    const std::string_view entry(buf.data(), n + 2);
    if (!ValidName(entry.substr(2))) return base::Ok();
    const std::uint64_t h = Hash(entry);
    if (index_.size() >= kMaxEntries) {
      // Only a new entry fails: a repeat is still skipped.
      arena_.append(entry);
      const bool fresh = index_.Insert(arena_.data(), static_cast<std::uint32_t>(arena_.size() - entry.size()),
                                       entry.size(), h);
      if (!fresh) {
        arena_.resize(arena_.size() - entry.size());
        return base::Ok();
      }
      return Fail(fmt::format("the list has more than {} entries", kMaxEntries));
    }
    const auto off = static_cast<std::uint32_t>(arena_.size());
    arena_.append(entry);
    if (!index_.Insert(arena_.data(), off, entry.size(), h)) arena_.resize(off);
    else offsets_.push_back(off | (static_cast<std::uint64_t>(entry.size()) << 32));
    return base::Ok();
  }

  // The entries sorted, each followed by a line feed.
  std::string SortedText() const {
    std::vector<std::string_view> views;
    views.reserve(offsets_.size());
    std::size_t total = 0;
    for (std::uint64_t packed : offsets_) {
      views.emplace_back(arena_.data() + static_cast<std::uint32_t>(packed), packed >> 32);
      total += (packed >> 32) + 1;
    }
    std::sort(views.begin(), views.end());
    std::string text;
    text.reserve(total);
    for (std::string_view v : views) {
      text.append(v);
      text.push_back('\n');
    }
    return text;
  }

  std::size_t size() const { return offsets_.size(); }

 private:
  std::string arena_;
  Set::Index index_;
  std::vector<std::uint64_t> offsets_;  // offset | length << 32, in insertion order
};

base::Status ParseLine(Format format, std::string_view line, Entries& out) {
  switch (format) {
    case Format::kHosts: {
      std::string_view rest = CutAt(line, '#');
      bool first = true;
      while (true) {
        while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size() && !IsSpace(rest[end])) ++end;
        const std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end);
        if (first) {  // the address, never checked
          first = false;
          continue;
        }
        if (field.size() <= 32) {
          std::array<char, 32> lower;
          for (std::size_t i = 0; i < field.size(); ++i) {
            const char c = field[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
          }
          if (Ignored(std::string_view(lower.data(), field.size()))) continue;
        }
        KM_TRY(out.Add('e', field));
      }
      return base::Ok();
    }
    case Format::kDomains: {
      std::string_view rest = Trim(CutAt(line, '#'));
      if (rest.starts_with("*.")) rest.remove_prefix(2);
      return out.Add('s', rest);
    }
    case Format::kAdblock: {
      char kind = 's';
      if (line.starts_with("@@")) {
        line.remove_prefix(2);
        kind = 'a';
      }
      if (!line.starts_with("||")) return base::Ok();
      line.remove_prefix(2);
      const std::size_t caret = line.find('^');
      if (caret == std::string_view::npos) return base::Ok();
      const std::string_view name = line.substr(0, caret);
      const std::string_view modifier = line.substr(caret + 1);
      if (!modifier.empty() && modifier != "$important" && modifier != "|") return base::Ok();
      if (name.find_first_of("*/:") != std::string_view::npos) return base::Ok();
      return out.Add(kind, name);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Parsed> Parse(std::string_view format_name, std::string_view source) {
  Format format;
  if (format_name == "hosts") {
    format = Format::kHosts;
  } else if (format_name == "domains") {
    format = Format::kDomains;
  } else if (format_name == "adblock") {
    format = Format::kAdblock;
  } else {
    return Fail(fmt::format("unknown format {}", base::Quote(format_name)));
  }
  Entries entries(std::min(source.size(), kMaxSourceBytes), LineCount(source.substr(0, kMaxSourceBytes)));
  std::size_t total = 0;
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t lf = source.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? source.size() : lf;
    std::string_view line = source.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? source.size() : lf + 1;
    if (line.size() > kMaxLineBytes) {
      return Fail(fmt::format("read: a line is longer than {} bytes", kMaxLineBytes));
    }
    total += line.size() + 1;
    if (total > kMaxSourceBytes) return Fail(fmt::format("the list is larger than {} MiB", kMaxSourceBytes >> 20));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '!' || line.front() == '#' || line.front() == '[') continue;
    KM_TRY(ParseLine(format, line, entries));
  }
  Parsed out;
  out.entries = static_cast<std::int64_t>(entries.size());
  if (entries.size() == 0) return out;
  const std::string text = entries.SortedText();
  // The bound is about the size of the text: written, not zero-filled first.
  std::size_t n = 0;
  out.content.resize_and_overwrite(ZSTD_compressBound(text.size()), [&](char* buf, std::size_t cap) {
    n = ZSTD_compress(buf, cap, text.data(), text.size(), ZSTD_CLEVEL_DEFAULT);
    return ZSTD_isError(n) ? 0 : n;
  });
  if (ZSTD_isError(n)) return Fail(fmt::format("dnsfilter: compress: {}", ZSTD_getErrorName(n)));
  return out;
}

Set::Set() : exact_(std::make_unique<Index>()), subtree_(std::make_unique<Index>()), allow_(std::make_unique<Index>()) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

std::size_t Set::Len() const { return exact_->size() + subtree_->size() + allow_->size(); }

std::size_t Set::MemoryBytes() const {
  return arena_.capacity() + exact_->bytes() + subtree_->bytes() + allow_->bytes();
}

Set::Flags Set::Verdict(std::string_view name) const {
  Flags f;
  const char* arena = arena_.data();
  if (exact_->size()) f.blocked = exact_->Contains(arena, name, Hash(name));
  if (subtree_->size() == 0 && allow_->size() == 0) return f;
  std::string_view suffix = name;
  for (;;) {
    const std::uint64_t h = Hash(suffix);
    if (!f.allowed && allow_->Contains(arena, suffix, h)) f.allowed = true;
    if (!f.blocked && subtree_->Contains(arena, suffix, h)) f.blocked = true;
    const std::size_t dot = suffix.find('.');
    if (dot == std::string_view::npos) break;
    suffix.remove_prefix(dot + 1);
  }
  return f;
}

namespace {

base::Result<std::string> Decompress(std::string_view content) {
  auto out = zstd::Decompress(content, kMaxDecodedBytes);
  if (!out) return Fail(out.error().Wrap("dnsfilter: decompress"));
  return out;
}

}  // namespace

base::Result<Set> Decode(std::string_view content) {
  Set set;
  if (content.empty()) return set;
  KM_ASSIGN_OR_RETURN(set.arena_, Decompress(content));
  const std::string_view text = set.arena_;
  // Two passes: the first checks the kinds and counts them, so that each
  // index is made once at its final size.
  std::array<std::size_t, 3> counts{};
  auto each_line = [&text](auto&& fn) -> base::Status {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t lf = text.find('\n', pos);
      const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      if (end - pos >= 3 && text[pos + 1] == ' ') KM_TRY(fn(text[pos], pos + 2, end - pos - 2));
      pos = end + 1;
    }
    return base::Ok();
  };
  KM_TRY(each_line([&](char kind, std::size_t, std::size_t) -> base::Status {
    switch (kind) {
      case 'e': ++counts[0]; return base::Ok();
      case 's': ++counts[1]; return base::Ok();
      case 'a': ++counts[2]; return base::Ok();
      default: return Fail("dnsfilter: invalid content");
    }
  }));
  set.exact_ = std::make_unique<Set::Index>(counts[0]);
  set.subtree_ = std::make_unique<Set::Index>(counts[1]);
  set.allow_ = std::make_unique<Set::Index>(counts[2]);
  const char* arena = set.arena_.data();
  KM_TRY(each_line([&](char kind, std::size_t off, std::size_t len) -> base::Status {
    if (len > 255) return base::Ok();  // longer than any name a query can ask
    Set::Index& index = kind == 'e' ? *set.exact_ : kind == 's' ? *set.subtree_ : *set.allow_;
    index.Insert(arena, static_cast<std::uint32_t>(off), len, Hash(std::string_view(arena + off, len)));
    return base::Ok();
  }));
  return set;
}

}  // namespace kestramar::dnsfilter
