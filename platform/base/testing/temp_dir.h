#pragma once
// Tests only: a fresh temporary directory, removed with everything in it
// when the object goes. Header-only, so that it links into no production
// target.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kestramar::base::testutil {

class TempDir {
 public:
  // A directory "<prefix>XXXXXX" under the system's temporary directory.
  explicit TempDir(std::string_view prefix = "km-") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kestramar::base::testutil
