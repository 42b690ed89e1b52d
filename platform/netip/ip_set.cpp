#include "platform/netip/ip_set.h"

#include <algorithm>

#include "platform/netip/sort_runs.h"

namespace kestramar::netip {

using bits::U128;
using ipset_detail::Span;

namespace {

Span SpanOf(const Prefix& p) {
  const int width = p.addr().BitLen();
  const U128 host = bits::LowOnes(width - p.bits());
  const U128 lo = bits::Value(p.addr()) & ~host;
  return Span{p.Is6(), lo, lo | host};
}

// The index of the first span that does not end before (v6, v).
std::size_t FirstNotBefore(const std::vector<Span>& spans, bool v6, U128 v) {
  auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(v6, v), [](const Span& s, const auto& key) {
    return s.v6 != key.first ? s.v6 < key.first : s.hi < key.second;
  });
  return static_cast<std::size_t>(it - spans.begin());
}

bool SpanLess(const Span& a, const Span& b) {
  if (a.v6 != b.v6) return a.v6 < b.v6;
  return a.lo < b.lo;
}

// Whether `s`, ordered after `last`, overlaps or touches it (so that the
// two are one span of the set).
bool Joins(const Span& last, const Span& s) {
  const bool full = last.hi == bits::LowOnes(last.v6 ? 128 : 32);
  return last.v6 == s.v6 && (full || s.lo <= last.hi + 1);
}

}  // namespace

bool IPRange::IsValid() const {
  return from.IsValid() && to.IsValid() && from.Is6() == to.Is6() && !(to < from);
}

bool IPSet::Contains(const Addr& a) const {
  if (!a.IsValid()) return false;
  const U128 v = bits::Value(a);
  const std::size_t i = FirstNotBefore(spans_, a.Is6(), v);
  return i < spans_.size() && spans_[i].v6 == a.Is6() && spans_[i].lo <= v;
}

bool IPSet::ContainsPrefix(const Prefix& p) const {
  if (!p.IsValid()) return false;
  const Span s = SpanOf(p);
  const std::size_t i = FirstNotBefore(spans_, s.v6, s.lo);
  return i < spans_.size() && spans_[i].v6 == s.v6 && spans_[i].lo <= s.lo && s.hi <= spans_[i].hi;
}

bool IPSet::Overlaps(const IPSet& o) const {
  std::size_t i = 0, j = 0;
  while (i < spans_.size() && j < o.spans_.size()) {
    const Span& a = spans_[i];
    const Span& b = o.spans_[j];
    if (a.v6 != b.v6) {
      (a.v6 < b.v6 ? i : j)++;
      continue;
    }
    if (a.hi < b.lo) {
      ++i;
    } else if (b.hi < a.lo) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

std::vector<IPRange> IPSet::Ranges() const {
  std::vector<IPRange> out;
  out.reserve(spans_.size());
  for (const Span& s : spans_) out.push_back({bits::FromValue(s.lo, s.v6), bits::FromValue(s.hi, s.v6)});
  return out;
}

namespace {

// The fewest prefixes covering exactly the span, ascending, appended.
void AppendSpanPrefixes(Span s, std::vector<Prefix>& out) {
  const int width = s.v6 ? 128 : 32;
  U128 lo = s.lo;
  for (;;) {
    // The largest aligned block at lo that ends within the span.
    int k = 0;
    while (k < width && (lo & bits::LowOnes(k + 1)) == 0 && (lo | bits::LowOnes(k + 1)) <= s.hi) ++k;
    out.push_back(*Prefix::Make(bits::FromValue(lo, s.v6), width - k));
    const U128 end = lo | bits::LowOnes(k);
    if (end >= s.hi) break;
    lo = end + 1;
  }
}

}  // namespace

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  for (const Span& s : spans_) AppendSpanPrefixes(s, out);
  return out;
}

void IPSet::AppendPrefixesWithin(const Prefix& p, std::vector<Prefix>& out) const {
  if (!p.IsValid()) return;
  const Span within = SpanOf(p);
  for (std::size_t i = FirstNotBefore(spans_, within.v6, within.lo);
       i < spans_.size() && spans_[i].v6 == within.v6 && spans_[i].lo <= within.hi; ++i) {
    AppendSpanPrefixes({within.v6, std::max(spans_[i].lo, within.lo), std::min(spans_[i].hi, within.hi)}, out);
  }
}

bool IPSetBuilder::Check(bool ok, const std::string& what) {
  if (!ok && error_.empty()) error_ = what;
  return ok;
}

// Input that comes in order (a list of addresses or prefixes ascending,
// as most are) keeps the spans sorted as they come, so that Normalize has
// nothing to sort, or nothing to do at all.
void IPSetBuilder::Push(const Span& s) {
  if (!spans_.empty()) {
    const Span& last = spans_.back();
    if (SpanLess(s, last)) {
      ascending_ = false;
      sorted_ = false;
    } else if (sorted_ && Joins(last, s)) {
      sorted_ = false;
    }
  }
  spans_.push_back(s);
}

void IPSetBuilder::Add(const Addr& a) {
  if (!Check(a.IsValid(), "invalid IP address")) return;
  const U128 v = bits::Value(a);
  Push({a.Is6(), v, v});
}

void IPSetBuilder::AddPrefix(const Prefix& p) {
  if (!Check(p.IsValid(), "invalid prefix")) return;
  Push(SpanOf(p));
}

void IPSetBuilder::AddPrefixes(std::span<const Prefix> ps) {
  if (spans_.capacity() - spans_.size() < ps.size())
    spans_.reserve(std::max(spans_.size() + ps.size(), 2 * spans_.capacity()));
  for (const auto& p : ps) AddPrefix(p);
}

void IPSetBuilder::AddRange(const IPRange& r) {
  if (!Check(r.IsValid(), "invalid range " + r.from.ToString() + "-" + r.to.ToString())) return;
  Push({r.from.Is6(), bits::Value(r.from), bits::Value(r.to)});
}

void IPSetBuilder::AddSet(const IPSet& s) {
  // The set's own spans are sorted and apart: only its first can break
  // the order or join the last span here.
  if (s.spans_.empty()) return;
  Push(s.spans_.front());
  spans_.insert(spans_.end(), s.spans_.begin() + 1, s.spans_.end());
}

void IPSetBuilder::Remove(const Addr& a) {
  if (!Check(a.IsValid(), "invalid IP address")) return;
  const U128 v = bits::Value(a);
  Subtract({{a.Is6(), v, v}});
}

void IPSetBuilder::RemovePrefix(const Prefix& p) {
  if (!Check(p.IsValid(), "invalid prefix")) return;
  Subtract({SpanOf(p)});
}

void IPSetBuilder::RemoveRange(const IPRange& r) {
  if (!Check(r.IsValid(), "invalid range " + r.from.ToString() + "-" + r.to.ToString())) return;
  Subtract({{r.from.Is6(), bits::Value(r.from), bits::Value(r.to)}});
}

void IPSetBuilder::RemoveSet(const IPSet& s) { Subtract(s.spans_); }

void IPSetBuilder::Normalize() {
  if (sorted_) return;
  if (!ascending_) {
    // Input that mixes the families (an IPv4 and an IPv6 address of each
    // device, device after device) is in order within each family, or
    // nearly: the families apart, each is a few runs to merge.
    // (The IPv6 spans wait in a list of their own while the IPv4 ones
    // close up in place: half the scratch a general stable partition takes.)
    std::vector<Span> six;
    six.reserve(static_cast<std::size_t>(
        std::count_if(spans_.begin(), spans_.end(), [](const Span& s) { return s.v6; })));
    std::size_t four = 0;
    for (const Span& s : spans_) {
      if (s.v6)
        six.push_back(s);
      else
        spans_[four++] = s;
    }
    std::copy(six.begin(), six.end(), spans_.begin() + static_cast<std::ptrdiff_t>(four));
    const auto v6 = spans_.begin() + static_cast<std::ptrdiff_t>(four);
    // Lambdas, not the function's address, so that the sorts inline it.
    SortRuns(spans_.begin(), v6, [](const Span& a, const Span& b) { return SpanLess(a, b); });
    SortRuns(v6, spans_.end(), [](const Span& a, const Span& b) { return SpanLess(a, b); });
  }
  // Joined in place: each span kept is written over the first unused one.
  std::size_t kept = 0;
  for (const Span& s : spans_) {
    if (kept > 0 && Joins(spans_[kept - 1], s)) {
      spans_[kept - 1].hi = std::max(spans_[kept - 1].hi, s.hi);
      continue;
    }
    spans_[kept++] = s;
  }
  spans_.resize(kept);
  sorted_ = ascending_ = true;
}

// Both inputs are sorted and disjoint; so is the result.
void IPSetBuilder::Subtract(const std::vector<Span>& out) {
  Normalize();
  std::vector<Span> kept;
  kept.reserve(spans_.size() + out.size());
  std::size_t j = 0;
  for (Span s : spans_) {
    bool gone = false;
    while (j < out.size() && SpanLess(out[j], s) && (out[j].v6 != s.v6 || out[j].hi < s.lo)) ++j;
    for (std::size_t k = j; k < out.size() && out[k].v6 == s.v6 && out[k].lo <= s.hi; ++k) {
      const Span& o = out[k];
      if (o.hi < s.lo) continue;
      if (o.lo > s.lo) kept.push_back({s.v6, s.lo, o.lo - 1});
      if (o.hi >= s.hi) {
        gone = true;
        break;
      }
      s.lo = o.hi + 1;
    }
    if (!gone) kept.push_back(s);
  }
  spans_ = std::move(kept);
}

void IPSetBuilder::Intersect(const IPSet& s) {
  Normalize();
  std::vector<Span> kept;
  std::size_t i = 0, j = 0;
  const auto& other = s.spans_;
  // Spans of `other` wholly before `a` are skipped by binary search, so a
  // small set cut to a large one costs a few searches, not a walk of it.
  auto before = [](const Span& b, const Span& a) { return b.v6 != a.v6 ? b.v6 < a.v6 : b.hi < a.lo; };
  while (i < spans_.size() && j < other.size()) {
    const Span& a = spans_[i];
    if (before(other[j], a)) {
      j = static_cast<std::size_t>(std::lower_bound(other.begin() + static_cast<std::ptrdiff_t>(j), other.end(), a, before) -
                                   other.begin());
      continue;
    }
    const Span& b = other[j];
    if (a.v6 != b.v6) {  // `b` is IPv6 past an IPv4 `a`
      ++i;
      continue;
    }
    const U128 lo = std::max(a.lo, b.lo);
    const U128 hi = std::min(a.hi, b.hi);
    if (lo <= hi) kept.push_back({a.v6, lo, hi});
    (a.hi < b.hi ? i : j)++;
  }
  spans_ = std::move(kept);
}

base::Result<IPSet> IPSetBuilder::Build() & {
  if (!error_.empty()) return base::Fail("invalid IP set input: " + error_);
  Normalize();
  IPSet set;
  set.spans_ = spans_;
  return set;
}

base::Result<IPSet> IPSetBuilder::Build() && {
  if (!error_.empty()) {
    auto failed = base::Fail("invalid IP set input: " + error_);
    Clear();
    return failed;
  }
  Normalize();
  // A set whose spans joined into far fewer does not keep the room.
  if (spans_.capacity() > 2 * spans_.size()) spans_.shrink_to_fit();
  IPSet set;
  set.spans_ = std::move(spans_);
  Clear();
  return set;
}

void IPSetBuilder::Clear() { *this = IPSetBuilder(); }

}  // namespace kestramar::netip
