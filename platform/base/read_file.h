#pragma once
// Reading a whole file, with the system's reason on failure.

#include <optional>
#include <string>

#include "platform/base/result.h"

namespace kestramar::base {

// The file's bytes; absent when there is no file at `path`. Other failures
// read "open PATH: reason" or "read PATH: reason".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// The same, with a missing file a failure too ("open PATH: No such file or
// directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace kestramar::base
