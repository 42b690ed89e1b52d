#pragma once
// Helpers for this package's tests: shell commands and temporary folders.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <string>

#include "platform/base/testing/shell.h"

namespace kestramar::server::testutil {

using base::testutil::CmdResult;
using base::testutil::Sh;

// A fresh folder, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() / fmt::format("km-server-{}-{}", getpid(), seq++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kestramar::server::testutil
