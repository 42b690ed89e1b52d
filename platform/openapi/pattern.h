#pragma once
// A schema's "pattern" keyword, compiled once.
//
// The patterns API documents use are mostly anchored runs of character
// classes ("^[a-z0-9][a-z0-9-]{1,39}$"). Those compile to a list of steps,
// each an ASCII byte set with a repeat range, matched without allocating;
// anything else (groups, alternation, negated or non-ASCII classes, an
// unanchored pattern) falls back to an ECMAScript std::regex. Both give the
// verdict of an ECMAScript search over the text.

#include <bitset>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kestramar::openapi {

class Pattern {
 public:
  // Fails when the pattern does not compile.
  static base::Result<Pattern> Compile(std::string_view source);

  bool Matches(std::string_view text) const;
  // Whether the pattern took the fast form (for tests).
  bool Simple() const { return regex_ == nullptr; }

 private:
  struct Step {
    std::bitset<128> set;
    std::size_t min = 1, max = 1;
  };
  static bool Parse(std::string_view source, std::vector<Step>& steps);
  bool MatchFrom(std::size_t step, std::string_view rest) const;

  std::vector<Step> steps_;
  std::shared_ptr<const std::regex> regex_;  // set when the pattern is not simple
};

}  // namespace kestramar::openapi
