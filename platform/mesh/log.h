#pragma once
// The log function the mesh components write through: one line per call,
// without a trailing newline. Lines that only matter when debugging start
// with "[v1] ".

#include <functional>
#include <string_view>

namespace kestramar::mesh {

using LogFunc = std::function<void(std::string_view line)>;

}  // namespace kestramar::mesh
