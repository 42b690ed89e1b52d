#pragma once
// The product name and the version fixed when the executable is built.

#include <string_view>

namespace kestramar::cmd {

inline constexpr std::string_view kProduct = "Kestramar";
inline constexpr std::string_view kVersion = KM_VERSION;

}  // namespace kestramar::cmd
