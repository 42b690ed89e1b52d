/*
 * Keeps each value in a file whose path below the root is its key, and each lock as a file in the
 * "locks" directory there. The methods validate a key before building a path from it, so its
 * segments cannot climb out of the root. Store fills a temporary file and renames it over the
 * target, and List skips names with the temporary mark, so a value being written is not seen under
 * its key. Lock and Unlock communicate only through the existence of the lock file, which makes
 * them work between processes too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

#include "platform/acme/storage.h"
#include "platform/acme/wait.h"
#include "platform/base/encoding.h"

namespace kestramar::acme {

namespace fs = std::filesystem;

namespace {

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == '+';
}

// Reads errno, so call it before any cleanup that could overwrite it.
std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Creates the missing directories from the top down, open to their owner only. One that exists
// already is accepted, so concurrent callers can create the same path.
base::Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // An absolute path yields its root first: for "/a/b" the steps are "/", "/a" and "/a/b", and
    // "/" needs no mkdir.
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir", cur.string()));
  }
  return base::Ok();
}

class FileStorage final : public Storage {
 public:
  FileStorage(std::string root, std::chrono::seconds stale_after)
      : root_(std::move(root)), stale_after_(stale_after) {}

  base::Status Store(const base::Context&, std::string_view key, std::string_view value) override {
    KM_TRY(ValidateKey(key));
    fs::path path = Path(key);
    KM_TRY(MakeDirs(path.parent_path()));
    // The temporary file sits beside its target because rename cannot cross file systems. Process
    // id and random number keep writers apart, and List recognises ".tmp-", so the two must change
    // together.
    std::string tmp = fmt::format("{}.tmp-{}-{:x}", path.string(), ::getpid(), Random());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(Errno("create", tmp));
    size_t off = 0;
    // write may accept only part of the data: off advances by what was taken, and an interrupted
    // call is repeated from the same place.
    while (off < value.size()) {
      ssize_t n = ::write(fd, value.data() + off, value.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The text is built first because close and unlink may change errno.
        auto err = Errno("write", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(err);
      }
      off += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that the key is not switched to contents still
    // waiting to be written.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      auto err = Errno("sync", tmp);
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    // Replaces an existing value in one step; a reader that has the old file open keeps reading
    // the old contents.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      auto err = Errno("rename", tmp);
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    return base::Ok();
  }

  base::Result<std::string> Load(const base::Context&, std::string_view key) override {
    KM_TRY(ValidateKey(key));
    fs::path path = Path(key);
    std::error_code ec;
    // A directory counts as not existing here, although Exists returns true for it.
    if (!fs::is_regular_file(path, ec)) return base::Fail(base::Failure::Of(kNotExist).Wrap(std::string(key)));
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(Errno("open", path.string()));
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Fail(Errno("read", path.string()));
    return out;
  }

  base::Status Delete(const base::Context&, std::string_view key) override {
    KM_TRY(ValidateKey(key));
    std::error_code ec;
    // Removes a whole subtree when the key names a directory. An absent path is no error to
    // remove_all but a count of zero, hence the separate test below.
    auto n = fs::remove_all(Path(key), ec);
    if (ec) return base::Fail(fmt::format("delete {}: {}", key, ec.message()));
    if (n == 0) return base::Fail(base::Failure::Of(kNotExist).Wrap(std::string(key)));
    return base::Ok();
  }

  bool Exists(const base::Context&, std::string_view key) override {
    if (!ValidateKey(key)) return false;
    std::error_code ec;
    return fs::exists(Path(key), ec);
  }

  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view dir, bool recursive) override {
    if (!dir.empty()) KM_TRY(ValidateKey(dir));
    fs::path base_path = dir.empty() ? fs::path(root_) : Path(dir);
    std::vector<std::string> out;
    std::error_code ec;
    // A directory that is not there gives an empty list, not a failure.
    if (!fs::is_directory(base_path, ec)) return out;
    auto add = [&](const fs::directory_entry& e) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) return;  // a write in progress
      // A recursive listing holds only the entries that are not directories; a flat one names
      // subdirectories as well.
      if (recursive && e.is_directory()) return;
      // Entries are relative to the root, not to dir, so they can be passed back as keys: listing
      // "a" yields "a/b", not "b".
      std::string rel = fs::relative(e.path(), root_, ec).generic_string();
      if (!dir.empty() || rel != "locks") out.push_back(rel);
    };
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(base_path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        add(*it);
      }
    } else {
      for (auto it = fs::directory_iterator(base_path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        add(*it);
      }
    }
    // An iteration error ends either loop early, and the partial list is then discarded.
    if (ec) return base::Fail(fmt::format("list {}: {}", dir, ec.message()));
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Result<KeyInfo> Stat(const base::Context&, std::string_view key) override {
    KM_TRY(ValidateKey(key));
    fs::path path = Path(key);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // ENOTDIR arises when a parent segment is a file, as for "a/b" where "a" holds a value; the
      // key cannot exist then either.
      if (errno == ENOENT || errno == ENOTDIR) return base::Fail(base::Failure::Of(kNotExist).Wrap(std::string(key)));
      return base::Fail(Errno("stat", path.string()));
    }
    KeyInfo info;
    info.key = std::string(key);
    info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.is_terminal = S_ISREG(st.st_mode);
    if (info.is_terminal) info.size = static_cast<int64_t>(st.st_size);
    return info;
  }

  // Waits until it can create the lock file, or until the sleep between attempts fails. The file's
  // age counts from its creation and is not refreshed here, so stale_after_ must exceed the
  // longest time a lock is held.
  base::Status Lock(const base::Context& ctx, std::string_view name) override {
    KM_TRY(ValidateKey(name));
    if (name.find('/') != std::string_view::npos) return base::Fail("acme storage: lock name must be one segment");
    fs::path dir = fs::path(root_) / "locks";
    KM_TRY(MakeDirs(dir));
    std::string path = (dir / (std::string(name) + ".lock")).string();
    for (;;) {
      // O_EXCL makes the check and the creation one step: of several contenders only one gets the
      // descriptor.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The process id is merely informative; no code here reads it back, so a failed write does
        // not matter.
        std::string owner = fmt::format("{}\n", ::getpid());
        (void)!::write(fd, owner.data(), owner.size());
        ::close(fd);
        return base::Ok();
      }
      if (errno != EEXIST) return base::Fail(Errno("lock", path));
      struct stat st {};
      // If stat fails, the lock may just have been released, and the loop tries again after the
      // pause.
      if (::stat(path.c_str(), &st) == 0) {
        const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        auto age = std::chrono::system_clock::now() - modified;
        if (age > stale_after_) {
          ::unlink(path.c_str());  // its holder is gone
          continue;
        }
      }
      KM_TRY(SleepFor(ctx, std::chrono::milliseconds(100)));
    }
  }

  base::Status Unlock(const base::Context&, std::string_view name) override {
    KM_TRY(ValidateKey(name));
    std::string path = (fs::path(root_) / "locks" / (std::string(name) + ".lock")).string();
    // A lock file that is already gone counts as unlocked, since a waiter may have removed it as
    // stale.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(Errno("unlock", path));
    return base::Ok();
  }

 private:
  fs::path Path(std::string_view key) const { return fs::path(root_) / std::string(key); }
  static uint64_t Random() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
  }

  std::string root_;
  std::chrono::seconds stale_after_;
};

}  // namespace

base::Status ValidateKey(std::string_view key) {
  if (key.empty()) return base::Fail("acme storage: empty key");
  size_t start = 0;
  // The bound includes key.size() so that a trailing slash is caught: for "a/" the second round
  // starts at 2 and finds an empty segment. For "a", start becomes 2, past the size of 1, and the
  // loop ends.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view seg = key.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." ||
        !std::all_of(seg.begin(), seg.end(), [](char c) { return KeyChar(c); })) {
      return base::Fail("acme storage: invalid key " + base::Quote(key));
    }
    start = end + 1;
  }
  return base::Ok();
}

// Turns free text into one segment that ValidateKey accepts: "*.Zone.test" becomes "_.zone.test".
// A slash is replaced too, so the result never spans directories.
std::string SafeSegment(std::string_view text) {
  std::string out = base::ToLower(text);
  for (char& c : out) {
    if (!KeyChar(c)) c = '_';
  }
  // These three would be refused as segments; the prefix turns them into "_", "_." and "_..".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::shared_ptr<Storage> NewFileStorage(std::string root, std::chrono::seconds stale_after) {
  return std::make_shared<FileStorage>(std::move(root), stale_after);
}

}  // namespace kestramar::acme
