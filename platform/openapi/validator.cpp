#include "platform/openapi/validator.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/static_resource.hpp>
#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/openapi/document_json.h"
#include "platform/openapi/pattern.h"
#include "platform/openapi/router.h"

namespace kestramar::openapi {
namespace json = boost::json;

namespace {

enum Type : unsigned {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
};

enum class Format { kNone, kUuid, kDateTime, kDate, kEmail, kInt32, kInt64 };

struct Rule;

struct Property {
  std::string name;
  const Rule* schema = nullptr;
  const json::value* default_value = nullptr;  // in the document
};

struct Rule {
  unsigned types = 0;  // 0: any type
  bool nullable = false;
  Format format = Format::kNone;
  std::string format_name;
  std::optional<double> minimum, maximum;
  bool exclusive_minimum = false, exclusive_maximum = false;
  std::optional<std::uint64_t> min_length, max_length, min_items, max_items;
  std::optional<Pattern> pattern;
  std::string pattern_text;
  const json::array* enum_values = nullptr;
  std::vector<Property> properties;  // sorted by ByLength
  std::vector<std::string> required;
  // When every required name is a property and there are at most 64
  // properties, a body's members are ticked off in a mask: the bits of the
  // required properties and of those with a default.
  bool masked = false;
  std::uint64_t required_mask = 0;
  std::vector<std::size_t> defaulted;  // indexes of properties with a default, by name
  bool additional_allowed = true;
  const Rule* additional = nullptr;
  const Rule* items = nullptr;
  std::vector<const Rule*> all_of;
  bool has_defaults = false;  // a property (at any depth) has a default

  // Names ordered by length first: most probes end on a size compare.
  static bool ByLength(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

  const Property* Find(std::string_view name) const {
    if (properties.size() <= 8) {
      for (const Property& p : properties) {
        if (p.name.size() == name.size() && std::memcmp(p.name.data(), name.data(), name.size()) == 0) return &p;
      }
      return nullptr;
    }
    auto it = std::lower_bound(properties.begin(), properties.end(), name,
                               [](const Property& p, std::string_view n) { return ByLength(p.name, n); });
    return it != properties.end() && it->name == name ? &*it : nullptr;
  }
};

struct Param {
  std::string name;
  ParameterIn in = ParameterIn::kQuery;
  bool required = false;
  const Rule* schema = nullptr;
  const json::value* default_value = nullptr;
  std::size_t path_index = 0;  // kPath: position among the template's values
};

struct Body {
  bool declared = false;
  bool required = false;
  bool image = false;  // every declared media type is image/...
  std::vector<std::string> media_types;  // lower case
  const Rule* json_schema = nullptr;   // of "application/json", when declared
};

struct Compiled {
  std::vector<Param> params;
  Body body;
};

std::string_view TypeName(unsigned t) {
  switch (t) {
    case kNull: return "null";
    case kBoolean: return "boolean";
    case kInteger: return "integer";
    case kNumber: return "number";
    case kString: return "string";
    case kArray: return "array";
    case kObject: return "object";
  }
  return "value";
}

std::string TypesText(unsigned types) {
  std::string out;
  for (unsigned t = 1; t <= kObject; t <<= 1) {
    if (!(types & t)) continue;
    if (!out.empty()) out += ',';
    out += TypeName(t);
  }
  return out;
}

// Code points of UTF-8 text (what JSON Rule's length bounds count).
std::uint64_t CodePoints(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int Num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!Hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsDate(std::string_view s) {
  if (s.size() != 10 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2))
    return false;
  const int y = Num(s, 0, 4), m = Num(s, 5, 2), d = Num(s, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// RFC 3339 date-time: a date, "T" (or "t", or a blank), a time with
// optional fraction, and "Z" or an offset.
bool IsDateTime(std::string_view s) {
  if (s.size() < 20 || !IsDate(s.substr(0, 10))) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) return false;
  if (Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 || Num(s, 17, 2) > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !Digits(s, i + 1, 2) || s[i + 3] != ':' ||
      !Digits(s, i + 4, 2))
    return false;
  return Num(s, i + 1, 2) <= 23 && Num(s, i + 4, 2) <= 59;
}

// The usual "addr-spec" approximation: a dot-atom local part, "@", and a
// host of dot-separated labels of letters, digits and inner hyphens.
bool IsEmail(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= s.size()) return false;
  const std::string_view local = s.substr(0, at), host = s.substr(at + 1);
  static constexpr std::string_view kAtext = "!#$%&'*+/=?^_`{|}~-";
  bool prev_dot = true;
  for (char c : local) {
    if (c == '.') {
      if (prev_dot) return false;
      prev_dot = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kAtext.find(c) != std::string_view::npos;
    if (!ok) return false;
    prev_dot = false;
  }
  if (prev_dot) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    start = dot + 1;
  }
  return labels >= 2;
}

// A scalar being checked: a JSON value's, or a parameter's text once typed.
struct Scalar {
  unsigned type = kString;
  bool b = false;
  double number = 0;
  bool integral = false;  // number has no fraction
  std::string_view text;
};

std::string NumberText(double d) {
  if (std::floor(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{}", d);
}

bool EnumHolds(const json::array& values, const json::value* v, const Scalar& s) {
  for (const auto& e : values) {
    if (v != nullptr) {
      if (v->is_string()) {
        if (e.is_string() && e.get_string() == v->get_string()) return true;
        continue;
      }
      if (e == *v) return true;
      if (e.is_number() && v->is_number() && e.to_number<double>() == v->to_number<double>()) return true;
      continue;
    }
    switch (s.type) {
      case kString:
        if (e.is_string() && e.get_string() == s.text) return true;
        break;
      case kBoolean:
        if (e.is_bool() && e.get_bool() == s.b) return true;
        break;
      case kInteger:
      case kNumber:
        if (e.is_number() && e.to_number<double>() == s.number) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The checks of a scalar's own keywords; the reason, or empty.
std::string CheckScalar(const Rule& sc, const Scalar& s) {
  if (s.type == kString) {
    // A character is one to four bytes: the byte count settles most bounds.
    const std::uint64_t bytes = s.text.size();
    if (sc.max_length && bytes > *sc.max_length && CodePoints(s.text) > *sc.max_length)
      return fmt::format("must NOT have more than {} characters", *sc.max_length);
    if (sc.min_length && bytes < 4 * *sc.min_length && CodePoints(s.text) < *sc.min_length)
      return fmt::format("must NOT have fewer than {} characters", *sc.min_length);
    if (sc.pattern && !sc.pattern->Matches(s.text))
      return fmt::format("must match pattern \"{}\"", sc.pattern_text);
    bool ok = true;
    switch (sc.format) {
      case Format::kUuid: ok = IsUuid(s.text); break;
      case Format::kDateTime: ok = IsDateTime(s.text); break;
      case Format::kDate: ok = IsDate(s.text); break;
      case Format::kEmail: ok = IsEmail(s.text); break;
      default: break;
    }
    if (!ok) return fmt::format("must match format \"{}\"", sc.format_name);
  }
  if (s.type == kInteger || s.type == kNumber) {
    if (sc.maximum && (sc.exclusive_maximum ? s.number >= *sc.maximum : s.number > *sc.maximum))
      return fmt::format("must be {} {}", sc.exclusive_maximum ? "<" : "<=", NumberText(*sc.maximum));
    if (sc.minimum && (sc.exclusive_minimum ? s.number <= *sc.minimum : s.number < *sc.minimum))
      return fmt::format("must be {} {}", sc.exclusive_minimum ? ">" : ">=", NumberText(*sc.minimum));
    if (sc.format == Format::kInt32 && (!s.integral || s.number < -2147483648.0 || s.number > 2147483647.0))
      return "must match format \"int32\"";
    if (sc.format == Format::kInt64 && (!s.integral || std::fabs(s.number) > 9223372036854775807.0))
      return "must match format \"int64\"";
  }
  return {};
}

struct Violation {
  std::vector<std::string> path;  // innermost first
  std::string reason;
};

// Validates `v` against `sc`, writing defaults into absent properties
// (`changed` set when one was added).
std::optional<Violation> Check(const Rule& sc, json::value& v, bool& changed) {
  if (v.is_null()) {
    if (sc.nullable || sc.types == 0 || (sc.types & kNull)) return std::nullopt;
    return Violation{{}, fmt::format("must be {}", TypesText(sc.types))};
  }
  unsigned actual = 0;
  Scalar s;
  switch (v.kind()) {
    case json::kind::bool_: actual = kBoolean; s.type = kBoolean; s.b = v.get_bool(); break;
    case json::kind::int64: actual = kInteger | kNumber; s.number = static_cast<double>(v.get_int64()); s.integral = true; break;
    case json::kind::uint64: actual = kInteger | kNumber; s.number = static_cast<double>(v.get_uint64()); s.integral = true; break;
    case json::kind::double_: {
      const double d = v.get_double();
      s.number = d;
      s.integral = std::isfinite(d) && std::floor(d) == d;
      actual = s.integral ? (kInteger | kNumber) : kNumber;
      break;
    }
    case json::kind::string: actual = kString; s.type = kString; s.text = v.get_string(); break;
    case json::kind::array: actual = kArray; break;
    case json::kind::object: actual = kObject; break;
    default: break;
  }
  if (actual & kNumber) s.type = (actual & kInteger) ? kInteger : kNumber;
  if (sc.types != 0 && !(sc.types & actual)) return Violation{{}, fmt::format("must be {}", TypesText(sc.types))};
  if (sc.enum_values && !EnumHolds(*sc.enum_values, &v, s)) return Violation{{}, "must be equal to one of the allowed values"};
  if (actual & (kString | kNumber | kBoolean)) {
    if (auto reason = CheckScalar(sc, s); !reason.empty()) return Violation{{}, std::move(reason)};
  } else if (actual == kArray) {
    auto& arr = v.get_array();
    if (sc.max_items && arr.size() > *sc.max_items)
      return Violation{{}, fmt::format("must NOT have more than {} items", *sc.max_items)};
    if (sc.min_items && arr.size() < *sc.min_items)
      return Violation{{}, fmt::format("must NOT have fewer than {} items", *sc.min_items)};
    if (sc.items) {
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (auto bad = Check(*sc.items, arr[i], changed)) {
          bad->path.push_back(std::to_string(i));
          return bad;
        }
      }
    }
  } else if (actual == kObject) {
    auto& obj = v.get_object();
    auto missing = [&]() -> std::optional<Violation> {
      for (const auto& name : sc.required) {
        if (!obj.contains(name)) return Violation{{name}, fmt::format("must have required property '{}'", name)};
      }
      return std::nullopt;
    };
    // A missing required property is reported before any member's fault.
    if (!sc.masked) {
      if (auto bad = missing()) return bad;
    }
    std::uint64_t seen = 0;
    std::optional<Violation> member_bad;
    for (auto& member : obj) {
      const std::string_view key = member.key();
      if (const Property* p = sc.Find(key)) {
        seen |= std::uint64_t{1} << ((p - sc.properties.data()) & 63);
        if (auto bad = Check(*p->schema, member.value(), changed)) {
          bad->path.emplace_back(key);
          member_bad = std::move(bad);
          break;
        }
      } else if (sc.additional) {
        if (auto bad = Check(*sc.additional, member.value(), changed)) {
          bad->path.emplace_back(key);
          member_bad = std::move(bad);
          break;
        }
      } else if (!sc.additional_allowed) {
        member_bad = Violation{{std::string(key)}, "must NOT have additional properties"};
        break;
      }
    }
    // After a member's fault `seen` is partial: the names are looked up.
    if (sc.masked && (seen & sc.required_mask) != sc.required_mask) {
      if (auto bad = missing()) return bad;
    }
    if (member_bad) return member_bad;
    if (sc.has_defaults) {
      for (const std::size_t i : sc.defaulted) {
        const Property& p = sc.properties[i];
        if (!(sc.masked ? (seen >> i) & 1 : obj.contains(p.name))) {
          obj.emplace(p.name, *p.default_value);
          changed = true;
        }
      }
    }
  }
  for (const Rule* part : sc.all_of) {
    if (auto bad = Check(*part, v, changed)) return bad;
  }
  return std::nullopt;
}

// A first pass that checks a body while parsing it, without building the
// tree. It answers only "valid" and "valid, with defaults to write in";
// on anything else (a fault, an allOf or an enum of containers, a string
// the parser hands over in parts, an object over 64 properties or
// requiring a name it does not declare) it gives up, and the tree-based
// Check decides and words the answer. So it accepts only what Check
// accepts.
class FastPass {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit FastPass(const Rule* root) : root_(root) {}

  bool defaults() const { return defaults_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    const Rule* r = Next();
    if (r && ((r->types != 0 && !(r->types & kObject)) || !r->all_of.empty() || r->enum_values || !r->masked))
      return GiveUp(ec);
    return Push(r, ec);
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    const Frame& f = frames_[depth_ - 1];
    if (const Rule* r = f.rule) {
      if ((f.seen & r->required_mask) != r->required_mask) return GiveUp(ec);
      for (const std::size_t i : r->defaulted)
        if (!((f.seen >> i) & 1)) defaults_ = true;
    }
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    const Rule* r = Next();
    if (r && ((r->types != 0 && !(r->types & kArray)) || !r->all_of.empty() || r->enum_values)) return GiveUp(ec);
    if (!Push(r, ec)) return false;
    frames_[depth_ - 1].array = true;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    if (const Rule* r = frames_[depth_ - 1].rule) {
      if ((r->max_items && n > *r->max_items) || (r->min_items && n < *r->min_items)) return GiveUp(ec);
    }
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view, std::size_t, json::error_code& ec) { return GiveUp(ec); }
  bool on_key(json::string_view key, std::size_t, json::error_code& ec) {
    Frame& f = frames_[depth_ - 1];
    f.member = nullptr;
    const Rule* r = f.rule;
    if (!r) return true;
    const std::string_view k(key.data(), key.size());
    if (const Property* p = r->Find(k)) {
      f.seen |= std::uint64_t{1} << ((p - r->properties.data()) & 63);
      f.member = p->schema;
    } else if (r->additional) {
      f.member = r->additional;
    } else if (!r->additional_allowed) {
      return GiveUp(ec);
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code& ec) { return GiveUp(ec); }
  bool on_string(json::string_view v, std::size_t, json::error_code& ec) {
    Scalar s;
    s.type = kString;
    s.text = std::string_view(v.data(), v.size());
    return Leaf(kString, s, ec);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) { return Integer(static_cast<double>(i), ec); }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return Integer(static_cast<double>(u), ec); }
  bool on_double(double d, json::string_view, json::error_code& ec) {
    Scalar s;
    s.number = d;
    s.integral = std::isfinite(d) && std::floor(d) == d;
    s.type = s.integral ? kInteger : kNumber;
    return Leaf(s.integral ? (kInteger | kNumber) : kNumber, s, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    Scalar s;
    s.type = kBoolean;
    s.b = b;
    return Leaf(kBoolean, s, ec);
  }
  bool on_null(json::error_code& ec) {
    const Rule* r = Next();
    if (r && !(r->nullable || r->types == 0 || (r->types & kNull))) return GiveUp(ec);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code& ec) { return GiveUp(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return GiveUp(ec); }

 private:
  struct Frame {
    const Rule* rule = nullptr;    // none: any value
    const Rule* member = nullptr;  // of the member whose key came last
    std::uint64_t seen = 0;
    bool array = false;
  };

  // The rule of the value that starts now.
  const Rule* Next() const {
    if (depth_ == 0) return root_;
    const Frame& f = frames_[depth_ - 1];
    if (f.array) return f.rule ? f.rule->items : nullptr;
    return f.member;
  }
  bool Push(const Rule* r, json::error_code& ec) {
    if (depth_ == kDepth) return GiveUp(ec);
    frames_[depth_++] = Frame{r, nullptr, 0, false};
    return true;
  }
  bool Integer(double d, json::error_code& ec) {
    Scalar s;
    s.type = kInteger;
    s.number = d;
    s.integral = true;
    return Leaf(kInteger | kNumber, s, ec);
  }
  bool Leaf(unsigned actual, const Scalar& s, json::error_code& ec) {
    const Rule* r = Next();
    if (!r) return true;
    if (!r->all_of.empty() || (r->types != 0 && !(r->types & actual))) return GiveUp(ec);
    if (r->enum_values && !EnumHolds(*r->enum_values, nullptr, s)) return GiveUp(ec);
    if (!CheckScalar(*r, s).empty()) return GiveUp(ec);
    return true;
  }
  static bool GiveUp(json::error_code& ec) {
    ec = json::error::exception;
    return false;
  }

  static constexpr std::size_t kDepth = 64;
  const Rule* root_;
  bool defaults_ = false;  // an object lacks a property that has a default
  std::size_t depth_ = 0;
  Frame frames_[kDepth];
};

enum class FastVerdict { kUnknown, kValid, kValidWithDefaults };

FastVerdict FastCheck(const Rule& root, std::string_view body) {
  json::basic_parser<FastPass> p(json::parse_options{}, &root);
  json::error_code ec;
  const std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  if (ec || n != body.size() || !p.done()) return FastVerdict::kUnknown;
  return p.handler().defaults() ? FastVerdict::kValidWithDefaults : FastVerdict::kValid;
}

// Writes the defaults into a body FastCheck found valid, where Check
// would: into each object's absent properties, after its members, the
// written values not visited. FastCheck gave up on every schema where
// Check does more (allOf, objects it does not mask).
void FillDefaults(const Rule& sc, json::value& v) {
  if (v.is_array()) {
    if (sc.items)
      for (auto& item : v.get_array()) FillDefaults(*sc.items, item);
    return;
  }
  if (!v.is_object()) return;
  auto& obj = v.get_object();
  std::uint64_t seen = 0;
  for (auto& member : obj) {
    if (const Property* p = sc.Find(member.key())) {
      seen |= std::uint64_t{1} << ((p - sc.properties.data()) & 63);
      FillDefaults(*p->schema, member.value());
    } else if (sc.additional) {
      FillDefaults(*sc.additional, member.value());
    }
  }
  for (const std::size_t i : sc.defaulted) {
    if (!((seen >> i) & 1)) obj.emplace(sc.properties[i].name, *sc.properties[i].default_value);
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Percent-decodes a query component ("+" is a blank) into `out`.
bool DecodeQuery(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') c = ' ';
    else if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      const int hi = base::HexDigitValue(raw[i + 1]), lo = base::HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out += c;
  }
  return true;
}

}  // namespace

std::string ValidationFailure::Text() const {
  std::string what;
  switch (kind) {
    case FailureKind::kParameter: what = fmt::format("parameter \"{}\"", parameter); break;
    case FailureKind::kBody: what = "request body"; break;
    case FailureKind::kRequest: return reason;
  }
  if (!schema) return fmt::format("{} {}", what, reason);
  if (location.empty()) return fmt::format("{} has an error: {}", what, reason);
  return fmt::format("{} has an error: {}: {}", what, location, reason);
}

struct RequestValidator::Impl {
  const Document* doc = nullptr;
  std::deque<Rule> schemas;
  std::unordered_map<const json::value*, const Rule*> by_node;
  std::vector<Compiled> ops;  // by operation index
  Rule any;
  Rule any_param;  // a parameter without a schema: any text, bounded
  StringBounds bounds;
  // The bound given to unbounded strings of the schemas being compiled:
  // the parameter or the body bound.
  std::uint64_t string_bound = 0;

  base::Result<const Rule*> CompileSchema(const json::value& raw, std::string_view where) {
    const json::value& v = Resolve(*doc, raw);
    if (auto it = by_node.find(&v); it != by_node.end()) return it->second;
    if (!v.is_object()) return base::Fail(fmt::format("{}: a schema is an object", where));
    const auto& o = v.get_object();
    Rule& sc = schemas.emplace_back();
    by_node.emplace(&v, &sc);  // before the members, so that a recursive schema ends
    auto fail = [&](std::string_view what) { return base::Fail(fmt::format("{}: {}", where, what)); };
    auto count = [&](std::string_view key, std::optional<std::uint64_t>& out) -> base::Status {
      const auto* m = o.if_contains(key);
      if (!m) return base::Ok();
      if (!m->is_number() || m->to_number<double>() < 0) return fail(fmt::format("\"{}\" is a count", key));
      out = static_cast<std::uint64_t>(m->to_number<double>());
      return base::Ok();
    };
    if (const auto* t = o.if_contains("type")) {
      if (!t->is_string()) return fail("\"type\" is a string");
      const std::string_view name = t->get_string();
      static constexpr std::pair<std::string_view, unsigned> kTypes[] = {
          {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
          {"string", kString},   {"array", kArray},     {"object", kObject}};
      for (const auto& [n, bit] : kTypes)
        if (n == name) sc.types = bit;
      if (sc.types == 0) return fail(fmt::format("unknown type \"{}\"", name));
    }
    if (const auto* n = o.if_contains("nullable")) sc.nullable = n->is_bool() && n->get_bool();
    if (const auto* f = o.if_contains("format"); f && f->is_string()) {
      sc.format_name = std::string(f->get_string());
      static constexpr std::pair<std::string_view, Format> kFormats[] = {
          {"uuid", Format::kUuid},   {"date-time", Format::kDateTime}, {"date", Format::kDate},
          {"email", Format::kEmail}, {"int32", Format::kInt32},         {"int64", Format::kInt64}};
      for (const auto& [n, fm] : kFormats)
        if (n == sc.format_name) sc.format = fm;
    }
    for (auto [key, out] : {std::pair{"minimum", &sc.minimum}, std::pair{"maximum", &sc.maximum}}) {
      if (const auto* m = o.if_contains(key)) {
        if (!m->is_number()) return fail(fmt::format("\"{}\" is a number", key));
        *out = m->to_number<double>();
      }
    }
    if (const auto* e = o.if_contains("exclusiveMinimum")) sc.exclusive_minimum = e->is_bool() && e->get_bool();
    if (const auto* e = o.if_contains("exclusiveMaximum")) sc.exclusive_maximum = e->is_bool() && e->get_bool();
    KM_TRY(count("minLength", sc.min_length));
    KM_TRY(count("maxLength", sc.max_length));
    KM_TRY(count("minItems", sc.min_items));
    KM_TRY(count("maxItems", sc.max_items));
    if (const auto* p = o.if_contains("pattern")) {
      if (!p->is_string()) return fail("\"pattern\" is a string");
      sc.pattern_text = std::string(p->get_string());
      auto compiled = Pattern::Compile(sc.pattern_text);
      if (!compiled) return fail(compiled.error().message());
      sc.pattern.emplace(std::move(*compiled));
    }
    if (const auto* e = o.if_contains("enum")) {
      if (!e->is_array()) return fail("\"enum\" is a list");
      sc.enum_values = &e->get_array();
    }
    if (const auto* r = o.if_contains("required")) {
      if (!r->is_array()) return fail("\"required\" is a list");
      for (const auto& n : r->get_array()) {
        if (!n.is_string()) return fail("\"required\" lists names");
        sc.required.emplace_back(n.get_string());
      }
    }
    if (const auto* props = o.if_contains("properties")) {
      if (!props->is_object()) return fail("\"properties\" is an object");
      for (const auto& m : props->get_object()) {
        const std::string name(m.key());
        KM_ASSIGN_OR_RETURN(const Rule* child, CompileSchema(m.value(), fmt::format("{}/properties/{}", where, name)));
        Property p{name, child, nullptr};
        const json::value& pv = Resolve(*doc, m.value());
        if (const auto* d = pv.is_object() ? pv.get_object().if_contains("default") : nullptr) {
          p.default_value = d;
          sc.has_defaults = true;
        }
        sc.properties.push_back(std::move(p));
      }
      std::sort(sc.properties.begin(), sc.properties.end(),
                [](const Property& a, const Property& b) { return Rule::ByLength(a.name, b.name); });
    }
    for (std::size_t i = 0; i < sc.properties.size(); ++i)
      if (sc.properties[i].default_value) sc.defaulted.push_back(i);
    std::sort(sc.defaulted.begin(), sc.defaulted.end(),
              [&](std::size_t a, std::size_t b) { return sc.properties[a].name < sc.properties[b].name; });
    sc.masked = sc.properties.size() <= 64;
    for (const auto& name : sc.required) {
      const Property* p = sc.Find(name);
      if (!p) sc.masked = false;
      else sc.required_mask |= std::uint64_t{1} << (p - sc.properties.data());
    }
    if (const auto* a = o.if_contains("additionalProperties")) {
      if (a->is_bool()) {
        sc.additional_allowed = a->get_bool();
      } else {
        KM_ASSIGN_OR_RETURN(sc.additional, CompileSchema(*a, fmt::format("{}/additionalProperties", where)));
      }
    }
    if (const auto* i = o.if_contains("items")) {
      KM_ASSIGN_OR_RETURN(sc.items, CompileSchema(*i, fmt::format("{}/items", where)));
    }
    if (const auto* all = o.if_contains("allOf")) {
      if (!all->is_array()) return fail("\"allOf\" is a list");
      std::size_t n = 0;
      for (const auto& part : all->get_array()) {
        KM_ASSIGN_OR_RETURN(const Rule* ps, CompileSchema(part, fmt::format("{}/allOf/{}", where, n++)));
        sc.all_of.push_back(ps);
      }
    }
    for (const char* unsupported : {"oneOf", "anyOf", "not"}) {
      if (o.contains(unsupported)) return fail(fmt::format("\"{}\" is not supported", unsupported));
    }
    if (sc.types == kString && !sc.max_length && !sc.enum_values) sc.max_length = string_bound;
    return &sc;
  }

  base::Status CompileOperation(const Operation& op, const std::vector<std::string>& path_names) {
    Compiled& c = ops[op.index];
    const std::string where = fmt::format("{} {}", op.method, op.path);
    string_bound = bounds.parameter;
    for (std::size_t i = 0; i < op.parameters.size(); ++i) {
      const Parameter& p = op.parameters[i];
      if (p.in != ParameterIn::kPath && p.in != ParameterIn::kQuery) continue;  // header and cookie: not checked
      const auto& po = ParameterObject(*doc, op, i);
      Param cp{p.name, p.in, p.required, &any_param, nullptr, 0};
      if (const auto* s = po.if_contains("schema")) {
        KM_ASSIGN_OR_RETURN(cp.schema, CompileSchema(*s, fmt::format("{}: parameter {}", where, p.name)));
        const json::value& sv = Resolve(*doc, *s);
        if (const auto* d = sv.is_object() ? sv.get_object().if_contains("default") : nullptr) cp.default_value = d;
      }
      if (p.in == ParameterIn::kPath) {
        auto it = std::find(path_names.begin(), path_names.end(), p.name);
        cp.path_index = static_cast<std::size_t>(it - path_names.begin());
      }
      c.params.push_back(std::move(cp));
    }
    const auto& oo = OperationObject(*doc, op);
    const auto* rb = oo.if_contains("requestBody");
    if (!rb) return base::Ok();
    const json::value& body = Resolve(*doc, *rb);
    if (!body.is_object()) return base::Fail(fmt::format("{}: requestBody is an object", where));
    string_bound = bounds.body;
    c.body.declared = true;
    if (const auto* r = body.get_object().if_contains("required")) c.body.required = r->is_bool() && r->get_bool();
    const auto* content = body.get_object().if_contains("content");
    if (!content || !content->is_object()) return base::Fail(fmt::format("{}: requestBody without content", where));
    c.body.image = !content->get_object().empty();
    for (const auto& m : content->get_object()) {
      std::string type = Lower(m.key());
      if (!type.starts_with("image/")) c.body.image = false;
      if (type == "application/json") {
        const auto* media = m.value().is_object() ? m.value().get_object().if_contains("schema") : nullptr;
        if (media) {
          KM_ASSIGN_OR_RETURN(c.body.json_schema, CompileSchema(*media, fmt::format("{}: body", where)));
        } else {
          c.body.json_schema = &any;
        }
      }
      c.body.media_types.push_back(std::move(type));
    }
    return base::Ok();
  }

  std::optional<ValidationFailure> ParamFailure(const Param& p, std::string reason, bool schema) const {
    ValidationFailure f;
    f.kind = FailureKind::kParameter;
    f.parameter = p.name;
    f.schema = schema;
    f.reason = std::move(reason);
    return f;
  }

  // Checks one parameter's text against its schema.
  std::optional<ValidationFailure> CheckParam(const Param& p, std::string_view text) const {
    const Rule& sc = *p.schema;
    Scalar s;
    s.text = text;
    if (sc.types == kInteger || sc.types == kNumber) {
      s.type = sc.types;
      double d = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(d))
        return ParamFailure(p, fmt::format("must be {}", TypeName(sc.types)), true);
      s.number = d;
      s.integral = std::floor(d) == d;
      if (sc.types == kInteger && (!s.integral || text.find_first_of(".eE") != std::string_view::npos))
        return ParamFailure(p, "must be integer", true);
    } else if (sc.types == kBoolean) {
      s.type = kBoolean;
      if (text != "true" && text != "false") return ParamFailure(p, "must be boolean", true);
      s.b = text == "true";
    } else if (sc.types == 0 || sc.types == kString) {
      s.type = kString;
    } else {
      return ParamFailure(p, fmt::format("must be {}", TypeName(sc.types)), true);
    }
    if (sc.enum_values && !EnumHolds(*sc.enum_values, nullptr, s))
      return ParamFailure(p, "must be equal to one of the allowed values", true);
    if (auto reason = CheckScalar(sc, s); !reason.empty()) return ParamFailure(p, std::move(reason), true);
    return std::nullopt;
  }
};

RequestValidator::RequestValidator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RequestValidator::RequestValidator(RequestValidator&&) noexcept = default;
RequestValidator& RequestValidator::operator=(RequestValidator&&) noexcept = default;
RequestValidator::~RequestValidator() = default;

base::Result<RequestValidator> RequestValidator::Compile(const Document& doc, StringBounds bounds) {
  KM_ASSIGN_OR_RETURN(auto finder, RouteFinder::Build(doc));
  auto impl = std::make_unique<Impl>();
  impl->doc = &doc;
  impl->bounds = bounds;
  impl->any_param.max_length = bounds.parameter;
  impl->ops.resize(doc.operations().size());
  for (const Operation& op : doc.operations()) KM_TRY(impl->CompileOperation(op, finder.PathNames(op)));
  return RequestValidator(std::move(impl));
}

bool RequestValidator::HasBody(const Operation& op) const { return impl_->ops.at(op.index).body.declared; }
bool RequestValidator::ImageBody(const Operation& op) const { return impl_->ops.at(op.index).body.image; }

std::optional<ValidationFailure> RequestValidator::Validate(const Operation& op, const RequestInput& in,
                                                           Rewritten& out) const {
  const Compiled& c = impl_->ops.at(op.index);
  std::string decoded;  // a percent-encoded value, decoded
  for (const Param& p : c.params) {
    std::string_view text;
    bool present = false;
    if (p.in == ParameterIn::kPath) {
      if (p.path_index < in.path_values.size()) {
        text = in.path_values[p.path_index];
        present = true;
      }
      if (text.find('%') != std::string_view::npos) {
        auto d = DecodePathValue(text);
        if (!d) return impl_->ParamFailure(p, fmt::format("has an invalid escape: {}", d.error().message()), false);
        decoded = std::move(*d);
        text = decoded;
      }
    } else {
      std::string_view q = in.raw_query;
      while (!q.empty()) {
        const std::size_t amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string key_text;
        if (key.find_first_of("%+") != std::string_view::npos) {
          if (!DecodeQuery(key, key_text)) continue;
          key = key_text;
        }
        if (key != p.name) continue;
        if (value.find_first_of("%+") != std::string_view::npos) {
          if (!DecodeQuery(value, decoded))
            return impl_->ParamFailure(p, "has an invalid escape", false);
          text = decoded;
        } else {
          text = value;
        }
        present = true;
        break;
      }
    }
    if (!present) {
      if (p.in == ParameterIn::kQuery && p.default_value) {
        std::string q(out.raw_query ? *out.raw_query : std::string(in.raw_query));
        if (!q.empty()) q += '&';
        q += p.name;
        q += '=';
        const json::value& d = *p.default_value;
        q += d.is_string() ? std::string(d.get_string()) : json::serialize(d);
        out.raw_query = std::move(q);
        continue;
      }
      if (p.required)
        return impl_->ParamFailure(p, fmt::format("in {} is required", p.in == ParameterIn::kPath ? "path" : "query"),
                                   false);
      continue;
    }
    if (auto bad = impl_->CheckParam(p, text)) return bad;
  }

  const Body& b = c.body;
  const bool has_body = in.body != nullptr ? !in.body->empty() : in.has_body;
  if (!b.declared || in.skip_body) return std::nullopt;
  if (!has_body) {
    if (!b.required) return std::nullopt;
    ValidationFailure f;
    f.kind = FailureKind::kBody;
    f.reason = "is required";
    return f;
  }
  std::string_view media = in.content_type.substr(0, in.content_type.find(';'));
  media = TrimBlank(media);
  bool declared_type = false;
  for (const auto& t : b.media_types) declared_type = declared_type || EqualsLower(media, t);
  if (!declared_type) {
    ValidationFailure f;
    f.kind = FailureKind::kRequest;
    f.reason = media.empty() ? std::string("request has no content type")
                             : fmt::format("request content type \"{}\" is not one this operation takes", media);
    return f;
  }
  if (b.image || !EqualsLower(media, "application/json") || b.json_schema == nullptr)
    return std::nullopt;

  const FastVerdict fast = FastCheck(*b.json_schema, *in.body);
  if (fast == FastVerdict::kValid) return std::nullopt;
  // The parsed body lives in an arena; small bodies need no allocation.
  alignas(std::max_align_t) unsigned char arena[16384];
  json::monotonic_resource mr(arena, sizeof(arena));
  json::error_code ec;
  json::value v = json::parse(*in.body, ec, &mr);
  if (ec) {
    ValidationFailure f;
    f.kind = FailureKind::kBody;
    f.reason = fmt::format("is not valid JSON: {}", ec.message());
    return f;
  }
  if (fast == FastVerdict::kValidWithDefaults) {
    FillDefaults(*b.json_schema, v);
    out.body = json::serialize(v);
    return std::nullopt;
  }
  bool changed = false;
  if (auto bad = Check(*b.json_schema, v, changed)) {
    ValidationFailure f;
    f.kind = FailureKind::kBody;
    f.schema = true;
    for (auto it = bad->path.rbegin(); it != bad->path.rend(); ++it) {
      if (!f.location.empty()) f.location += '.';
      f.location += *it;
    }
    f.reason = std::move(bad->reason);
    return f;
  }
  if (changed) out.body = json::serialize(v);
  return std::nullopt;
}

}  // namespace kestramar::openapi
