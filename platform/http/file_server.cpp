#include "platform/http/file_server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/http/internal.h"

namespace kestramar::http {

namespace {

std::string ContentTag(std::string_view content) {
  // FNV-1a, 64 bits: stable across builds and cheap for large sets.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{:x}\"", h, content.size());
}

}  // namespace

void MemoryFileSystem::Add(std::string path, std::string content, std::optional<base::TimePoint> mod_time) {
  auto owned = std::make_shared<const std::string>(std::move(content));
  Entry e{owned, *owned, mod_time, ContentTag(*owned)};
  files_[std::move(path)] = std::move(e);
}

void MemoryFileSystem::AddStatic(std::string path, std::string_view content) {
  files_[std::move(path)] = Entry{nullptr, content, std::nullopt, ContentTag(content)};
}

std::optional<File> MemoryFileSystem::Open(std::string_view path) const {
  if (auto it = files_.find(path); it != files_.end()) {
    File f;
    f.content = it->second.content;
    f.owned = it->second.owned;
    f.mod_time = it->second.mod_time;
    f.etag = it->second.etag;
    return f;
  }
  std::string prefix(path);
  if (!prefix.empty()) prefix += '/';
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.starts_with(prefix)) {
    File f;
    f.is_dir = true;
    return f;
  }
  return std::nullopt;
}

std::vector<std::string> MemoryFileSystem::Entries(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    std::string_view name = rest.substr(0, rest.find('/'));
    // Paths sharing a directory are neighbours in the map.
    if (out.empty() || out.back() != name) out.emplace_back(name);
  }
  return out;
}

namespace {

class DirFs final : public FileSystem {
 public:
  explicit DirFs(std::string root) : root_(std::move(root)) {}
  std::optional<File> Open(std::string_view path) const override {
    if (CleanPath(path).substr(1) != path) return std::nullopt;  // only clean relative paths
    std::string full = root_ + "/" + std::string(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return std::nullopt;
    File f;
    f.mod_time = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      f.is_dir = true;
      return f;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    f.owned = std::make_shared<const std::string>(ss.str());
    f.content = *f.owned;
    return f;
  }
  std::vector<std::string> Entries(std::string_view dir) const override {
    std::vector<std::string> out;
    if (!dir.empty() && CleanPath(dir).substr(1) != dir) return out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + std::string(dir), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<const FileSystem> DirFileSystem(std::string root) { return std::make_shared<DirFs>(std::move(root)); }

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string_view ContentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext = std::string(name.substr(dot));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view() : it->second;
}

namespace {

std::optional<base::TimePoint> ParseHttpDate(std::string_view text) {
  std::string s(text);
  struct tm tm {};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

std::int64_t Seconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether an If-Match / If-None-Match list holds `etag`.
bool TagListMatches(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*") return true;
    if (weak) {
      if (strip(t) == strip(etag)) return true;
    } else if (!t.starts_with("W/") && !etag.starts_with("W/") && t == etag) {
      return true;
    }
  }
  return false;
}

struct Range {
  std::uint64_t start, length;
};

// Parses a Range header; nothing for a malformed one, an empty list when
// no range overlaps the content.
std::optional<std::vector<Range>> ParseRanges(std::string_view h, std::uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  std::vector<Range> out;
  bool any_overlap = false;
  while (!h.empty()) {
    auto comma = h.find(',');
    std::string_view r = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
    if (r.empty()) continue;
    auto dash = r.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = r.substr(0, dash), b = r.substr(dash + 1);
    auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
      if (s.empty() || s.size() > 19) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    };
    if (a.empty()) {
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      std::uint64_t len = std::min(*n, size);
      if (len > 0) {
        out.push_back({size - len, len});
        any_overlap = true;
      }
      continue;
    }
    auto start = num(a);
    if (!start) return std::nullopt;
    std::uint64_t end;
    if (b.empty()) {
      end = size == 0 ? 0 : size - 1;
    } else {
      auto e = num(b);
      if (!e || *e < *start) return std::nullopt;
      end = std::min(*e, size == 0 ? 0 : size - 1);
    }
    if (*start >= size) continue;  // no overlap
    out.push_back({*start, end - *start + 1});
    any_overlap = true;
  }
  if (!any_overlap) out.clear();
  return out;
}

void NotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const File& f) {
  auto& h = w.Header();
  const bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";
  if (!f.etag.empty()) h.Set("ETag", f.etag);
  if (f.mod_time && Seconds(*f.mod_time) > 0) h.Set("Last-Modified", internal::HttpDate(*f.mod_time));

  // Preconditions.
  const auto& rh = r.Header();
  if (rh.Has("If-Match")) {
    if (!TagListMatches(rh.Get("If-Match"), f.etag, false)) {
      w.WriteHeader(412);
      return;
    }
  } else if (auto ius = rh.Get("If-Unmodified-Since"); !ius.empty() && f.mod_time) {
    if (auto t = ParseHttpDate(ius); t && Seconds(*f.mod_time) > Seconds(*t)) {
      w.WriteHeader(412);
      return;
    }
  }
  if (rh.Has("If-None-Match")) {
    if (TagListMatches(rh.Get("If-None-Match"), f.etag, true)) {
      if (get_or_head) {
        NotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  } else if (auto ims = rh.Get("If-Modified-Since"); !ims.empty() && get_or_head && f.mod_time) {
    if (auto t = ParseHttpDate(ims); t && Seconds(*f.mod_time) <= Seconds(*t)) {
      NotModified(w);
      return;
    }
  }

  std::string ctype(ContentTypeFor(name));
  if (!h.Has("Content-Type")) h.Set("Content-Type", ctype.empty() ? "application/octet-stream" : ctype);
  h.Set("Accept-Ranges", "bytes");
  const std::uint64_t size = f.content.size();

  std::string_view range = rh.Get("Range");
  if (!range.empty() && get_or_head) {
    if (auto ir = rh.Get("If-Range"); !ir.empty()) {
      bool same;
      if (ir.starts_with("\"") || ir.starts_with("W/")) {
        same = TagListMatches(ir, f.etag, false) && ir != "*";
      } else {
        auto t = ParseHttpDate(ir);
        same = t && f.mod_time && Seconds(*t) == Seconds(*f.mod_time);
      }
      if (!same) range = {};
    }
  }
  if (!range.empty() && get_or_head) {
    auto ranges = ParseRanges(range, size);
    if (!ranges || ranges->empty()) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      WriteError(w, 416, ranges ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    std::uint64_t sum = 0;
    for (const auto& rg : *ranges) sum += rg.length;
    if (sum <= size) {
      if (ranges->size() == 1) {
        const auto& rg = ranges->front();
        h.Set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
        h.Set("Content-Length", std::to_string(rg.length));
        w.WriteHeader(206);
        if (r.Method() != "HEAD") w.Write(f.content.substr(rg.start, rg.length));
        return;
      }
      std::random_device rd;
      std::string boundary = fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
      std::string body;
      for (const auto& rg : *ranges) {
        body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                            h.Get("Content-Type"), rg.start, rg.start + rg.length - 1, size);
        body += f.content.substr(rg.start, rg.length);
        body += "\r\n";
      }
      body += fmt::format("--{}--\r\n", boundary);
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      h.Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      if (r.Method() != "HEAD") w.Write(body);
      return;
    }
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.Method() != "HEAD") w.Write(f.content);
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
  return Plain([fs](ResponseWriter& w, Request& r) {
    std::string path = CleanPath(r.Path()).substr(1);
    auto f = fs->Open(path);
    if (!f || f->is_dir) {
      WriteNotFound(w);
      return;
    }
    ServeContent(w, r, path, *f);
  });
}

}  // namespace kestramar::http
