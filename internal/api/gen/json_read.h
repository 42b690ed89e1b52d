#pragma once
// The readers behind the generated DecodeJson functions; only the generated
// units include this. The parsed tree (Boost.JSON) stays in json_read.cpp:
// the generated code walks it through the small views below.
//
// Every reader takes a view of one value and a destination and returns
// false with `err` filled when the value has the wrong JSON type or a bad
// time or e-mail address. Null is no value: it leaves the destination as it
// is, and empties an optional. The record readers prefix the failure with
// their member name on the way out ("devices[2].createdAt").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/record_types.h"

namespace kestramar::apigen::detail {

class Error;

enum class Kind : std::uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

// A view of one parsed value, valid while the parse that made it lasts.
class Value {
 public:
  Value(const void* v, Kind kind) : v_(v), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  const void* raw() const { return v_; }

 private:
  const void* v_;
  Kind kind_;
};

struct Member {
  std::string_view key;
  Value value;
};

class Object {
 public:
  std::size_t size() const { return size_; }
  Member member(std::size_t i) const;

 private:
  friend bool AsObject(Value in, Object& out, Error& err);
  const void* obj_ = nullptr;
  std::size_t size_ = 0;
};

class Array {
 public:
  std::size_t size() const { return size_; }
  Value at(std::size_t i) const;

 private:
  friend bool AsArray(Value in, Array& out, Error& err);
  const void* arr_ = nullptr;
  std::size_t size_ = 0;
};

// Why and where a value failed to decode. The path grows from the inside
// out as the failure travels up through the records and lists.
class Error {
 public:
  // Set the failure; return false, for `return err.Fail(...)`.
  bool Fail(std::string problem);
  bool Fail(base::Failure cause);
  // Prefix the path with a member name or a list index; return false.
  bool In(std::string_view member);
  bool At(std::size_t index);

  // "json: <path>: <cause>", wrapping the cause.
  base::Failure ToFailure() const;

 private:
  std::string path_;
  std::optional<base::Failure> cause_;
};

// An object, or an empty one for null; otherwise a type failure.
bool AsObject(Value in, Object& out, Error& err);
bool AsArray(Value in, Array& out, Error& err);

bool ReadJson(Value in, std::string& out, Error& err);
bool ReadJson(Value in, std::int64_t& out, Error& err);
bool ReadJson(Value in, bool& out, Error& err);
bool ReadJson(Value in, float& out, Error& err);
bool ReadJson(Value in, Time& out, Error& err);
bool ReadJson(Value in, Email& out, Error& err);
// Any value, null included, as compact text.
bool ReadJson(Value in, RawJson& out, Error& err);
bool ReadJson(Value in, JsonMap& out, Error& err);

template <class E>
bool ReadJson(Value in, StringEnum<E>& out, Error& err) {
  return ReadJson(in, out.mutable_value(), err);
}

template <class T>
bool ReadJson(Value in, std::vector<T>& out, Error& err);

template <class T>
bool ReadJson(Value in, std::optional<T>& out, Error& err) {
  if (in.IsNull()) {
    out.reset();
    return true;
  }
  return ReadJson(in, out.emplace(), err);
}

template <class T>
bool ReadJson(Value in, std::vector<T>& out, Error& err) {
  if (in.IsNull()) return true;
  Array arr;
  if (!AsArray(in, arr, err)) return false;
  out.clear();
  out.resize(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i)
    if (!ReadJson(arr.at(i), out[i], err)) return err.At(i);
  return true;
}

// Parses `text` (the whole of it must be one JSON value) and hands the root
// to `read`.
base::Status ParseAndRead(std::string_view text, void* out, bool (*read)(Value, void*, Error&));

// `out` reset and filled from `text`.
template <class T>
base::Status Decode(std::string_view text, T& out) {
  out = T{};
  return ParseAndRead(text, &out, [](Value v, void* p, Error& e) { return ReadJson(v, *static_cast<T*>(p), e); });
}

}  // namespace kestramar::apigen::detail
