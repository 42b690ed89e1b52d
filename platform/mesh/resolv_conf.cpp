/*
 * Points the system's resolver file at the configured nameservers and later puts the original
 * back. SetDNS writes our file or restores, Close and the destructor restore, and CleanUpOsDns
 * does so for a file left by an earlier process. The first line of our file is the mark of
 * ownership, checked before a restore so that someone else's file is not overwritten. active_ says
 * that the backup holds the original; it and in_place_ are guarded by mu_, which the methods
 * ending in Locked expect to be held.
 */
#include "platform/mesh/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fmt/format.h"
#include "platform/base/read_file.h"

namespace kestramar::mesh {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// ParseFile cuts the text here, so anything past the first 1 MiB is ignored.
constexpr std::size_t kMaxFile = 1024 * 1024;

std::string BackupPath(const std::string& path) { return path + ".kestramar-backup"; }

// A later run compares this line byte for byte to recognise our file, so it must depend on nothing
// but the interface and path. With other wording, files left by an earlier build would no longer
// be restored.
std::string FirstLine(const std::string& interface, const std::string& path) {
  return fmt::format("# written by kestramar for {}; the original is {}", interface, BackupPath(path));
}

base::Failure Errno(const std::string& what, int err) {
  return base::Failure(fmt::format("resolv.conf: {}: {}", what, std::strerror(err)));
}

// lstat does not follow links, so a symlink whose target is gone still exists here and can be
// moved aside.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whether the file at `path` begins with `line` and a newline.
bool StartsWithLine(const std::string& path, const std::string& line) {
  // A file that is missing, empty or unreadable counts as not ours.
  auto text = base::ReadFileIfExists(path);
  if (!text || !*text) return false;
  return (*text)->size() > line.size() && (*text)->compare(0, line.size(), line) == 0 && (**text)[line.size()] == '\n';
}

// A rename or removal is sure to survive a power loss only once the folder holding the name is
// synced too.
base::Status SyncFolder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + dir, errno));
  int rc = fsync(fd);
  // Saved first, as close may change errno.
  int err = errno;
  close(fd);
  if (rc != 0) return base::Fail(Errno("sync " + dir, err));
  return base::Ok();
}

base::Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write " + path, errno));
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the caller renames the file, so that a crash cannot leave the final name on
  // missing contents.
  if (fsync(fd) != 0) return base::Fail(Errno("sync " + path, errno));
  return base::Ok();
}

// `bytes` as the new file at `path`: a fresh temporary file beside it,
// synced, renamed over it, the folder synced.
base::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".kestramar-tmp";
  // A temporary file left by a crash would make O_EXCL below fail.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Fail(Errno("remove " + tmp, errno));
  // The umask still applies: 0644 under a umask of 077 gives 0600.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(Errno("create " + tmp, errno));
  auto st = WriteAll(fd, bytes, tmp);
  close(fd);
  // rename swaps the name in one step, so readers see the old file or the whole new one.
  if (st && rename(tmp.c_str(), path.c_str()) != 0) st = base::Fail(Errno("rename " + tmp, errno));
  if (!st) {
    unlink(tmp.c_str());
    return st;
  }
  // A failure here is reported although the new file is already in place.
  return SyncFolder(path);
}

// `bytes` written over the file at `path` itself (a mount point).
base::Status RewriteInPlace(const std::string& path, std::string_view bytes) {
  // The file is emptied before the new bytes arrive, so a reader may briefly see it incomplete.
  // There is no O_CREAT: the file must exist.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + path, errno));
  auto st = WriteAll(fd, bytes, path);
  close(fd);
  return st;
}

// Puts the backup back over `path`: renamed when it can be, copied into
// the file when that is a mount point.
base::Status PutBack(const std::string& path, const std::string& backup, bool in_place) {
  if (!in_place) {
    if (rename(backup.c_str(), path.c_str()) == 0) return SyncFolder(path);
    // EBUSY means a mount point after all, which callers restoring after a crash cannot know, so
    // it falls through to the copy.
    if (errno != EBUSY) return base::Fail(Errno("restore " + path, errno));
  }
  auto original = base::ReadWholeFile(backup);
  if (!original) return base::Fail(original.error().Wrap("resolv.conf"));
  KM_TRY(RewriteInPlace(path, *original));
  // Removed only after the original is written and synced; until then a failure leaves the backup
  // for another try.
  if (unlink(backup.c_str()) != 0) return base::Fail(Errno("remove " + backup, errno));
  return SyncFolder(backup);
}

std::string Render(const std::string& first_line, const OsDnsConfig& c) {
  std::string out = first_line + "\n";
  for (const netip::Addr& a : c.nameservers) out += "nameserver " + a.ToString() + "\n";
  if (!c.search_domains.empty()) {
    out += "search";
    for (std::string d : c.search_domains) {
      // "corp.example." is written as "corp.example", and a lone "." is left out.
      if (!d.empty() && d.back() == '.') d.pop_back();
      if (!d.empty()) out += " " + d;
    }
    out += "\n";
  }
  if (!c.options.empty()) {
    out += "options";
    for (const std::string& o : c.options) out += " " + o;
    out += "\n";
  }
  return out;
}

base::Result<OsDnsConfig> ParseFile(const std::string& path) {
  KM_ASSIGN_OR_RETURN(auto text, base::ReadFileIfExists(path));
  // A missing file gives an empty configuration, not an error.
  if (!text) return OsDnsConfig{};
  if (text->size() > kMaxFile) text->resize(kMaxFile);
  return ParseResolvConf(*text);
}

}  // namespace

OsDnsConfig ParseResolvConf(std::string_view text) {
  OsDnsConfig out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) continue;
    if (std::size_t c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      // Counting "\r" as a blank keeps it out of the last word when lines end in "\r\n".
      std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t\r");
      words.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // A keyword without a value is ignored, so a bare "search" does not clear earlier domains.
    if (words.size() < 2) continue;
    if (words[0] == "nameserver") {
      if (auto a = netip::Addr::Parse(words[1])) out.nameservers.push_back(*a);
    } else if (words[0] == "search" || words[0] == "domain") {
      // Replaces rather than adds: "search a b" followed by "domain c" leaves just c.
      out.search_domains.assign(words.begin() + 1, words.end());
    }
  }
  return out;
}

base::Result<std::unique_ptr<ResolvConfDns>> ResolvConfDns::Create(std::string interface, ResolvConfOptions options) {
  const std::string& path = options.path;
  // Either permission will do: a rename needs the folder writable, rewriting a mount point needs
  // the file writable.
  bool writable = Exists(path) ? access(path.c_str(), W_OK) == 0 : false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!writable && access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) {
    return base::Fail(fmt::format("resolv.conf: {} is not writable", path));
  }
  std::error_code ec;
  // Fails with ec set when the path is not a symlink, and then there is nothing to report.
  auto target = std::filesystem::read_symlink(path, ec);
  if (!ec && target.string().find("systemd/resolve") != std::string::npos && options.log) {
    options.log(fmt::format("resolv.conf: {} belongs to systemd-resolved ({}); it is replaced like any file while the "
                            "tunnel sets DNS",
                            path, target.string()));
  }
  return std::unique_ptr<ResolvConfDns>(new ResolvConfDns(std::move(interface), std::move(options)));
}

// backup_ is built from opt_.path, so opt_ must stay declared before it.
ResolvConfDns::ResolvConfDns(std::string interface, ResolvConfOptions options)
    : interface_(std::move(interface)), opt_(std::move(options)), backup_(BackupPath(opt_.path)) {}

ResolvConfDns::~ResolvConfDns() { Close(); }

void ResolvConfDns::Log(const std::string& line) const {
  if (opt_.log) opt_.log(line);
}

base::Status ResolvConfDns::SetDNS(const OsDnsConfig& config) {
  std::lock_guard lock(mu_);
  if (config.Empty()) return RestoreLocked();
  return WriteOursLocked(config);
}

base::Status ResolvConfDns::WriteOursLocked(const OsDnsConfig& config) {
  const std::string& path = opt_.path;
  const std::string first = FirstLine(interface_, path);
  // Moving aside happens just once per activation. A later SetDNS replaces only our own file, as
  // moving again would put ours over the saved original.
  if (!active_) {
    // Ours left by a run that crashed: its backup is the original.
    if (Exists(backup_) && StartsWithLine(path, first)) KM_TRY(PutBack(path, backup_, false));
    // Moves a symlink itself, not its target, so a restore brings the link back.
    if (rename(path.c_str(), backup_.c_str()) == 0) {
      in_place_ = false;
    } else if (errno == EBUSY) {
      // A mount point: keep a copy, then write over the file itself.
      auto original = base::ReadWholeFile(path);
      if (!original) return base::Fail(original.error().Wrap("resolv.conf"));
      // The copy is complete and synced before the file itself is truncated.
      KM_TRY(ReplaceFile(backup_, *original, 0644));
      in_place_ = true;
    } else if (errno == ENOENT) {
      return base::Fail(fmt::format("resolv.conf: {} does not exist", path));
    } else {
      return base::Fail(Errno("move " + path + " aside", errno));
    }
    // Set before our file is written, since RestoreLocked does nothing while it is false.
    active_ = true;
  }
  std::string text = Render(first, config);
  auto st = in_place_ ? RewriteInPlace(path, text) : ReplaceFile(path, text, 0644);
  if (!st) {
    // Nothing of ours may stay without its original behind it.
    Log(st.error().message());
    auto back = RestoreLocked();
    if (!back) Log(back.error().message());
  }
  return st;
}

base::Status ResolvConfDns::RestoreLocked() {
  if (!active_) return base::Ok();
  const std::string& path = opt_.path;
  // A missing file does not count as replaced; the backup is then moved back.
  if (Exists(path) && !StartsWithLine(path, FirstLine(interface_, path))) {
    Log(fmt::format("resolv.conf: {} was replaced by someone else; it stays as it is and the backup {} is removed",
                    path, backup_));
    active_ = false;
    if (unlink(backup_.c_str()) != 0 && errno != ENOENT) return base::Fail(Errno("remove " + backup_, errno));
    return base::Ok();
  }
  // On failure active_ stays true, so a later Close tries again.
  KM_TRY(PutBack(path, backup_, in_place_));
  active_ = false;
  return base::Ok();
}

base::Result<OsDnsConfig> ResolvConfDns::BaseConfig() {
  std::lock_guard lock(mu_);
  // While ours is in place, reading the path itself would return our own nameservers.
  return ParseFile(active_ ? backup_ : opt_.path);
}

void ResolvConfDns::Close() {
  std::lock_guard lock(mu_);
  auto st = RestoreLocked();
  // Close has no result to return, so the log is the one place a failed restore shows.
  if (!st) Log(st.error().message());
}

base::Result<std::unique_ptr<OsDns>> NewOsDns(const std::string& interface, ResolvConfOptions options) {
  KM_ASSIGN_OR_RETURN(auto dns, ResolvConfDns::Create(interface, std::move(options)));
  return std::unique_ptr<OsDns>(std::move(dns));
}

base::Status CleanUpOsDns(const std::string& interface, ResolvConfOptions options) {
  const std::string& path = options.path;
  const std::string backup = BackupPath(path);
  // Both are required: without the backup there is nothing to restore, and without our line the
  // file is someone else's or another interface's. Run it before a configurator for this interface
  // is active, or it would undo that one's file.
  if (!Exists(backup) || !StartsWithLine(path, FirstLine(interface, path))) return base::Ok();
  if (options.log) options.log(fmt::format("resolv.conf: restoring {} left by an earlier run", path));
  return PutBack(path, backup, false);
}

}  // namespace kestramar::mesh
