#pragma once
// PrefixTable<T>: a longest-prefix-match table from IP prefixes to values.
//
// IPv4 and IPv6 prefixes are kept in separate tries, so an IPv4 address
// never matches an IPv6 prefix (an IPv4-mapped address is IPv6, as in Addr).
// Prefixes are stored masked: inserting 10.1.2.3/8 stores 10.0.0.0/8.
//
// Each family is a path-compressed binary trie (a node has a key, a length
// and two children; a node without a value only joins two subtries) with
// its nodes in one vector by index, IPv4 keys in 32 bits: a table is a
// plain value, so copy it, change the copy and publish it while readers
// keep the old one.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/netip/bits.h"
#include "platform/netip/netip.h"

namespace kestramar::netip {

namespace prefix_table_detail {

// One family's path-compressed binary trie over keys of W bits (bit 0 is
// the most significant). Nodes hold an index into the table's values, or
// kNone for a node that only joins two subtries.
template <class K, int W>
class Trie {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The node of exactly (key, bits), made when missing; the value index
  // slot of it for the caller to fill.
  std::uint32_t& Slot(K key, int bits) {
    indexed_ = false;
    std::uint32_t parent = kNone;
    int side = 0;
    std::uint32_t at = root_;
    for (;;) {
      if (at == kNone) {
        const std::uint32_t leaf = NewNode(key, bits);
        Link(parent, side, leaf);
        return nodes_[leaf].value;
      }
      const Node n = nodes_[at];
      const int common = std::min({CommonBits(key, n.key), bits, static_cast<int>(n.bits)});
      if (common == n.bits && common == bits) return nodes_[at].value;
      if (common == n.bits) {
        parent = at;
        side = Bit(key, n.bits);
        at = n.child[side];
        continue;
      }
      if (common == bits) {
        const std::uint32_t added = NewNode(key, bits);
        nodes_[added].child[Bit(n.key, bits)] = at;
        Link(parent, side, added);
        return nodes_[added].value;
      }
      const std::uint32_t leaf = NewNode(key, bits);
      const std::uint32_t join = NewNode(key & Mask(common), common);
      nodes_[join].child[Bit(key, common)] = leaf;
      nodes_[join].child[Bit(n.key, common)] = at;
      Link(parent, side, join);
      return nodes_[leaf].value;
    }
  }

  // Room for `prefixes` more without the node list growing again (a
  // prefix adds at most its own node and one joining node).
  void Reserve(std::size_t prefixes) { nodes_.reserve(nodes_.size() + 2 * prefixes); }

  // Unlinks the value of exactly (key, bits); its index, or kNone.
  std::uint32_t Remove(K key, int bits) {
    indexed_ = false;
    std::uint32_t grand = kNone, parent = kNone, at = root_;
    int grand_side = 0, side = 0;
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (n.bits > bits || (key & Mask(n.bits)) != n.key) return kNone;
      if (n.bits == bits) break;
      grand = parent;
      grand_side = side;
      parent = at;
      side = Bit(key, n.bits);
      at = n.child[side];
    }
    if (at == kNone || nodes_[at].value == kNone) return kNone;
    const std::uint32_t value = nodes_[at].value;
    nodes_[at].value = kNone;
    const Node n = nodes_[at];
    if (n.child[0] != kNone && n.child[1] != kNone) return value;
    const std::uint32_t only = n.child[0] != kNone ? n.child[0] : n.child[1];
    Link(parent, side, only);
    Free(at);
    // A joining node left with one child goes too.
    if (only == kNone && parent != kNone && nodes_[parent].value == kNone) {
      Link(grand, grand_side, nodes_[parent].child[1 - side]);
      Free(parent);
    }
    return value;
  }

  // The node of the longest prefix holding a value that contains `key`.
  std::uint32_t Longest(K key) const {
    std::uint32_t at = root_, best = kNone;
    if (indexed_) {
      const Entry& e = index_[static_cast<std::size_t>(key >> (W - index_bits_))];
      at = e.next;
      best = e.best;
    }
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (((key ^ n.key) & Mask(n.bits)) != 0) break;
      if (n.value != kNone) best = at;
      if (n.bits == W) break;
      at = n.child[Bit(key, n.bits)];
    }
    return best;
  }

  // The node of exactly (key, bits) holding a value.
  std::uint32_t Exact(K key, int bits) const {
    std::uint32_t at = root_;
    while (at != kNone) {
      const Node& n = nodes_[at];
      if (n.bits > bits || (key & Mask(n.bits)) != n.key) return kNone;
      if (n.bits == bits) return n.value == kNone ? kNone : at;
      at = n.child[Bit(key, n.bits)];
    }
    return kNone;
  }

  // Indexes the first bits of the keys (about log2 of the node count, 4
  // to 16, so the index takes at most 8 bytes a node) when the trie has at
  // least `min_nodes` nodes: a lookup then starts at the first node of
  // that length or longer on its path, with the best match above it known.
  // Any change drops the index.
  void Optimize(std::size_t min_nodes) {
    if (nodes_.size() < min_nodes) {
      indexed_ = false;
      index_.clear();
      return;
    }
    index_bits_ = std::clamp(static_cast<int>(std::bit_width(nodes_.size())) - 1, 4, 16);
    index_.assign(std::size_t{1} << index_bits_, Entry{});
    for (std::size_t slot = 0; slot < index_.size(); ++slot) {
      const K key = static_cast<K>(static_cast<K>(slot) << (W - index_bits_));
      Entry e;
      std::uint32_t at = root_;
      // Nodes shorter than the index decide their child by the slot's bits.
      while (at != kNone && nodes_[at].bits < index_bits_) {
        const Node& n = nodes_[at];
        if (((key ^ n.key) & Mask(n.bits)) != 0) {
          at = kNone;
          break;
        }
        if (n.value != kNone) e.best = at;
        at = n.child[Bit(key, n.bits)];
      }
      e.next = at;
      index_[slot] = e;
    }
    indexed_ = true;
  }

  K KeyOf(std::uint32_t node) const { return nodes_[node].key; }
  int BitsOf(std::uint32_t node) const { return nodes_[node].bits; }
  std::uint32_t ValueOf(std::uint32_t node) const { return nodes_[node].value; }

  // fn(node) for every node with a value, in pre-order: by address, a
  // shorter prefix before a longer one at the same address.
  template <class Fn>
  void Walk(Fn& fn) const {
    Walk(root_, fn);
  }

  static K Mask(int n) { return n == 0 ? K{0} : static_cast<K>(~K{0} << (W - n)); }

 private:
  struct Node {
    K key;
    std::uint32_t child[2];
    std::uint32_t value;
    std::uint8_t bits;
  };

  static int Bit(K key, int i) { return static_cast<int>((key >> (W - 1 - i)) & 1); }
  static int CommonBits(K a, K b) {
    const K x = a ^ b;
    if (x == 0) return W;
    if constexpr (W == 32) {
      return __builtin_clz(static_cast<std::uint32_t>(x));
    } else {
      const auto hi = static_cast<std::uint64_t>(x >> 64);
      return hi != 0 ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<std::uint64_t>(x));
    }
  }

  void Link(std::uint32_t parent, int side, std::uint32_t child) {
    (parent == kNone ? root_ : nodes_[parent].child[side]) = child;
  }
  std::uint32_t NewNode(K key, int bits) {
    const Node n{key, {kNone, kNone}, kNone, static_cast<std::uint8_t>(bits)};
    if (free_ != kNone) {
      const std::uint32_t at = free_;
      free_ = nodes_[at].child[0];
      nodes_[at] = n;
      return at;
    }
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void Free(std::uint32_t at) {
    nodes_[at].value = kNone;
    nodes_[at].child[0] = free_;
    free_ = at;
  }
  template <class Fn>
  void Walk(std::uint32_t at, Fn& fn) const {
    if (at == kNone) return;
    const Node& n = nodes_[at];
    if (n.value != kNone) fn(at);
    Walk(n.child[0], fn);
    Walk(n.child[1], fn);
  }

  struct Entry {
    std::uint32_t next = kNone;  // where the walk goes on
    std::uint32_t best = kNone;  // the longest match above it
  };

  std::vector<Node> nodes_;
  std::uint32_t root_ = kNone;
  std::uint32_t free_ = kNone;
  std::vector<Entry> index_;
  int index_bits_ = 0;
  bool indexed_ = false;
};

}  // namespace prefix_table_detail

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
    std::uint32_t& slot = p.Is4() ? v4_.Slot(Key4(p.addr()) & Trie4::Mask(p.bits()), p.bits())
                                  : v6_.Slot(Key6(p.addr()) & Trie6::Mask(p.bits()), p.bits());
    if (slot != kNone) {
      values_[slot] = std::move(value);
      return true;
    }
    if (free_values_.empty()) {
      values_.push_back(std::move(value));
      slot = static_cast<std::uint32_t>(values_.size() - 1);
    } else {
      slot = free_values_.back();
      free_values_.pop_back();
      values_[slot] = std::move(value);
    }
    ++size_;
    return true;
  }

  // Room for this many more IPv4 and IPv6 prefixes, so that a table
  // filled in one go grows its storage once.
  void Reserve(std::size_t v4, std::size_t v6) {
    v4_.Reserve(v4);
    v6_.Reserve(v6);
    values_.reserve(values_.size() + v4 + v6);
  }

  // Removes the value stored under exactly `p` masked; false when none was.
  bool Remove(const Prefix& p) {
    if (!p.IsValid()) return false;
    const std::uint32_t v = p.Is4() ? v4_.Remove(Key4(p.addr()) & Trie4::Mask(p.bits()), p.bits())
                                    : v6_.Remove(Key6(p.addr()) & Trie6::Mask(p.bits()), p.bits());
    if (v == kNone) return false;
    values_[v].reset();
    free_values_.push_back(v);
    --size_;
    return true;
  }

  // The value of the longest prefix that contains `a`.
  std::optional<Match> Lookup(const Addr& a) const {
    if (a.Is4()) {
      const std::uint32_t n = v4_.Longest(Key4(a));
      if (n == kNone) return std::nullopt;
      return Match{Prefix4(n), &*values_[v4_.ValueOf(n)]};
    }
    if (!a.Is6()) return std::nullopt;
    const std::uint32_t n = v6_.Longest(Key6(a));
    if (n == kNone) return std::nullopt;
    return Match{Prefix6(n), &*values_[v6_.ValueOf(n)]};
  }

  // Only the value of the longest prefix that contains `a` (valid until the
  // table is next changed), null when none does: the lookup of a packet's
  // path, which needs no prefix made.
  const T* Find(const Addr& a) const {
    std::uint32_t n;
    if (a.Is4()) {
      n = v4_.Longest(Key4(a));
      if (n == kNone) return nullptr;
      return &*values_[v4_.ValueOf(n)];
    }
    if (!a.Is6()) return nullptr;
    n = v6_.Longest(Key6(a));
    if (n == kNone) return nullptr;
    return &*values_[v6_.ValueOf(n)];
  }

  // The value stored under exactly `p` masked.
  const T* Get(const Prefix& p) const {
    if (!p.IsValid()) return nullptr;
    const std::uint32_t n = p.Is4() ? v4_.Exact(Key4(p.addr()) & Trie4::Mask(p.bits()), p.bits())
                                    : v6_.Exact(Key6(p.addr()) & Trie6::Mask(p.bits()), p.bits());
    if (n == kNone) return nullptr;
    return &*values_[p.Is4() ? v4_.ValueOf(n) : v6_.ValueOf(n)];
  }

  // Calls fn(prefix, value) for every entry in prefix order: IPv4 before
  // IPv6, then by address, a shorter prefix before a longer one at the same
  // address.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    auto four = [&](std::uint32_t n) { fn(Prefix4(n), *values_[v4_.ValueOf(n)]); };
    v4_.Walk(four);
    auto six = [&](std::uint32_t n) { fn(Prefix6(n), *values_[v6_.ValueOf(n)]); };
    v6_.Walk(six);
  }

  // Prepares a table that is built and then only read (published) for
  // fast lookups: a family whose trie has at least `min_nodes` nodes gets
  // an index of its keys' first bits (at most 8 bytes a node). Any change
  // drops it.
  void Optimize(std::size_t min_nodes = 64) {
    v4_.Optimize(min_nodes);
    v6_.Optimize(min_nodes);
  }

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { *this = PrefixTable(); }

 private:
  using U128 = bits::U128;
  using Trie4 = prefix_table_detail::Trie<std::uint32_t, 32>;
  using Trie6 = prefix_table_detail::Trie<U128, 128>;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  static std::uint32_t Key4(const Addr& a) { return static_cast<std::uint32_t>(bits::Value(a)); }
  static U128 Key6(const Addr& a) { return bits::Value(a); }
  Prefix Prefix4(std::uint32_t n) const { return *Prefix::Make(bits::FromValue(v4_.KeyOf(n), false), v4_.BitsOf(n)); }
  Prefix Prefix6(std::uint32_t n) const { return *Prefix::Make(bits::FromValue(v6_.KeyOf(n), true), v6_.BitsOf(n)); }

  Trie4 v4_;
  Trie6 v6_;
  std::vector<std::optional<T>> values_;
  std::vector<std::uint32_t> free_values_;
  std::size_t size_ = 0;
};

}  // namespace kestramar::netip
