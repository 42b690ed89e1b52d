#pragma once
// IP address sets: IPSetBuilder collects addresses, ranges, prefixes and
// other sets (adding, removing, intersecting) and builds an immutable IPSet,
// kept as sorted disjoint ranges. IPv4 and IPv6 addresses never mix in a
// range (an IPv4-mapped address is IPv6, as in Addr).

#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/bits.h"
#include "platform/netip/netip.h"

namespace kestramar::netip {

// The addresses from `from` to `to`, both included, of one family.
struct IPRange {
  Addr from;
  Addr to;
  bool IsValid() const;
  friend bool operator==(const IPRange&, const IPRange&) = default;
};

namespace ipset_detail {
struct Span {
  bool v6;
  bits::U128 lo, hi;
  friend bool operator==(const Span&, const Span&) = default;
};
}  // namespace ipset_detail

class IPSet {
 public:
  IPSet() = default;

  bool Contains(const Addr& a) const;
  // Whether every address of `p` is in the set.
  bool ContainsPrefix(const Prefix& p) const;
  // Whether the two sets share an address.
  bool Overlaps(const IPSet& o) const;
  bool Empty() const { return spans_.empty(); }

  // The set as ascending disjoint ranges, adjacent ones merged.
  std::vector<IPRange> Ranges() const;
  // The fewest prefixes that cover exactly the set, ascending.
  std::vector<Prefix> Prefixes() const;
  // The same of the set's addresses within `p` (none for an invalid `p`),
  // appended to `out`: a cut of a large set by a prefix without a copy.
  void AppendPrefixesWithin(const Prefix& p, std::vector<Prefix>& out) const;

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  friend class IPSetBuilder;
  std::vector<ipset_detail::Span> spans_;  // sorted, disjoint, not adjacent
};

class IPSetBuilder {
 public:
  void Add(const Addr& a);
  void AddPrefix(const Prefix& p);
  // Each of `ps` as AddPrefix does, the room for them made at once.
  void AddPrefixes(std::span<const Prefix> ps);
  void AddRange(const IPRange& r);
  void AddSet(const IPSet& s);
  void Remove(const Addr& a);
  void RemovePrefix(const Prefix& p);
  void RemoveRange(const IPRange& r);
  void RemoveSet(const IPSet& s);
  // Keeps only the addresses that are also in `s`.
  void Intersect(const IPSet& s);

  // The set. An invalid address, prefix or range given to any call above
  // fails it with "invalid IP set input: ..." naming the first such input;
  // the builder may be cleared and used again.
  base::Result<IPSet> Build() &;
  // The same, taking the builder's spans instead of copying them: the
  // builder is left cleared.
  base::Result<IPSet> Build() &&;
  void Clear();

 private:
  using Span = ipset_detail::Span;
  bool Check(bool ok, const std::string& what);
  void Push(const Span& s);
  void Normalize();
  void Subtract(const std::vector<Span>& out);

  std::vector<Span> spans_;
  bool sorted_ = true;     // sorted, disjoint, not adjacent: a set as it is
  bool ascending_ = true;  // sorted by start (maybe overlapping)
  std::string error_;
};

}  // namespace kestramar::netip
