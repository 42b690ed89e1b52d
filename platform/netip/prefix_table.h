#pragma once
// PrefixTable<T>: a longest-prefix-match table from IP prefixes to values.
//
// IPv4 and IPv6 prefixes are kept in separate tries, so an IPv4 address
// never matches an IPv6 prefix (an IPv4-mapped address is IPv6, as in Addr).
// Prefixes are stored masked: inserting 10.1.2.3/8 stores 10.0.0.0/8.
//
// The trie is path-compressed (each node has a key, a length and two
// children; a node without a value only joins two subtries), its nodes held
// in one vector by index, so a table is a plain value: copy it, change the
// copy and publish it while readers keep the old one.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/netip/bits.h"
#include "platform/netip/netip.h"

namespace kestramar::netip {

template <class T>
class PrefixTable {
 public:
  struct Match {
    Prefix prefix;   // the matched prefix, masked
    const T* value;  // valid until the table is next changed
  };

  // Stores `value` under `p` masked, replacing any value there. An invalid
  // prefix is ignored (false).
  bool Insert(const Prefix& p, T value) {
    if (!p.IsValid()) return false;
    const bool v6 = p.Is6();
    const U128 key = Key(p.addr()) & Mask(p.bits());
    const auto bits = static_cast<std::uint8_t>(p.bits());
    std::uint32_t parent = kNone;
    int side = 0;
    std::uint32_t at = Root(v6);
    for (;;) {
      if (at == kNone) {
        Link(v6, parent, side, NewNode(key, bits, std::move(value)));
        return true;
      }
      const Node& n = nodes_[at];
      const int common = std::min({CommonBits(key, n.key), static_cast<int>(bits), static_cast<int>(n.bits)});
      if (common == n.bits && common == bits) {
        if (!nodes_[at].has) ++size_;
        nodes_[at].value = std::move(value);
        nodes_[at].has = true;
        return true;
      }
      if (common == n.bits) {
        parent = at;
        side = Bit(key, n.bits);
        at = n.child[side];
        continue;
      }
      const U128 n_key = n.key;
      if (common == bits) {
        const std::uint32_t added = NewNode(key, bits, std::move(value));
        nodes_[added].child[Bit(n_key, bits)] = at;
        Link(v6, parent, side, added);
        return true;
      }
      const std::uint32_t leaf = NewNode(key, bits, std::move(value));
      const std::uint32_t join = NewNode(key & Mask(common), static_cast<std::uint8_t>(common), std::nullopt);
      nodes_[join].child[Bit(key, common)] = leaf;
      nodes_[join].child[Bit(n_key, common)] = at;
      Link(v6, parent, side, join);
      return true;
    }
  }

  // Removes the value stored under exactly `p` masked; false when none was.
  bool Remove(const Prefix& p) {
    if (!p.IsValid()) return false;
    const bool v6 = p.Is6();
    const U128 key = Key(p.addr()) & Mask(p.bits());
    std::uint32_t grand = kNone, parent = kNone, at = Root(v6);
    int grand_side = 0, side = 0;
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (n.bits > p.bits() || (key & Mask(n.bits)) != n.key) return false;
      if (n.bits == p.bits()) break;
      grand = parent;
      grand_side = side;
      parent = at;
      side = Bit(key, n.bits);
      at = n.child[side];
    }
    if (at == kNone || !nodes_[at].has) return false;
    --size_;
    nodes_[at].has = false;
    nodes_[at].value.reset();
    const int children = (nodes_[at].child[0] != kNone) + (nodes_[at].child[1] != kNone);
    if (children == 2) return true;
    const std::uint32_t only = nodes_[at].child[0] != kNone ? nodes_[at].child[0] : nodes_[at].child[1];
    Link(v6, parent, side, only);
    Free(at);
    // A joining node left with one child goes too.
    if (only == kNone && parent != kNone && !nodes_[parent].has) {
      const std::uint32_t other = nodes_[parent].child[1 - side];
      Link(v6, grand, grand_side, other);
      Free(parent);
    }
    return true;
  }

  // The value of the longest prefix that contains `a`.
  std::optional<Match> Lookup(const Addr& a) const {
    if (!a.IsValid()) return std::nullopt;
    const bool v6 = a.Is6();
    const U128 key = Key(a);
    std::uint32_t at = Root(v6), best = kNone;
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (((key ^ n.key) & Mask(n.bits)) != 0) break;
      if (n.has) best = at;
      if (n.bits == 128) break;
      at = n.child[Bit(key, n.bits)];
    }
    if (best == kNone) return std::nullopt;
    return Match{ToPrefix(nodes_[best], v6), &*nodes_[best].value};
  }

  // The value stored under exactly `p` masked.
  const T* Get(const Prefix& p) const {
    if (!p.IsValid()) return nullptr;
    const U128 key = Key(p.addr()) & Mask(p.bits());
    std::uint32_t at = Root(p.Is6());
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (n.bits > p.bits() || (key & Mask(n.bits)) != n.key) return nullptr;
      if (n.bits == p.bits()) return n.has ? &*n.value : nullptr;
      at = n.child[Bit(key, n.bits)];
    }
    return nullptr;
  }

  // Calls fn(prefix, value) for every entry in prefix order: IPv4 before
  // IPv6, then by address, a shorter prefix before a longer one at the same
  // address.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    Walk(root4_, false, fn);
    Walk(root6_, true, fn);
  }

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { *this = PrefixTable(); }

 private:
  using U128 = bits::U128;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Node {
    U128 key;  // left-aligned: an IPv4 address in the top 32 bits
    std::uint8_t bits;
    bool has;
    std::uint32_t child[2];
    std::optional<T> value;
  };

  static U128 Key(const Addr& a) { return a.Is4() ? bits::Value(a) << 96 : bits::Value(a); }
  static U128 Mask(int n) { return n == 0 ? U128{0} : ~U128{0} << (128 - n); }
  static int Bit(U128 key, int i) { return static_cast<int>((key >> (127 - i)) & 1); }
  static int CommonBits(U128 a, U128 b) {
    const U128 x = a ^ b;
    if (x == 0) return 128;
    const auto hi = static_cast<std::uint64_t>(x >> 64);
    return hi != 0 ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<std::uint64_t>(x));
  }
  static Prefix ToPrefix(const Node& n, bool v6) {
    const Addr a = v6 ? bits::FromValue(n.key, true) : bits::FromValue(n.key >> 96, false);
    return *Prefix::Make(a, n.bits);
  }

  std::uint32_t Root(bool v6) const { return v6 ? root6_ : root4_; }
  void Link(bool v6, std::uint32_t parent, int side, std::uint32_t child) {
    if (parent == kNone) {
      (v6 ? root6_ : root4_) = child;
    } else {
      nodes_[parent].child[side] = child;
    }
  }
  std::uint32_t NewNode(U128 key, std::uint8_t bits, std::optional<T> value) {
    const bool has = value.has_value();
    if (has) ++size_;
    Node n{key, bits, has, {kNone, kNone}, std::move(value)};
    if (free_ != kNone) {
      const std::uint32_t at = free_;
      free_ = nodes_[at].child[0];
      nodes_[at] = std::move(n);
      return at;
    }
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void Free(std::uint32_t at) {
    nodes_[at].value.reset();
    nodes_[at].has = false;
    nodes_[at].child[0] = free_;
    free_ = at;
  }
  template <class Fn>
  void Walk(std::uint32_t at, bool v6, Fn& fn) const {
    if (at == kNone) return;
    const Node& n = nodes_[at];
    if (n.has) fn(ToPrefix(n, v6), *n.value);
    Walk(n.child[0], v6, fn);
    Walk(n.child[1], v6, fn);
  }

  std::vector<Node> nodes_;
  std::uint32_t root4_ = kNone;
  std::uint32_t root6_ = kNone;
  std::uint32_t free_ = kNone;
  std::size_t size_ = 0;
};

}  // namespace kestramar::netip
