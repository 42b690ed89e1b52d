/*
 * Reads a file through raw descriptors into a string, keeping "no such file" apart from other
 * failures; ReadWholeFile builds on ReadFileIfExists and turns absence into a failure.
 */
#include "platform/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kestramar::base {

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  struct stat sb {};
  // The size is only a hint to save reallocations; the loop reads to the end even if the file
  // grows or reports size 0.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto read = ReadFileIfExists(path);
  if (!read) return Fail(std::move(read).error());
  // Rebuilds the message an open failure would have given.
  if (!*read) return Fail(fmt::format("open {}: {}", path, std::strerror(ENOENT)));
  return std::move(**read);
}

}  // namespace kestramar::base
