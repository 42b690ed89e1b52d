#pragma once
// Read-only file sets and a file server with byte ranges and conditional
// requests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/http/handler.h"

namespace kestramar::http {

struct File {
  bool is_dir = false;
  std::string_view content;                 // valid while `owned` or the file set lives
  std::shared_ptr<const std::string> owned;  // set when the bytes were read for this call
  std::optional<base::TimePoint> mod_time;
  std::string etag;  // a quoted entity tag, or empty
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `path` is clean and relative: "assets/app.js", "" for the root.
  virtual std::optional<File> Open(std::string_view path) const = 0;
  // The names directly under directory `dir` (clean and relative, "" for
  // the root), in byte order; nothing for a set that cannot list.
  virtual std::vector<std::string> Entries(std::string_view dir) const {
    (void)dir;
    return {};
  }
};

// Files held in memory (or in static storage, such as bytes linked into
// the executable); directories are implied by the paths. Each file gets a
// strong entity tag derived from its content.
class MemoryFileSystem final : public FileSystem {
 public:
  void Add(std::string path, std::string content, std::optional<base::TimePoint> mod_time = {});
  // Keeps a view: `content` must outlive the file set.
  void AddStatic(std::string path, std::string_view content);
  std::optional<File> Open(std::string_view path) const override;
  std::vector<std::string> Entries(std::string_view dir) const override;
  std::size_t size() const { return files_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> owned;
    std::string_view content;
    std::optional<base::TimePoint> mod_time;
    std::string etag;
  };
  std::map<std::string, Entry, std::less<>> files_;
};

// The files under a directory of the host, read on every request.
std::shared_ptr<const FileSystem> DirFileSystem(std::string root);

// Resolves "." and "..", merges slashes and drops a trailing slash; the
// result is rooted ("/" for nothing left).
std::string CleanPath(std::string_view path);

// The media type for a file name's extension, empty when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Answers `r` with `f`: Content-Type from the name (unless already set),
// ETag and Last-Modified when known, If-Match, If-Unmodified-Since,
// If-None-Match and If-Modified-Since, and Range with If-Range (one range
// as 206, several as multipart/byteranges, unsatisfiable ones as 416).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const File& f);

// Serves the file named by the request path from `fs`; directories and
// missing files are 404.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

}  // namespace kestramar::http
