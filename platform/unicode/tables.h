#pragma once
// The generated Unicode tables (tools/unicodegen/unicodegen.py writes their
// definitions into the build tree). Only unicode.cpp and the tests read
// them; everything else uses platform/unicode/unicode.h.

#include <cstdint>
#include <span>

namespace kestramar::unicode::tables {

// Every code point from `first` to `last` in steps of `stride` (1 or 2)
// maps to itself plus `delta`; the other code points of the span, and all
// code points outside every run, map to themselves. Runs are sorted by
// `first` and do not overlap.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

// The code points from `first` to `last`, both included; sorted, disjoint.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// The Unicode version of the data, such as "15.0.0".
extern const char kVersion[];
extern const std::span<const CaseRun> kLower;     // simple lower-case mapping
extern const std::span<const CaseRun> kFold;      // simple case folding
extern const std::span<const CodeRange> kSpace;   // the White_Space property

}  // namespace kestramar::unicode::tables
