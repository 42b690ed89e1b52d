#include "platform/netip/ip_set.h"

#include <algorithm>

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

void IPSetBuilder::Add(const Addr& a) {
  if (!Check(a.IsValid(), "invalid IP address")) return;
  const U128 v = bits::Value(a);
  spans_.push_back({a.Is6(), v, v});
  sorted_ = false;
}

void IPSetBuilder::AddPrefix(const Prefix& p) {
  if (!Check(p.IsValid(), "invalid prefix")) return;
  spans_.push_back(SpanOf(p));
  sorted_ = false;
}

void IPSetBuilder::AddRange(const IPRange& r) {
  if (!Check(r.IsValid(), "invalid range " + r.from.ToString() + "-" + r.to.ToString())) return;
  spans_.push_back({r.from.Is6(), bits::Value(r.from), bits::Value(r.to)});
  sorted_ = false;
}

void IPSetBuilder::AddSet(const IPSet& s) {
  spans_.insert(spans_.end(), s.spans_.begin(), s.spans_.end());
  sorted_ = false;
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
  // A lambda, not the function's address, so that the sort inlines it.
  std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return SpanLess(a, b); });
  std::vector<Span> merged;
  merged.reserve(spans_.size());
  for (const Span& s : spans_) {
    if (!merged.empty()) {
      Span& last = merged.back();
      const bool full = last.hi == bits::LowOnes(last.v6 ? 128 : 32);
      if (last.v6 == s.v6 && (full || s.lo <= last.hi + 1)) {
        last.hi = std::max(last.hi, s.hi);
        continue;
      }
    }
    merged.push_back(s);
  }
  spans_ = std::move(merged);
  sorted_ = true;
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

base::Result<IPSet> IPSetBuilder::Build() {
  if (!error_.empty()) return base::Fail("invalid IP set input: " + error_);
  Normalize();
  IPSet set;
  set.spans_ = spans_;
  return set;
}

void IPSetBuilder::Clear() { *this = IPSetBuilder(); }

}  // namespace kestramar::netip
