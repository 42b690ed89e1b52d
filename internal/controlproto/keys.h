#pragma once
// Curve25519 keys that name machines and nodes, with their single text form:
// a fixed prefix followed by 64 lower-case hexadecimal digits.
//
// The all-zero value is the zero key and means "no key" everywhere. Printing
// never special-cases it; only parsing gives the empty text a meaning (it
// yields the zero key).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kestramar::controlproto {

using KeyBytes = std::array<std::uint8_t, 32>;

namespace detail {

// Shared parsing of every key text form: "" gives the zero key; otherwise the
// text must start with `prefix` and hold exactly 32 hex-encoded bytes. On
// failure `out` is left unchanged.
base::Status ParseKey(std::string_view text, std::string_view prefix, KeyBytes& out);
std::string FormatKey(std::string_view prefix, const KeyBytes& bytes);

struct MachineKeyTag {
  static constexpr std::string_view kPrefix = "mkey:";
};
struct NodeKeyTag {
  static constexpr std::string_view kPrefix = "nodekey:";
};
struct DiscoKeyTag {
  static constexpr std::string_view kPrefix = "discokey:";
};

// One public key type per tag; the types do not convert into each other.
template <class Tag>
class PublicKey {
 public:
  static constexpr std::string_view kPrefix = Tag::kPrefix;

  constexpr PublicKey() = default;
  static constexpr PublicKey FromBytes(const KeyBytes& b) {
    PublicKey k;
    k.bytes_ = b;
    return k;
  }
  // Parses a text form; "" gives the zero key.
  static base::Result<PublicKey> Parse(std::string_view text) {
    PublicKey k;
    KM_TRY(k.UnmarshalText(text));
    return k;
  }

  const KeyBytes& bytes() const { return bytes_; }
  bool IsZero() const {
    for (auto b : bytes_)
      if (b != 0) return false;
    return true;
  }
  std::string String() const { return FormatKey(kPrefix, bytes_); }
  std::string MarshalText() const { return String(); }
  base::Status UnmarshalText(std::string_view text) { return ParseKey(text, kPrefix, bytes_); }

  // "[" + the first 8 hex digits + "]", for log lines (node keys only).
  std::string ShortString() const
    requires std::same_as<Tag, NodeKeyTag>
  {
    return FormatKey("", bytes_).substr(0, 8).insert(0, "[") + "]";
  }

  std::size_t Hash() const {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | bytes_[i];
    return h;
  }

  friend constexpr bool operator==(const PublicKey&, const PublicKey&) = default;
  friend constexpr auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  KeyBytes bytes_{};
};

}  // namespace detail

// Public half of a machine's Noise static key ("mkey:").
using MachineKey = detail::PublicKey<detail::MachineKeyTag>;
// Public WireGuard key of a node ("nodekey:").
using NodeKey = detail::PublicKey<detail::NodeKeyTag>;
// Public discovery key of a node ("discokey:").
using DiscoKey = detail::PublicKey<detail::DiscoKeyTag>;

// The private half of a machine key: a clamped Curve25519 scalar. Its text
// form ("privkey:") exists only for storing it; it has no String, and a parse
// failure names nothing of the text.
class MachinePrivate {
 public:
  static constexpr std::string_view kPrefix = "privkey:";

  MachinePrivate() = default;
  static MachinePrivate FromBytes(const KeyBytes& b) {
    MachinePrivate k;
    k.bytes_ = b;
    return k;
  }

  const KeyBytes& bytes() const { return bytes_; }
  bool IsZero() const;
  std::string MarshalText() const;
  // Fails with "invalid machine private key" alone; `*this` is unchanged then.
  base::Status UnmarshalText(std::string_view text);
  // X25519 of the scalar and the base point.
  MachineKey Public() const;

  friend bool operator==(const MachinePrivate&, const MachinePrivate&) = default;

 private:
  KeyBytes bytes_{};
};

// A fresh random, clamped private key. A failing random source aborts.
MachinePrivate NewMachinePrivate();

std::ostream& operator<<(std::ostream& os, const MachineKey& k);
std::ostream& operator<<(std::ostream& os, const NodeKey& k);
std::ostream& operator<<(std::ostream& os, const DiscoKey& k);

}  // namespace kestramar::controlproto

template <class Tag>
struct std::hash<kestramar::controlproto::detail::PublicKey<Tag>> {
  std::size_t operator()(const kestramar::controlproto::detail::PublicKey<Tag>& k) const noexcept {
    return k.Hash();
  }
};
