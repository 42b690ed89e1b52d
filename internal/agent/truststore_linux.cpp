#include "internal/agent/truststore_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/process/run_program.h"

namespace kestramar::agent {
namespace {

struct storeSpec {
  const char* anchors;
  const char* tool;
  std::vector<std::string> args;
};

const std::vector<storeSpec>& stores() {
  static const std::vector<storeSpec> table = {
      {"/usr/local/share/ca-certificates", "update-ca-certificates", {}},
      {"/etc/pki/ca-trust/source/anchors", "update-ca-trust", {"extract"}},
      {"/etc/ca-certificates/trust-source/anchors", "trust", {"extract-compat"}},
      {"/usr/share/pki/trust/anchors", "update-ca-certificates", {}},
  };
  return table;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

base::Failure sysFailure(std::string_view what, const std::string& path, int err) {
  return base::Failure(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

base::Status checkName(std::string_view name) {
  if (!validCAName(name)) return base::Fail(fmt::format("invalid certificate name {}", base::Quote(name)));
  return base::Ok();
}

// Writes `text` as `dir`/`file` with mode 0644: into a new file of a
// temporary name in the same directory (never opening an existing one, so
// no link is followed), renamed over the name.
base::Status writeAnchor(const std::string& dir, const std::string& file, std::string_view text) {
  const std::string path = dir + "/" + file;
  std::random_device rd;
  const std::string tmp = fmt::format("{}/.{}.{:08x}.tmp", dir, file, rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(sysFailure("open", tmp, errno));
  std::size_t done = 0;
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(sysFailure("write", path, err));
  }
  return base::Ok();
}

}  // namespace

linuxTrust::linuxTrust(const base::Clock& clock, base::WorkerPool& pool, std::string root, std::string searchPath)
    : clock_(clock), pool_(pool), root_(std::move(root)), searchPath_(std::move(searchPath)) {}

std::string linuxTrust::defaultSearchPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

base::Result<linuxTrust::storeRow> linuxTrust::store() const {
  for (const auto& row : stores()) {
    const std::string anchors = root_ + row.anchors;
    struct stat sb {};
    if (::stat(parentOf(anchors).c_str(), &sb) != 0) continue;
    auto tool = process::LookPath(row.tool, searchPath_);
    if (!tool) continue;
    return storeRow{.anchors = anchors, .tool = std::move(*tool), .args = row.args};
  }
  return base::Fail("no supported trust store (ca-certificates or p11-kit) found");
}

base::Result<linuxTrust::storeRow> linuxTrust::placeFile(const std::string& name, const std::string& pem) const {
  KM_TRY(checkName(name));
  if (auto der = certDER(pem); !der) return base::Fail(std::move(der).error());
  KM_ASSIGN_OR_RETURN(storeRow row, store());
  if (::mkdir(row.anchors.c_str(), 0755) == 0) {
    // Whatever the process's umask: the refresh tools read it as any user.
    if (::chmod(row.anchors.c_str(), 0755) != 0) return base::Fail(sysFailure("chmod", row.anchors, errno));
  } else if (errno != EEXIST) {
    return base::Fail(sysFailure("mkdir", row.anchors, errno));
  }
  KM_TRY(writeAnchor(row.anchors, name + ".crt", pem));
  return row;
}

base::Result<linuxTrust::storeRow> linuxTrust::dropFile(const std::string& name) const {
  KM_TRY(checkName(name));
  KM_ASSIGN_OR_RETURN(storeRow row, store());
  const std::string path = row.anchors + "/" + name + ".crt";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(sysFailure("remove", path, errno));
  return row;
}

base::Task<base::Status> linuxTrust::Install(base::Context ctx, std::string name, std::string pem) {
  auto row = placeFile(name, pem);
  if (!row) co_return base::Fail(std::move(row).error());
  base::Status ran = co_await runTool(std::move(ctx), std::move(*row));
  co_return ran;
}

base::Task<base::Status> linuxTrust::Remove(base::Context ctx, std::string name, std::string) {
  auto row = dropFile(name);
  if (!row) co_return base::Fail(std::move(row).error());
  base::Status ran = co_await runTool(std::move(ctx), std::move(*row));
  co_return ran;
}

base::Task<base::Status> linuxTrust::runTool(base::Context ctx, storeRow row) {
  process::Command cmd{.path = row.tool, .args = row.args, .dir = "/"};
  process::ProgramResult r = co_await process::RunProgram(std::move(ctx), pool_, clock_, std::move(cmd), kToolLimit);
  if (r.how.empty()) co_return base::Ok();
  const std::string why = r.timedOut ? fmt::format("killed after {}s", kToolLimit.count()) : r.how;
  co_return base::Fail(fmt::format("{}: {}: {}", row.tool, why, r.output));
}

}  // namespace kestramar::agent
