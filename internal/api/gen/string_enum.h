#pragma once
// The base of the API's string enumerations.
//
// An enumeration type is a string that carries its type: any text fits,
// values outside the listed ones included, so a value the client sent
// survives decoding unchanged. Each generated type adds named constants
// for its values and Valid(); nothing calls Valid implicitly.
//
//   struct DeviceKind : StringEnum<DeviceKind> {
//     using StringEnum::StringEnum;
//     static constexpr std::string_view kOtgUser = "otg_user";
//     bool Valid() const;
//   };
//   DeviceKind k = DeviceKind::kOtgUser;
//   if (k == DeviceKind::kOtgUser) ...

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace kestramar::apigen {

template <class Derived>
class StringEnum {
 public:
  StringEnum() = default;
  StringEnum(std::string_view value) : value_(value) {}  // NOLINT: a constant converts implicitly
  explicit StringEnum(std::string value) : value_(std::move(value)) {}
  explicit StringEnum(const char* value) : value_(value) {}

  const std::string& value() const { return value_; }
  std::string& mutable_value() { return value_; }

  friend bool operator==(const Derived& a, const Derived& b) { return a.value_ == b.value_; }
  friend bool operator==(const Derived& a, std::string_view b) { return a.value_ == b; }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) { return a.value_ <=> b.value_; }

 private:
  std::string value_;
};

}  // namespace kestramar::apigen
