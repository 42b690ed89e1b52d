#include "platform/dns/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/base/words.h"

namespace kestramar::dns {

namespace {

std::string_view SectionName(int section) {
  switch (section) {
    case 0: return "answer";
    case 1: return "authority";
    default: return "additional";
  }
}

base::Status Fault(std::string text) { return base::Fail("dns: " + std::move(text)); }

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// The longest presentation form of a name: at most 254 bytes of labels on
// the wire, each byte at most four characters ("\\DDD"), each label a dot.
constexpr std::size_t kMaxPresentation = 4 * 254;

// The bytes that stand for themselves in a name's presentation form.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x21; b <= 0x7e; ++b) t[b] = b != '.' && b != '\\';
  return t;
}();

// Appends one label and its dot at `out` (room for kMaxPresentation).
std::size_t AppendLabel(char* out, const std::uint8_t* p, std::size_t n) {
  // Nearly every label is plain and is copied in one piece.
  bool plain = true;
  for (std::size_t i = 0; i < n; ++i) plain &= kPlain[p[i]];
  if (plain) {
    std::memcpy(out, p, n);
    out[n] = '.';
    return n + 1;
  }
  char* w = out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (kPlain[b]) {
      *w++ = static_cast<char>(b);
    } else if (b == '.' || b == '\\') {
      *w++ = '\\';
      *w++ = static_cast<char>(b);
    } else {
      *w++ = '\\';
      *w++ = static_cast<char>('0' + b / 100);
      *w++ = static_cast<char>('0' + (b / 10) % 10);
      *w++ = static_cast<char>('0' + b % 10);
    }
  }
  *w++ = '.';
  return static_cast<std::size_t>(w - out);
}

// The length of the name at `pos` on the wire less its first byte, when it
// is uncompressed, sound and has only plain bytes; else 0 (the full reader
// then reads it, or says what is wrong with it).
std::size_t PlainNameLength(std::span<const std::uint8_t> msg, std::size_t pos) {
  std::size_t cur = pos;
  for (;;) {
    if (cur >= msg.size()) return 0;
    const std::size_t c = msg[cur];
    if (c == 0) return cur - pos;  // the zero stands for the last dot
    if (c > 63 || cur + 1 + c > msg.size() || cur + 1 + c - pos + 1 > 255) return 0;
    bool plain = true;
    for (std::size_t i = 1; i <= c; ++i) plain &= kPlain[msg[cur + i]];
    if (!plain) return 0;
    cur += 1 + c;
  }
}

// Reads the possibly compressed name at `pos`, leaving `pos` after its
// bytes in place (after the first pointer, when there is one). Pointers must
// point backwards, before every byte this name has read so far, so that a
// name always ends.
base::Status ReadName(std::span<const std::uint8_t> msg, std::size_t& pos, std::string& out) {
  // The root (an OPT record's owner, most often) needs none of the work.
  if (pos < msg.size() && msg[pos] == 0) {
    ++pos;
    out.clear();
    out.push_back('.');
    return base::Ok();
  }
  if (const std::size_t n = PlainNameLength(msg, pos); n > 0) {
    // Nearly every name of a query: no pointer and only plain bytes. Its
    // presentation form is its wire form less the first length byte, with
    // a dot over each later length byte and over the final zero.
    out.assign(reinterpret_cast<const char*>(msg.data() + pos + 1), n);
    for (std::size_t at = pos; msg[at] != 0; at += 1u + msg[at]) out[at + msg[at] - pos] = '.';
    pos += n + 1;
    return base::Ok();
  }
  // Built on the stack and assigned once: one copy into the kept string
  // rather than a capacity check per character.
  char text[kMaxPresentation + 1];
  std::size_t len = 0;
  std::size_t cur = pos;
  std::size_t segment = pos;  // where the bytes now being read began
  bool jumped = false;
  std::size_t wire_len = 0;
  for (;;) {
    if (cur >= msg.size()) return Fault(fmt::format("name at offset {} runs past the end", pos));
    const std::uint8_t c = msg[cur];
    if ((c & 0xC0) == 0xC0) {
      if (cur + 1 >= msg.size()) return Fault(fmt::format("compression pointer at offset {} runs past the end", cur));
      const std::size_t target = (std::size_t{c & 0x3Fu} << 8) | msg[cur + 1];
      if (target >= cur) return Fault(fmt::format("compression pointer at offset {} points forward", cur));
      if (target >= segment) return Fault(fmt::format("compression loop at offset {}", cur));
      if (!jumped) pos = cur + 2;
      jumped = true;
      segment = target;
      cur = target;
      continue;
    }
    if ((c & 0xC0) == 0x40) return Fault(fmt::format("label over 63 bytes at offset {}", cur));
    if ((c & 0xC0) == 0x80) return Fault(fmt::format("unknown label type at offset {}", cur));
    if (c == 0) {
      if (!jumped) pos = cur + 1;
      if (len == 0) text[len++] = '.';
      out.assign(text, len);
      return base::Ok();
    }
    if (cur + 1 + c > msg.size()) return Fault(fmt::format("label at offset {} runs past the end", cur));
    wire_len += 1u + c;
    if (wire_len + 1 > 255) return Fault(fmt::format("name at offset {} is over 255 bytes", pos));
    len += AppendLabel(text + len, msg.data() + cur + 1, c);
    cur += 1u + c;
  }
}

base::Status ReadRdata(std::span<const std::uint8_t> msg, std::size_t start, std::size_t len, Record& r) {
  const std::size_t end = start + len;
  const std::uint8_t* p = msg.data() + start;
  Rdata& d = r.rdata;
  auto bad = [&](std::string_view why) {
    return Fault(fmt::format("rdata of type {} at offset {}: {}", r.type, start, why));
  };
  // A name inside the data: it must end within the data.
  auto name = [&](std::size_t& at, std::string& out) -> base::Status {
    // Reading is bounded by the data's end, so a name cannot borrow bytes
    // of the next record; pointers may still reach back into the message.
    auto st = ReadName(msg.first(end), at, out);
    if (!st) return bad(st.error().message());
    return base::Ok();
  };
  auto fixed = [&](std::size_t want) { return len == want ? base::Ok() : bad(fmt::format("length {}, want {}", len, want)); };
  switch (r.type) {
    case kTypeA:
      KM_TRY(fixed(4));
      std::memcpy(d.ip.data(), p, 4);
      return base::Ok();
    case kTypeAAAA:
      KM_TRY(fixed(16));
      std::memcpy(d.ip.data(), p, 16);
      return base::Ok();
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR: {
      std::size_t at = start;
      KM_TRY(name(at, d.target));
      return at == end ? base::Ok() : bad("bytes after the name");
    }
    case kTypeMX: {
      if (len < 3) return bad("too short");
      d.preference = Get16(p);
      std::size_t at = start + 2;
      KM_TRY(name(at, d.target));
      return at == end ? base::Ok() : bad("bytes after the name");
    }
    case kTypeSOA: {
      std::size_t at = start;
      KM_TRY(name(at, d.target));
      KM_TRY(name(at, d.mailbox));
      if (end - at != 20) return bad("wrong length of the counters");
      const std::uint8_t* q = msg.data() + at;
      d.serial = Get32(q);
      d.refresh = Get32(q + 4);
      d.retry = Get32(q + 8);
      d.expire = Get32(q + 12);
      d.minimum = Get32(q + 16);
      return base::Ok();
    }
    case kTypeTXT: {
      std::size_t at = start;
      while (at < end) {
        const std::size_t n = msg[at];
        if (at + 1 + n > end) return bad("character string runs past the data");
        d.strings.Add().assign(reinterpret_cast<const char*>(msg.data() + at + 1), n);
        at += 1 + n;
      }
      return base::Ok();
    }
    case kTypeSRV: {
      if (len < 7) return bad("too short");
      d.priority = Get16(p);
      d.weight = Get16(p + 2);
      d.port = Get16(p + 4);
      std::size_t at = start + 6;
      KM_TRY(name(at, d.target));
      return at == end ? base::Ok() : bad("bytes after the name");
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      if (len < 3) return bad("too short");
      d.priority = Get16(p);
      std::size_t at = start + 2;
      KM_TRY(name(at, d.target));
      d.raw.assign(reinterpret_cast<const char*>(msg.data() + at), end - at);
      return base::Ok();
    }
    case kTypeOPT: {
      Opt& o = d.opt;
      o.udp_size = r.klass;
      o.ext_rcode = static_cast<std::uint8_t>(r.ttl >> 24);
      o.version = static_cast<std::uint8_t>(r.ttl >> 16);
      o.dnssec_ok = (r.ttl & 0x8000) != 0;
      o.other_flags = static_cast<std::uint16_t>(r.ttl & 0x7fff);
      std::size_t at = start;
      while (at < end) {
        if (end - at < 4) return bad("option header runs past the data");
        const std::uint16_t code = Get16(msg.data() + at);
        const std::size_t n = Get16(msg.data() + at + 2);
        if (at + 4 + n > end) return bad("option runs past the data");
        Option& opt = o.options.Add();
        opt.code = code;
        opt.data.assign(reinterpret_cast<const char*>(msg.data() + at + 4), n);
        at += 4 + n;
      }
      return base::Ok();
    }
    default:
      d.raw.assign(reinterpret_cast<const char*>(p), len);
      return base::Ok();
  }
}

// --- Packing.

// Writes a message into room on the stack, and only one larger than that
// into the caller's buffer, grown by doubling; Finish leaves the caller's
// buffer holding exactly what was written. A vector zero-fills whatever it
// grows by, so a reply of ordinary size is written where nothing is filled
// and copied out once, into storage the kept buffer already has.
class Packer {
 public:
  // What the buffer held is lost; its storage is kept.
  explicit Packer(std::vector<std::uint8_t>& out) : out_(out) {}

  void U8(std::uint8_t v) { *Grow(1) = v; }
  void U16(std::uint16_t v) { Put16(Grow(2), v); }
  void Bytes(std::string_view b) {
    if (!b.empty()) std::memcpy(Grow(b.size()), b.data(), b.size());
  }
  // Room for `n` bytes written by the caller.
  std::uint8_t* Raw(std::size_t n) { return Grow(n); }
  std::size_t size() const { return len_; }
  void Patch16(std::size_t at, std::uint16_t v) { Put16(buf_ + at, v); }
  void Finish() {
    if (buf_ == local_) {
      out_.assign(local_, local_ + len_);
    } else {
      out_.resize(len_);
    }
  }

  // Writes `name`, compressed when `compress` is set: its longest suffix
  // written before, byte for byte (case is kept, so a name packs exactly as
  // it was given), becomes a pointer there.
  //
  // Without escapes, a name's presentation form maps onto its wire form
  // place for place: the length byte of each label stands where the dot
  // before it stood, and the first one in front. So suffixes are found by
  // comparing the names as given, and copied in one piece with the length
  // bytes written over the dots. A name with escapes is converted byte by
  // byte and written in full; it is never a target either.
  base::Status Name(std::string_view name, bool compress) {
    if (name.empty() || name == ".") {
      U8(0);
      return base::Ok();
    }
    std::string_view bare = name;
    if (bare.back() == '.') bare.remove_suffix(1);
    if (compress) {
      // A name written before in full or in part (an owner repeating the
      // question) points there without being looked at again.
      for (std::size_t k = 0; k < written_count_; ++k) {
        const Written& e = written_[k];
        if (e.size == bare.size() && SameBytes(e.data, bare.data(), bare.size())) {
          U16(static_cast<std::uint16_t>(0xC000 | e.at));
          return base::Ok();
        }
      }
    }
    if (bare.size() + 2 > 255) {
      // Escapes take several characters a byte.
      if (std::memchr(name.data(), '\\', name.size()) != nullptr) return EscapedName(name);
      return Fault(fmt::format("name {:?} is over 255 bytes", name));
    }

    // Where each label starts; the dots (and any backslash) are found
    // eight bytes at a time, then the labels' lengths checked.
    std::uint8_t starts[256];
    std::size_t labels = 0;
    std::size_t begin = 0;
    const char* const text = bare.data();
    const std::size_t size = bare.size();
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t word = 0;  // zero bytes are neither a dot nor a backslash
      if (size - i >= 8) {
        word = base::words::Load(text + i);
      } else if (size >= 8) {
        // The last bytes, read as the end of a word that overlaps the one
        // before and shifted down into place.
        word = base::words::Load(text + size - 8) >> (8 * (8 - (size - i)));
      } else {
        std::memcpy(&word, text + i, size - i);
      }
      if (base::words::Equal(word, '\\') != 0) return EscapedName(name);
      for (std::uint64_t dots = base::words::Equal(word, '.'); dots != 0; dots &= dots - 1) {
        starts[labels++] = static_cast<std::uint8_t>(begin);
        begin = i + static_cast<std::size_t>(std::countr_zero(dots)) / 8 + 1;
      }
    }
    starts[labels++] = static_cast<std::uint8_t>(begin);

    // The longest suffix written before. Its labels are an earlier name's,
    // already found sound, so only the labels written out are checked (as
    // they are written: a failure discards the whole message).
    std::size_t match = labels;
    std::size_t target = 0;
    if (compress) {
      for (std::size_t i = 0; i < labels && match == labels; ++i) {
        const std::string_view suffix = bare.substr(starts[i]);
        for (std::size_t k = 0; k < written_count_; ++k) {
          const Written& e = written_[k];
          if (e.size < suffix.size()) continue;
          const std::size_t p = e.size - suffix.size();
          if (p >= e.literal || (p != 0 && e.data[p - 1] != '.') || e.at + p >= 0x4000) continue;
          if (!SameBytes(e.data + p, suffix.data(), suffix.size())) continue;
          match = i;
          target = e.at + p;
          break;
        }
      }
    }

    // The labels before the suffix (all of them without one), then the
    // pointer or the root label.
    const std::size_t literal = match < labels ? starts[match] : bare.size() + 1;
    const std::size_t at = len_;
    std::uint8_t* p = Grow(literal + (match < labels ? 2 : 1));
    if (literal > 0) {
      std::memcpy(p + 1, bare.data(), literal - 1);
      for (std::size_t j = 0; j < match; ++j) {
        const std::size_t end = j + 1 < labels ? starts[j + 1] - 1u : bare.size();
        const std::size_t len = end - starts[j];
        if (len == 0) return Fault(fmt::format("empty label in name {:?}", name));
        if (len > 63) return Fault(fmt::format("label over 63 bytes in name {:?}", name));
        p[starts[j]] = static_cast<std::uint8_t>(len);
      }
    }
    if (match < labels) {
      p[literal] = static_cast<std::uint8_t>(0xC0 | (target >> 8));
      p[literal + 1] = static_cast<std::uint8_t>(target);
    } else {
      p[literal] = 0;
    }
    if (match > 0 && written_count_ < std::size(written_) && at < 0x4000) {
      written_[written_count_++] = Written{bare.data(), bare.size(), at, match < labels ? literal : bare.size()};
    }
    return base::Ok();
  }

 private:
  // Whether the `n` bytes at `a` and `b` are equal; the last eight are
  // compared first, where names of one message most often differ.
  static bool SameBytes(const char* a, const char* b, std::size_t n) {
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    };
    if (word(a + n - 8) != word(b + n - 8)) return false;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return true;
  }

  base::Status EscapedName(std::string_view name) {
    std::uint8_t wire[256];
    std::size_t n = 0;
    KM_TRY(EscapedToWire(name, wire, n));
    Bytes({reinterpret_cast<const char*>(wire), n});
    return base::Ok();
  }

  static base::Status EscapedToWire(std::string_view name, std::uint8_t* wire, std::size_t& n) {
    n = 0;
    std::size_t i = 0;
    while (i < name.size()) {
      if (n + 1 > 254) return Fault(fmt::format("name {:?} is over 255 bytes", name));
      const std::size_t len_at = n++;
      std::size_t label = 0;
      while (i < name.size() && name[i] != '.') {
        std::uint8_t b;
        if (name[i] == '\\') {
          if (i + 3 < name.size() + 0 && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
              std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
              std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
            const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
            if (v > 255) return Fault(fmt::format("bad escape in name {:?}", name));
            b = static_cast<std::uint8_t>(v);
            i += 4;
          } else if (i + 1 < name.size()) {
            b = static_cast<std::uint8_t>(name[i + 1]);
            i += 2;
          } else {
            return Fault(fmt::format("bad escape in name {:?}", name));
          }
        } else {
          b = static_cast<std::uint8_t>(name[i++]);
        }
        if (++label > 63) return Fault(fmt::format("label over 63 bytes in name {:?}", name));
        if (n + 1 > 254) return Fault(fmt::format("name {:?} is over 255 bytes", name));
        wire[n++] = b;
      }
      if (label == 0) return Fault(fmt::format("empty label in name {:?}", name));
      wire[len_at] = static_cast<std::uint8_t>(label);
      if (i < name.size()) ++i;  // the dot
    }
    wire[n++] = 0;
    return base::Ok();
  }

  std::uint8_t* Grow(std::size_t n) {
    if (len_ + n > cap_) Extend(n);
    std::uint8_t* p = buf_ + len_;
    len_ += n;
    return p;
  }
  // Moves to the caller's buffer, or grows it, by doubling.
  void Extend(std::size_t n) {
    const bool local = buf_ == local_;
    out_.resize(std::max(len_ + n, 2 * cap_));
    if (local) std::memcpy(out_.data(), local_, len_);
    buf_ = out_.data();
    cap_ = out_.size();
  }

  std::vector<std::uint8_t>& out_;
  // Where the message is being written: local_ until it outgrows it.
  std::uint8_t local_[512];
  std::uint8_t* buf_ = local_;
  std::size_t cap_ = sizeof(local_);
  std::size_t len_ = 0;
  // Names written so far without escapes, as given less a final dot: where
  // each starts, and how much of it (in bytes of the name) was written out
  // rather than pointed to, so that only its labels there are targets.
  // Plain fields without initialisers: a Packer is made per message, and
  // only the first written_count_ entries are ever read.
  struct Written {
    const char* data;
    std::size_t size;
    std::size_t at;
    std::size_t literal;
  };
  Written written_[64];
  std::size_t written_count_ = 0;
};

base::Status PackRecord(Packer& w, const Message& m, const Record& r) {
  KM_TRY(w.Name(r.name, true));
  const Rdata& d = r.rdata;
  // Type, class and TTL (or OPT's fields in their place) and the data's
  // length, patched once the data is written, in one piece.
  std::uint8_t* fixed = w.Raw(10);
  Put16(fixed, r.type);
  if (r.type == kTypeOPT) {
    Put16(fixed + 2, d.opt.udp_size);
    fixed[4] = static_cast<std::uint8_t>(m.rcode >> 4);
    fixed[5] = d.opt.version;
    Put16(fixed + 6, static_cast<std::uint16_t>((d.opt.dnssec_ok ? 0x8000 : 0) | (d.opt.other_flags & 0x7fff)));
  } else {
    Put16(fixed + 2, r.klass);
    Put32(fixed + 4, r.ttl);
  }
  const std::size_t len_at = w.size() - 2;
  switch (r.type) {
    case kTypeA:
      std::memcpy(w.Raw(4), d.ip.data(), 4);
      break;
    case kTypeAAAA:
      std::memcpy(w.Raw(16), d.ip.data(), 16);
      break;
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      KM_TRY(w.Name(d.target, true));
      break;
    case kTypeMX:
      w.U16(d.preference);
      KM_TRY(w.Name(d.target, true));
      break;
    case kTypeSOA:
      KM_TRY(w.Name(d.target, true));
      KM_TRY(w.Name(d.mailbox, true));
      {
        std::uint8_t* counters = w.Raw(20);
        Put32(counters, d.serial);
        Put32(counters + 4, d.refresh);
        Put32(counters + 8, d.retry);
        Put32(counters + 12, d.expire);
        Put32(counters + 16, d.minimum);
      }
      break;
    case kTypeTXT:
      for (const std::string& s : d.strings) {
        if (s.size() > 255) return Fault(fmt::format("TXT string of {} bytes is over 255", s.size()));
        w.U8(static_cast<std::uint8_t>(s.size()));
        w.Bytes(s);
      }
      break;
    case kTypeSRV:
      // RFC 2782 forbids compressing the target; it is read either way.
      w.U16(d.priority);
      w.U16(d.weight);
      w.U16(d.port);
      KM_TRY(w.Name(d.target, false));
      break;
    case kTypeSVCB:
    case kTypeHTTPS:
      w.U16(d.priority);
      KM_TRY(w.Name(d.target, false));
      w.Bytes(d.raw);
      break;
    case kTypeOPT:
      for (const Option& o : d.opt.options) {
        if (o.data.size() > 0xffff) return Fault("EDNS option over 65535 bytes");
        w.U16(o.code);
        w.U16(static_cast<std::uint16_t>(o.data.size()));
        w.Bytes(o.data);
      }
      break;
    default:
      w.Bytes(d.raw);
      break;
  }
  const std::size_t len = w.size() - len_at - 2;
  if (len > 0xffff) return Fault(fmt::format("rdata of type {} is over 65535 bytes", r.type));
  w.Patch16(len_at, static_cast<std::uint16_t>(len));
  return base::Ok();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::words::EqualFold(a.data(), b.data(), a.size());
}

std::string_view TrimDot(std::string_view s) {
  if (!s.empty() && s.back() == '.' && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RcodeName(std::uint16_t rcode) {
  static constexpr std::string_view kNames[] = {
      "NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP",   "REFUSED", "YXDOMAIN",  "YXRRSET",
      "NXRRSET", "NOTAUTH",  "NOTZONE",  "DSOTYPENI", "RCODE12", "RCODE13", "RCODE14",   "RCODE15",
      "BADVERS", "BADKEY",   "BADTIME",  "BADMODE",  "BADNAME",  "BADALG",  "BADTRUNC",  "BADCOOKIE"};
  if (rcode < std::size(kNames)) return std::string(kNames[rcode]);
  return "RCODE" + std::to_string(rcode);
}

void Rdata::Reset() {
  ip = {};
  target.clear();
  mailbox.clear();
  preference = priority = weight = port = 0;
  serial = refresh = retry = expire = minimum = 0;
  strings.Clear();
  raw.clear();
  opt.Reset();
}

void Record::Reset() {
  name.clear();
  type = 0;
  klass = kClassIN;
  ttl = 0;
  rdata.Reset();
}

void Message::Reset() {
  id = 0;
  qr = aa = tc = rd = ra = ad = cd = false;
  opcode = kOpQuery;
  rcode = kNoError;
  question.Clear();
  answer.Clear();
  authority.Clear();
  additional.Clear();
}

Record* Message::FindOpt() {
  for (Record& r : additional) {
    if (r.type == kTypeOPT) return &r;
  }
  return nullptr;
}

const Record* Message::FindOpt() const { return const_cast<Message*>(this)->FindOpt(); }

base::Status Parse(std::span<const std::uint8_t> wire, Message& m) {
  m.Reset();
  if (wire.size() < 12) return Fault(fmt::format("message of {} bytes is shorter than its header", wire.size()));
  const std::uint8_t* h = wire.data();
  m.id = Get16(h);
  const std::uint16_t flags = Get16(h + 2);
  m.qr = (flags & 0x8000) != 0;
  m.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
  m.aa = (flags & 0x0400) != 0;
  m.tc = (flags & 0x0200) != 0;
  m.rd = (flags & 0x0100) != 0;
  m.ra = (flags & 0x0080) != 0;
  m.ad = (flags & 0x0020) != 0;
  m.cd = (flags & 0x0010) != 0;
  m.rcode = flags & 0xF;
  const std::size_t counts[4] = {Get16(h + 4), Get16(h + 6), Get16(h + 8), Get16(h + 10)};
  std::size_t pos = 12;
  for (std::size_t i = 0; i < counts[0]; ++i) {
    Question& q = m.question.Add();
    auto st = ReadName(wire, pos, q.name);
    if (!st) return base::Fail(st.error().Wrap(fmt::format("question {}", i + 1)));
    if (wire.size() - pos < 4) return Fault(fmt::format("question {} runs past the end (question count {})", i + 1, counts[0]));
    q.type = Get16(wire.data() + pos);
    q.klass = Get16(wire.data() + pos + 2);
    pos += 4;
  }
  bool have_opt = false;
  for (int s = 0; s < 3; ++s) {
    Slots<Record>& section = s == 0 ? m.answer : s == 1 ? m.authority : m.additional;
    for (std::size_t i = 0; i < counts[s + 1]; ++i) {
      if (pos >= wire.size()) {
        return Fault(fmt::format("{} record {} is beyond the data ({} declared)", SectionName(s), i + 1, counts[s + 1]));
      }
      Record& r = section.Add();
      auto st = ReadName(wire, pos, r.name);
      if (!st) return base::Fail(st.error().Wrap(fmt::format("{} record {}", SectionName(s), i + 1)));
      if (wire.size() - pos < 10) return Fault(fmt::format("{} record {} runs past the end", SectionName(s), i + 1));
      const std::uint8_t* p = wire.data() + pos;
      r.type = Get16(p);
      r.klass = Get16(p + 2);
      r.ttl = Get32(p + 4);
      const std::size_t len = Get16(p + 8);
      pos += 10;
      if (wire.size() - pos < len) {
        return Fault(fmt::format("{} record {}: rdata length {} runs past the end", SectionName(s), i + 1, len));
      }
      if (r.type == kTypeOPT) {
        if (s != 2) return Fault(fmt::format("OPT record in the {} section", SectionName(s)));
        if (have_opt) return Fault("second OPT record");
        have_opt = true;
      }
      KM_TRY(ReadRdata(wire, pos, len, r));
      pos += len;
    }
  }
  if (const Record* opt = m.FindOpt()) m.rcode = static_cast<std::uint16_t>(m.rcode | (opt->rdata.opt.ext_rcode << 4));
  return base::Ok();
}

namespace {

base::Status PackInto(const Message& m, std::vector<std::uint8_t>& out) {
  const bool has_opt = m.FindOpt() != nullptr;
  if (m.rcode > 0xF && !has_opt) return Fault(fmt::format("RCODE {} needs an OPT record", m.rcode));
  if (m.rcode > 0xFFF) return Fault(fmt::format("RCODE {} is over 12 bits", m.rcode));
  if (m.question.size() > 0xffff || m.answer.size() > 0xffff || m.authority.size() > 0xffff ||
      m.additional.size() > 0xffff) {
    return Fault("section of more than 65535 records");
  }
  Packer w(out);
  const std::uint16_t flags = static_cast<std::uint16_t>(
      (m.qr ? 0x8000 : 0) | ((m.opcode & 0xF) << 11) | (m.aa ? 0x0400 : 0) | (m.tc ? 0x0200 : 0) |
      (m.rd ? 0x0100 : 0) | (m.ra ? 0x0080 : 0) | (m.ad ? 0x0020 : 0) | (m.cd ? 0x0010 : 0) | (m.rcode & 0xF));
  std::uint8_t* h = w.Raw(12);
  Put16(h, m.id);
  Put16(h + 2, flags);
  Put16(h + 4, static_cast<std::uint16_t>(m.question.size()));
  Put16(h + 6, static_cast<std::uint16_t>(m.answer.size()));
  Put16(h + 8, static_cast<std::uint16_t>(m.authority.size()));
  Put16(h + 10, static_cast<std::uint16_t>(m.additional.size()));
  for (const Question& q : m.question) {
    KM_TRY(w.Name(q.name, true));
    std::uint8_t* f = w.Raw(4);
    Put16(f, q.type);
    Put16(f + 2, q.klass);
  }
  for (const Slots<Record>* s : {&m.answer, &m.authority, &m.additional}) {
    for (const Record& r : *s) KM_TRY(PackRecord(w, m, r));
  }
  w.Finish();
  if (out.size() > 0xffff) return Fault(fmt::format("message of {} bytes is over 65535", out.size()));
  return base::Ok();
}

}  // namespace

base::Status Pack(const Message& m, std::vector<std::uint8_t>& out) {
  base::Status st = PackInto(m, out);
  if (!st) out.clear();
  return st;
}

std::size_t PackedLength(const Message& m) {
  std::vector<std::uint8_t> buf;
  if (!Pack(m, buf)) return 0;
  return buf.size();
}

void StartReply(const Message& query, Message& out) {
  out.Reset();
  out.id = query.id;
  out.qr = true;
  out.opcode = query.opcode;
  if (query.opcode == kOpQuery) {
    out.rd = query.rd;
    out.cd = query.cd;
  }
  if (!query.question.empty()) out.question.Add(query.question[0]);
}

void ForEachRecord(Message& m, const std::function<void(Record&)>& fn) {
  for (Slots<Record>* s : {&m.answer, &m.authority, &m.additional}) {
    for (Record& r : *s) {
      if (r.type != kTypeOPT) fn(r);
    }
  }
}

Record MakeA(std::string_view name, std::uint32_t ttl, std::array<std::uint8_t, 4> ip) {
  Record r;
  r.name.assign(name);
  r.type = kTypeA;
  r.ttl = ttl;
  std::memcpy(r.rdata.ip.data(), ip.data(), 4);
  return r;
}

Record MakeAAAA(std::string_view name, std::uint32_t ttl, const std::array<std::uint8_t, 16>& ip) {
  Record r;
  r.name.assign(name);
  r.type = kTypeAAAA;
  r.ttl = ttl;
  r.rdata.ip = ip;
  return r;
}

Record MakeName(std::string_view name, std::uint16_t type, std::uint32_t ttl, std::string_view target) {
  Record r;
  r.name.assign(name);
  r.type = type;
  r.ttl = ttl;
  r.rdata.target.assign(target);
  return r;
}

Record MakeTXT(std::string_view name, std::uint32_t ttl, std::initializer_list<std::string_view> strings) {
  Record r;
  r.name.assign(name);
  r.type = kTypeTXT;
  r.ttl = ttl;
  for (std::string_view s : strings) r.rdata.strings.Add().assign(s);
  return r;
}

bool EqualNames(std::string_view a, std::string_view b) { return EqualFold(TrimDot(a), TrimDot(b)); }

bool IsSubdomain(std::string_view name, std::string_view zone) {
  name = TrimDot(name);
  zone = TrimDot(zone);
  if (zone.empty()) return true;
  if (name.size() == zone.size()) return EqualFold(name, zone);
  if (name.size() < zone.size() + 1) return false;
  if (name[name.size() - zone.size() - 1] != '.') return false;
  return EqualFold(name.substr(name.size() - zone.size()), zone);
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || TrimDot(out).size() == out.size()) out.push_back('.');
  return out;
}

void LowerInPlace(std::string& name) { base::words::LowerBytes(name.data(), name.size()); }

std::string Lower(std::string_view name) {
  std::string out(name);
  LowerInPlace(out);
  return out;
}

}  // namespace kestramar::dns
