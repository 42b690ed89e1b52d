/*
 * Compiles a pattern and tests text against it by one of two routes. Compile first hands the
 * source to Parse; if that accepts it, Matches walks the resulting steps over the text once, from
 * left to right. If Parse returns false, the same source goes to std::regex, and only an error
 * there makes the pattern invalid. Parse may therefore refuse a valid pattern at no cost but
 * speed, but must not accept one that the steps would match differently.
 */
#include "platform/openapi/pattern.h"

#include <charconv>

#include <fmt/format.h>

namespace kestramar::openapi {
namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// Where char is signed, bytes from 128 up are negative, so the comparison needs the unsigned
// value.
bool Ascii(char c) { return static_cast<unsigned char>(c) < 128; }

// The byte set of "\d" and "\w"; false for any other class escape (those
// that match non-ASCII text, or mean something else inside a class).
bool ClassEscape(char c, std::bitset<128>& set) {
  // Bits add to what the set already holds, so "[\w-]" gathers both its parts.
  if (c == 'd' || c == 'w') {
    for (char d = '0'; d <= '9'; ++d) set.set(static_cast<unsigned char>(d));
    if (c == 'w') {
      for (char l = 'a'; l <= 'z'; ++l) set.set(static_cast<unsigned char>(l));
      for (char l = 'A'; l <= 'Z'; ++l) set.set(static_cast<unsigned char>(l));
      set.set('_');
    }
    return true;
  }
  return false;
}

// An escaped punctuation character stands for itself.
bool LiteralEscape(char c) {
  static constexpr std::string_view kSyntax = "^$\\.*+?()[]{}|/-";
  return kSyntax.find(c) != std::string_view::npos;
}

}  // namespace

// Reads "^ step* $" where a step is a literal, an escape or a bracket class,
// each with an optional quantifier. False when the source is anything else.
bool Pattern::Parse(std::string_view s, std::vector<Step>& steps) {
  if (s.size() < 2 || s.front() != '^' || s.back() != '$') return false;
  s = s.substr(1, s.size() - 2);
  if (!s.empty() && s.back() == '\\') return false;  // the "$" was escaped
  std::size_t i = 0;
  while (i < s.size()) {
    Step step;
    const char c = s[i];
    if (c == '[') {
      ++i;
      if (i >= s.size() || s[i] == '^' || s[i] == ']') return false;
      bool closed = false;
      while (i < s.size()) {
        char lo = s[i];
        if (lo == ']') {
          closed = true;
          ++i;
          break;
        }
        if (!Ascii(lo) || lo == '[') return false;
        if (lo == '\\') {
          if (i + 1 >= s.size()) return false;
          const char e = s[i + 1];
          i += 2;
          if (ClassEscape(e, step.set)) {
            if (i < s.size() && s[i] == '-' && i + 1 < s.size() && s[i + 1] != ']') return false;
            continue;
          }
          if (!LiteralEscape(e)) return false;
          lo = e;
        } else {
          ++i;
        }
        char hi = lo;
        // A "-" right before "]" is a literal, so "[._-]" yields just the three bytes ".", "_" and
        // "-".
        if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
          hi = s[i + 1];
          if (!Ascii(hi) || hi == '\\' || hi == '[' || hi < lo) return false;
          i += 2;
        }
        // An int counter can pass 127, which a signed char could not when the range ends there.
        for (int b = lo; b <= hi; ++b) step.set.set(static_cast<std::size_t>(b));
      }
      if (!closed) return false;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const char e = s[i + 1];
      i += 2;
      if (!ClassEscape(e, step.set)) {
        if (!LiteralEscape(e)) return false;
        step.set.set(static_cast<unsigned char>(e));
      }
    } else {
      static constexpr std::string_view kSpecial = "^$.|?*+()[]{}";
      if (!Ascii(c) || kSpecial.find(c) != std::string_view::npos) return false;
      step.set.set(static_cast<unsigned char>(c));
      ++i;
    }
    if (i < s.size()) {
      const char q = s[i];
      if (q == '?' || q == '*' || q == '+') {
        step.min = q == '+' ? 1 : 0;
        step.max = q == '?' ? 1 : kUnbounded;
        ++i;
      } else if (q == '{') {
        const std::size_t close = s.find('}', i);
        if (close == std::string_view::npos) return false;
        // "{1,39}" splits into 1 and 39, "{6}" sets both ends to 6, and "{2,}" leaves the upper
        // end open.
        const std::string_view body = s.substr(i + 1, close - i - 1);
        const std::size_t comma = body.find(',');
        const std::string_view a = body.substr(0, comma);
        auto number = [](std::string_view t, std::size_t& out) {
          auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
          return !t.empty() && ec == std::errc() && p == t.data() + t.size();
        };
        if (!number(a, step.min)) return false;
        if (comma == std::string_view::npos) {
          step.max = step.min;
        } else if (const std::string_view b = body.substr(comma + 1); b.empty()) {
          step.max = kUnbounded;
        } else if (!number(b, step.max) || step.max < step.min) {
          return false;
        }
        i = close + 1;
      }
      // A second quantifier, as in the lazy "a+?", has no form as a step.
      if (i < s.size() && (s[i] == '?' || s[i] == '*' || s[i] == '+' || s[i] == '{')) return false;
    }
    steps.push_back(step);
  }
  // Matching takes each step greedily and never backtracks. That is exact
  // when no repeated step shares a byte with what may come right after it.
  for (std::size_t k = 0; k < steps.size(); ++k) {
    // A fixed count leaves the matcher no choice, so an overlap with the next step is harmless:
    // "^[a-z0-9][a-z0-9-]{1,39}$" passes.
    if (steps[k].min == steps[k].max) continue;
    std::bitset<128> follow;
    // Collects the bytes that can come next, going past steps that may match nothing. In
    // "^[a-z]*[a-z0-9]$" the first step would take all of "abc" and leave nothing for the second,
    // so the overlap refuses the pattern.
    for (std::size_t j = k + 1; j < steps.size(); ++j) {
      follow |= steps[j].set;
      if (steps[j].min > 0) break;
    }
    if ((follow & steps[k].set).any()) return false;
  }
  return true;
}

base::Result<Pattern> Pattern::Compile(std::string_view source) {
  Pattern p;
  if (Parse(source, p.steps_)) return p;
  // Parse can return false after it has already added steps.
  p.steps_.clear();
  try {
    p.regex_ = std::make_shared<const std::regex>(std::string(source), std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error& e) {
    return base::Fail(fmt::format("pattern \"{}\" does not compile: {}", source, e.what()));
  }
  return p;
}

bool Pattern::Matches(std::string_view text) const {
  if (regex_) return std::regex_search(text.begin(), text.end(), *regex_);
  std::size_t pos = 0;
  for (const Step& step : steps_) {
    std::size_t n = 0;
    // The ASCII check must precede the bitset test, which throws for an index of 128 or more.
    while (n < step.max && pos < text.size() && Ascii(text[pos]) &&
           step.set.test(static_cast<unsigned char>(text[pos]))) {
      ++n;
      ++pos;
    }
    if (n < step.min) return false;
  }
  // Leftover text means no match, which is how "$" is kept. With "^a*b+c?$", "aaabbc" is used up
  // as 3, 2 and 1 bytes; "aac" fails earlier, for want of a "b".
  return pos == text.size();
}

}  // namespace kestramar::openapi
