#pragma once
// Tests only: a file's whole content. Header-only, so that it links into no
// production target.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestramar::base::testutil {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestramar::base::testutil
