#pragma once
// The API document as stored in the executable: the base64 text of its
// raw-DEFLATE compressed compact JSON, in pieces of 80 characters (the last
// one shorter). Generated into the build tree by tools/apigen/apigen.py.

#include <span>
#include <string_view>

namespace kestramar::apigen {

std::span<const std::string_view> SpecPieces();

}  // namespace kestramar::apigen
