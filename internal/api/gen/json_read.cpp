/*
 * Parses JSON text into a Boost.JSON tree and copies values out of it into record fields.
 * ParseAndRead builds the tree and passes a view of its root to the caller's reader, which
 * descends through AsObject, AsArray and the ReadJson overloads. A reader that fails records the
 * cause in the shared Error and returns false; the callers then prefix the path while unwinding,
 * and ParseAndRead turns the result into one failure. Views and keys point into the tree, so they
 * must not outlive that call.
 */
#include "internal/api/gen/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/api/gen/json.h"
#include "platform/base/rfc3339.h"

namespace kestramar::apigen::detail {
namespace json = boost::json;
namespace {

Kind KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return Kind::kNull;
    case json::kind::bool_: return Kind::kBool;
    case json::kind::int64: return Kind::kInt64;
    case json::kind::uint64: return Kind::kUint64;
    case json::kind::double_: return Kind::kDouble;
    case json::kind::string: return Kind::kString;
    case json::kind::array: return Kind::kArray;
    case json::kind::object: return Kind::kObject;
  }
  return Kind::kNull;
}

Value View(const json::value& v) { return Value(&v, KindOf(v)); }
// The cast relies on raw() holding a json::value, as it does for each Value made by View.
const json::value& Of(Value v) { return *static_cast<const json::value*>(v.raw()); }

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kDouble: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

bool WrongType(Value in, std::string_view want, Error& err) {
  return err.Fail(fmt::format("want {}, got {}", want, KindName(in.kind())));
}

// The buffer fits the longest output, 20 characters for an integer and 24 for a shortest-form
// double, so the result's error code is not consulted. A double with no fraction loses its point:
// 1.0 is written as 1.
void AppendNumber(std::string& out, const json::value& v) {
  char buf[32];
  std::to_chars_result r{};
  if (v.is_int64())
    r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
  else if (v.is_uint64())
    r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
  else
    r = std::to_chars(buf, buf + sizeof buf, v.get_double());  // shortest form
  out.append(buf, r.ptr);
}

// Compact text of any parsed value, members in the order received.
void AppendCompact(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: AppendNumber(out, v); return;
    case json::kind::string: AppendJson(out, std::string_view(v.get_string())); return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompact(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, std::string_view(m.key()));
        out.push_back(':');
        AppendCompact(out, m.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// `i` must be below size(), as nothing checks it here; a default Object has a null pointer and no
// members to ask for.
Member Object::member(std::size_t i) const {
  const auto& kv = static_cast<const json::object*>(obj_)->begin()[i];
  return {std::string_view(kv.key()), View(kv.value())};
}

Value Array::at(std::size_t i) const { return View(static_cast<const json::array*>(arr_)->data()[i]); }

bool Error::Fail(std::string problem) { return Fail(base::Failure(std::move(problem))); }

bool Error::Fail(base::Failure cause) {
  cause_.emplace(std::move(cause));
  return false;
}

// The innermost name arrives first. For a bad createdAt in the third device, In("createdAt"),
// At(2) and In("devices") give "createdAt", "[2].createdAt" and "devices[2].createdAt". No dot
// goes before a bracket, so nested lists read "[0][1]".
bool Error::In(std::string_view member) {
  if (path_.empty())
    path_.assign(member);
  else
    path_.insert(0, std::string(member) + (path_.front() == '[' ? "" : "."));
  return false;
}

bool Error::At(std::size_t index) {
  const std::string prefix = fmt::format("[{}]", index);
  path_.insert(0, path_.empty() || path_.front() == '[' ? prefix : prefix + ".");
  return false;
}

base::Failure Error::ToFailure() const {
  // The fallback covers a reader that returned false without calling Fail.
  const base::Failure cause = cause_ ? *cause_ : base::Failure("invalid value");
  return cause.Wrap(path_.empty() ? "json" : "json: " + path_);
}

// Null leaves `out` untouched, so it reads as empty only when the caller passes a fresh Object,
// whose size is 0. The same holds for AsArray.
bool AsObject(Value in, Object& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kObject) return WrongType(in, "object", err);
  const auto& obj = Of(in).get_object();
  out.obj_ = &obj;
  out.size_ = obj.size();
  return true;
}

bool AsArray(Value in, Array& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kArray) return WrongType(in, "array", err);
  const auto& arr = Of(in).get_array();
  out.arr_ = &arr;
  out.size_ = arr.size();
  return true;
}

bool ReadJson(Value in, std::string& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kString) return WrongType(in, "string", err);
  const auto& s = Of(in).get_string();
  // Copies the bytes, because the parsed string goes away with the arena.
  out.assign(s.data(), s.size());
  return true;
}

bool ReadJson(Value in, std::int64_t& out, Error& err) {
  switch (in.kind()) {
    case Kind::kNull: return true;
    case Kind::kInt64: out = Of(in).get_int64(); return true;
    // The parser picks the unsigned kind only for integers too large for int64, so
    // 9223372036854775808 ends here and no value that would fit is refused.
    case Kind::kUint64: return err.Fail(fmt::format("integer {} out of range", Of(in).get_uint64()));
    // A fraction or an exponent makes the number a double, so 1.0 and 1e2 are refused too,
    // although they are whole.
    case Kind::kDouble: {
      std::string text;
      AppendNumber(text, Of(in));
      return err.Fail(fmt::format("want integer, got number {}", text));
    }
    default: return WrongType(in, "integer", err);
  }
}

bool ReadJson(Value in, bool& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kBool) return WrongType(in, "boolean", err);
  out = Of(in).get_bool();
  return true;
}

bool ReadJson(Value in, float& out, Error& err) {
  double d = 0;
  switch (in.kind()) {
    case Kind::kNull: return true;
    case Kind::kInt64: d = static_cast<double>(Of(in).get_int64()); break;
    case Kind::kUint64: d = static_cast<double>(Of(in).get_uint64()); break;
    case Kind::kDouble: d = Of(in).get_double(); break;
    default: return WrongType(in, "number", err);
  }
  // Checked before the cast, since converting a double beyond float's range is undefined
  // behaviour. 1e39 fails with "number 1e+39 out of range"; a value within range is merely rounded
  // to the nearest float.
  if (std::abs(d) > std::numeric_limits<float>::max()) {
    std::string text;
    AppendNumber(text, Of(in));
    return err.Fail(fmt::format("number {} out of range", text));
  }
  out = static_cast<float>(d);
  return true;
}

bool ReadJson(Value in, Time& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kString) return WrongType(in, "string", err);
  auto t = base::ParseRfc3339(std::string_view(Of(in).get_string()));
  // Passes on the parser's own failure as the cause, and `out` is assigned only after success, so
  // a bad time leaves the old value.
  if (!t) return err.Fail(std::move(t).error());
  out = *t;
  return true;
}

bool ReadJson(Value in, Email& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kString) return WrongType(in, "string", err);
  auto e = Email::Parse(std::string_view(Of(in).get_string()));
  if (!e) return err.Fail(std::move(e).error());
  out = std::move(*e);
  return true;
}

// Has no null check, unlike the other readers: null becomes the text "null". In an optional the
// outer reader handles null first and leaves it empty.
bool ReadJson(Value in, RawJson& out, Error&) {
  out.text.clear();
  AppendCompact(out.text, Of(in));
  return true;
}

bool ReadJson(Value in, JsonMap& out, Error& err) {
  if (in.IsNull()) return true;
  if (in.kind() != Kind::kObject) return WrongType(in, "object", err);
  // An object replaces the earlier entries rather than merging with them, while null above keeps
  // them. A member whose value is null stays in the map, with the text "null".
  out.clear();
  for (const auto& m : Of(in).get_object()) {
    RawJson v;
    AppendCompact(v.text, m.value());
    out.insert_or_assign(std::string(m.key()), std::move(v));
  }
  return true;
}

// `out` must point to the type that `read` casts it back to. When `read` fails, the fields read
// before the failure stay written.
base::Status ParseAndRead(std::string_view text, void* out, bool (*read)(Value, void*, Error&)) {
  // One arena for the whole tree, sized for a typical body; it grows as
  // needed and goes at once when the decode ends.
  json::monotonic_resource arena(text.size() + 256);
  json::parser parser(json::storage_ptr(), json::parse_options{});
  // The tree's storage is set here, not in the constructor, whose first argument serves only the
  // parser's temporary memory. The storage pointer does not own the arena, so the arena must stay
  // declared before the parser and `root` to be destroyed after them.
  parser.reset(json::storage_ptr(&arena));
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) return base::Fail(fmt::format("json: invalid JSON at offset {}: {}", used, ec.message()));
  // Reached only after a complete parse; release() throws if the parser holds no finished value.
  const json::value root = parser.release();
  Error err;
  if (!read(View(root), out, err)) return base::Fail(err.ToFailure());
  return base::Ok();
}

}  // namespace kestramar::apigen::detail
