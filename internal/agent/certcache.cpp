/*
 * Stores certificates through the control client, optionally mirrored in local files, and handles
 * the sidecar certificate files. remoteStorage turns a storage call into one request on the
 * client's executor and blocks the calling thread until the answer comes. cachedStorage asks the
 * server first and turns to the mirror only when the server cannot be reached; an answer that a
 * key is absent is final. The free functions at the end build a sidecar file's path, write private
 * files by rename, and fingerprint the first certificate of a PEM text.
 */
#include "internal/agent/certcache.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "platform/base/encoding.h"

namespace kestramar::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Only keys under this prefix are copied to the local mirror; others are kept by the server alone
// and cannot be loaded while it is away.
constexpr std::string_view kMirroredPrefix = "certificates/";

base::Failure NotExist() { return base::Failure::Of(acme::kNotExist); }

bool IsNotExist(const base::Failure& f) { return f.Is(acme::kNotExist); }

}  // namespace

// ---- remote storage ----

base::Result<controlproto::StorageResponse> remoteStorage::do_(const base::Context& ctx, std::string op,
                                                               std::string key, std::string value,
                                                               bool recursive) {
  // The client is fetched anew for each call and held until the answer is in, so it cannot be
  // destroyed during the wait. The calling thread must not be one that runs the client's executor,
  // or the wait below would block the request itself.
  std::shared_ptr<controlclient::Client> c = client_ ? client_() : nullptr;
  if (!c) return base::Fail("not connected");
  // The certificate manager waits for each answer on its own thread.
  auto f = asio::co_spawn(c->executor(), c->Storage(ctx, std::move(op), std::move(key), std::move(value), recursive),
                          asio::use_future);
  base::Result<controlproto::StorageResponse> got = base::Fail("not connected");
  try {
    got = f.get();
  } catch (const std::exception&) {
    // The client's loop ended without running the request.
    return base::Fail("not connected");
  }
  if (!got) {
    // The server's "not_exist" code becomes the failure that the certificate manager and
    // cachedStorage test for. Other errors pass through unchanged.
    if (const controlproto::Error* e = controlproto::AsError(got.error()); e && e->code == "not_exist") {
      return base::Fail(NotExist());
    }
  }
  return got;
}

base::Status remoteStorage::Lock(const base::Context& ctx, std::string_view name) {
  KM_TRY(do_(ctx, "lock", std::string(name), {}, false));
  return base::Ok();
}

base::Status remoteStorage::Unlock(const base::Context& ctx, std::string_view name) {
  KM_TRY(do_(ctx, "unlock", std::string(name), {}, false));
  return base::Ok();
}

base::Status remoteStorage::Store(const base::Context& ctx, std::string_view key, std::string_view value) {
  KM_TRY(do_(ctx, "store", std::string(key), std::string(value), false));
  return base::Ok();
}

base::Result<std::string> remoteStorage::Load(const base::Context& ctx, std::string_view key) {
  KM_ASSIGN_OR_RETURN(auto r, do_(ctx, "load", std::string(key), {}, false));
  return std::move(r.value);
}

base::Status remoteStorage::Delete(const base::Context& ctx, std::string_view key) {
  auto r = do_(ctx, "delete", std::string(key), {}, false);
  // Deleting a key that is already gone counts as success, so a delete can be repeated.
  if (!r && !IsNotExist(r.error())) return base::Fail(r.error());
  return base::Ok();
}

// Keeps "could not ask" apart from "no", which a plain bool cannot. cachedStorage::Exists needs
// the difference to decide whether to look in the mirror.
base::Result<bool> remoteStorage::exists(const base::Context& ctx, std::string_view key) {
  KM_ASSIGN_OR_RETURN(auto r, do_(ctx, "exists", std::string(key), {}, false));
  return r.exists;
}

bool remoteStorage::Exists(const base::Context& ctx, std::string_view key) {
  auto r = exists(ctx, key);
  // With no way to report a failure, a failed request reads as absent.
  return r && *r;
}

base::Result<std::vector<std::string>> remoteStorage::List(const base::Context& ctx, std::string_view dir,
                                                           bool recursive) {
  KM_ASSIGN_OR_RETURN(auto r, do_(ctx, "list", std::string(dir), {}, recursive));
  return std::move(r.keys);
}

base::Result<acme::KeyInfo> remoteStorage::Stat(const base::Context& ctx, std::string_view key) {
  KM_ASSIGN_OR_RETURN(auto r, do_(ctx, "stat", std::string(key), {}, false));
  return acme::KeyInfo{std::string(key), r.modified, r.size, r.isTerminal};
}

// ---- cached storage ----

bool cachedStorage::unreachable(const base::Failure& err) {
  // An absent key is an answer from the server, so it is ruled out before the failure is judged;
  // it must never lead to the mirror.
  return !IsNotExist(err) && controlclient::Unavailable(err);
}

void cachedStorage::logLocal(const base::Failure& err) const {
  // Trouble with the mirror is logged and not returned, so it cannot fail an operation that the
  // server carried out.
  if (logf_) logf_(fmt::format("entry: local certificate copy: {}", err.message()));
}

void cachedStorage::keep(const base::Context& ctx, std::string_view key, std::string_view value) {
  if (!key.starts_with(kMirroredPrefix)) return;
  // Loads pass through here too, so comparing first avoids rewriting the file each time an
  // unchanged certificate is read.
  if (auto have = local_->Load(ctx, key); have && *have == value) return;
  if (auto st = local_->Store(ctx, key, value); !st) logLocal(st.error());
}

// Locks have no local fallback: when the server is out of reach, locking fails.
base::Status cachedStorage::Lock(const base::Context& ctx, std::string_view name) { return remote_->Lock(ctx, name); }

base::Status cachedStorage::Unlock(const base::Context& ctx, std::string_view name) {
  return remote_->Unlock(ctx, name);
}

base::Status cachedStorage::Store(const base::Context& ctx, std::string_view key, std::string_view value) {
  // Server first: if it fails, the function returns here and the mirror does not get a value the
  // server did not take.
  KM_TRY(remote_->Store(ctx, key, value));
  keep(ctx, key, value);
  return base::Ok();
}

base::Result<std::string> cachedStorage::Load(const base::Context& ctx, std::string_view key) {
  auto got = remote_->Load(ctx, key);
  if (got) {
    keep(ctx, key, *got);
    return got;
  }
  if (IsNotExist(got.error())) {
    // The server no longer has it: neither does the mirror.
    if (auto st = local_->Delete(ctx, key); !st && !IsNotExist(st.error())) logLocal(st.error());
    return got;
  }
  if (unreachable(got.error())) {
    // If the mirror lacks the key too, the server's failure is returned below. The mirror's own
    // "not found" would wrongly say that the certificate does not exist.
    if (auto local = local_->Load(ctx, key)) return local;
  }
  return got;
}

base::Status cachedStorage::Delete(const base::Context& ctx, std::string_view key) {
  auto st = remote_->Delete(ctx, key);
  // The local copy goes even when the server could not be reached, but the status returned is the
  // server's.
  if (auto lst = local_->Delete(ctx, key); !lst && !IsNotExist(lst.error())) logLocal(lst.error());
  return st;
}

bool cachedStorage::Exists(const base::Context& ctx, std::string_view key) {
  auto r = remote_->exists(ctx, key);
  // Only an unreachable server leads to the mirror; any other failure reads as absent.
  if (!r && unreachable(r.error())) return local_->Exists(ctx, key);
  return r && *r;
}

base::Result<std::vector<std::string>> cachedStorage::List(const base::Context& ctx, std::string_view dir,
                                                           bool recursive) {
  auto r = remote_->List(ctx, dir, recursive);
  if (!r && unreachable(r.error())) {
    // The mirror holds only what was copied earlier, so this list may be shorter than the
    // server's.
    if (auto local = local_->List(ctx, dir, recursive)) return local;
  }
  return r;
}

base::Result<acme::KeyInfo> cachedStorage::Stat(const base::Context& ctx, std::string_view key) {
  auto r = remote_->Stat(ctx, key);
  if (!r && unreachable(r.error())) {
    // Size and time then describe the local file, so the time may be that of the copy, not of the
    // server's entry.
    if (auto local = local_->Stat(ctx, key)) return local;
  }
  return r;
}

// ---- the agent's side ----

std::shared_ptr<acme::Storage> Agent::certStorage() {
  // The client is looked up per request, so the storage can be made before a connection exists. It
  // calls back into this agent and must not be used after the agent is gone.
  auto remote = std::make_shared<remoteStorage>([this] { return controlClient(); });
  // With no state directory there is nowhere to keep a mirror.
  if (cfg.StateDir.empty()) return remote;
  return std::make_shared<cachedStorage>(remote, acme::NewFileStorage((fs::path(cfg.StateDir) / kEntryCertsDir).string()),
                                         logf);
}

std::string Agent::sidecarCertPath(std::string_view domain) const { return agent::sidecarCertPath(cfg.StateDir, domain); }

// ---- sidecar certificate files ----

std::string sidecarCertPath(std::string_view stateDir, std::string_view domain) {
  // The domain becomes a single file name, so separators and a leading dot are refused: "a.test"
  // gives a file "a.test.pem", while "../a" gives an empty string. Callers must take the empty
  // string as no path.
  if (stateDir.empty() || domain.empty() || domain.find_first_of("/\\") != std::string_view::npos ||
      domain.front() == '.') {
    return "";
  }
  return (fs::path(stateDir) / kSidecarCertsDir / (std::string(domain) + ".pem")).string();
}

// Writes the bytes to a temporary file beside the target and renames it over the target, so a
// reader finds either the old content or the new, and a failure on the way leaves the old file in
// place.
base::Status writePrivate(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::path cur;
    for (const auto& part : dir) {
      // Creates the directories one level at a time: for /a/b/c.pem `cur` is /, /a, then /a/b, and
      // the root is skipped. Directories that already exist keep their mode.
      cur /= part;
      if (cur == cur.root_path()) continue;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
      }
    }
  }
  const std::string tmp = path + ".tmp";
  // The mode given here applies only when the file is created. O_NOFOLLOW makes the open fail if
  // the temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // A file made by someone else earlier keeps its mode across O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    // The message is built before close, which may change errno.
    auto err = fmt::format("chmod {}: {}", tmp, std::strerror(errno));
    ::close(fd);
    return base::Fail(err);
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so the loop goes on from `off`. Zero counts as
    // failure too, since otherwise the loop might never end.
    if (n <= 0) {
      auto err = fmt::format("write {}: {}", tmp, std::strerror(errno));
      ::close(fd);
      return base::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must succeed before the file
  // replaces the old one.
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(fmt::format("rename {}: {}", tmp, std::strerror(errno)));
  }
  return base::Ok();
}

// Returns the SHA-256 of the first CERTIFICATE block's decoded bytes as 64 hex digits. Blocks
// before it, such as a private key, are passed over, and later certificates are not read. Text
// without a certificate gives an empty string.
std::string leafFingerprint(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "";
  std::string out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails at the end of the text as well as on a malformed block; either way the search stops.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Remembered in a bool because the name is freed before the loop decides whether to stop.
    const bool cert = std::strcmp(name, "CERTIFICATE") == 0;
    if (cert) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(data, static_cast<size_t>(len), digest);
      out = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (cert) break;
  }
  BIO_free(bio);
  return out;
}

}  // namespace kestramar::agent
