// The relay's files: whole-file writes, its server key and its
// self-signed certificate.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "internal/dataplane/relay.h"
#include "platform/base/encoding.h"
#include "platform/base/read_file.h"
#include "platform/http/tls.h"
#include "platform/netip/netip.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"

namespace kestramar::dataplane {

namespace {

constexpr auto kCertReuseMargin = std::chrono::hours(24 * 30);
constexpr auto kCertLifetime = std::chrono::hours(24 * 3650);

// Takes the error number as an argument, so that building the message cannot change it first.
base::Status errnoFail(std::string_view what, const std::string& path, int err) {
  return base::Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Flushes the directory that holds `path`, so that a rename in it is on disk.
void syncDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which means the current directory.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure is ignored: the rename has already taken effect, and only its survival of a crash is
  // less certain.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string dirFile(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

bool validFor(const http::Certificate& cert, const std::string& hostName, base::TimePoint now) {
  // Exactly 30 days left is already too little; 30 days and one second passes.
  if (cert.NotAfter() - now <= kCertReuseMargin) return false;
  const std::string der = cert.LeafDer();
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return false;
  // Certificates hold IP addresses and DNS names as different kinds of alternative name, so each
  // needs its own check. Both functions return negative values on error, hence the comparison with
  // 1.
  if (netip::Addr::Parse(hostName)) return X509_check_ip_asc(x.get(), hostName.c_str(), 0) == 1;
  return X509_check_host(x.get(), hostName.data(), hostName.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

bool addExt(X509* cert, int nid, const std::string& value) {
  // The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
  // stores a copy, so `ext` still owns and frees its extension; -1 appends it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed. A failed PEM write shows up as an empty string, which newSelfSigned checks.
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

struct pemPair {
  std::string cert, key;
};

base::Result<pemPair> newSelfSigned(const std::string& hostName, base::TimePoint now) {
  openssl::EvpKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(openssl::ErrorText("generate key"));
  openssl::X509Ptr cert(X509_new());
  if (!cert) return base::Fail(openssl::ErrorText("create certificate"));

  // A serial drawn uniformly below 2^120: 15 random bytes.
  unsigned char serial[15];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(openssl::ErrorText("serial number"));
  openssl::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Writes into the certificate's own serial field; the pointer is borrowed and not freed here.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return base::Fail(openssl::ErrorText("serial number"));

  // Extensions, added further down, are allowed only in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostName.data()),
                             static_cast<int>(hostName.size()), -1, 0);
  // An issuer equal to the subject is what marks the certificate as self-signed.
  X509_set_issuer_name(cert.get(), name);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kCertLifetime).count();
  // Validity starts an hour early, so a client whose clock runs up to an hour behind still accepts
  // a new certificate.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), t + lifetime))
    return base::Fail(openssl::ErrorText("certificate validity"));
  X509_set_pubkey(cert.get(), key.get());
  const bool isIP = static_cast<bool>(netip::Addr::Parse(hostName));
  // The alternative name must use the same kind, IP or DNS, that validFor checks, or the
  // certificate would be remade at every start.
  const bool ok = addExt(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                  addExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
                  addExt(cert.get(), NID_subject_alt_name, (isIP ? "IP:" : "DNS:") + hostName);
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, so 0 means failure.
  if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return base::Fail(openssl::ErrorText("create certificate"));

  pemPair out;
  openssl::BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert.get());
  out.cert = bioText(b.get());
  b.reset(BIO_new(BIO_s_mem()));
  // SEC 1: one "EC PRIVATE KEY" block.
  PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key = bioText(b.get());
  if (out.cert.empty() || out.key.empty()) return base::Fail(openssl::ErrorText("encode certificate"));
  return out;
}

}  // namespace

base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                             const std::function<base::Status()>& beforeRename) {
  // Beside the target, so the rename stays within one directory and replaces the file in one step.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoFail("open", tmp, errno);
  base::Status st = base::Ok();
  // The mode given to open is reduced by the umask and ignored if a crash left the temporary file
  // behind; fchmod sets it exactly in both cases.
  if (::fchmod(fd, mode) != 0) st = errnoFail("chmod", tmp, errno);
  for (std::size_t off = 0; st && off < data.size();) {
    // write may take only part: of 100 bytes it may accept 60, and the next round sends the
    // remaining 40 from offset 60.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = errnoFail("write", tmp, errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (st && ::fsync(fd) != 0) st = errnoFail("sync", tmp, errno);
  // The file is closed even after an earlier failure, but the first error is the one kept.
  if (::close(fd) != 0 && st) st = errnoFail("close", tmp, errno);
  if (st && beforeRename) st = beforeRename();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = errnoFail("rename", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  syncDirOf(path);
  return base::Ok();
}

// Walks the path one prefix at a time: "/var/lib" gives an empty prefix, which is skipped, then
// "/var", then "/var/lib". Directories that already exist keep their mode, and an empty `dir`
// succeeds without creating anything.
base::Status makeDirs(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", prefix));
      continue;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errnoFail("mkdir", prefix, errno);
  }
  return base::Ok();
}

base::Result<NodePrivate> loadOrCreateRelayKey(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (text) {
    auto k = parseNodePrivate(*text);
    if (!k) return base::Fail(fmt::format("relay key {}: {}", path, k.error().message()));
    return *k;
  }
  struct stat st {};
  // Only a file that is truly absent leads to a new key. One that exists but cannot be read
  // returns the read error, so a permission problem never replaces the relay's identity.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return base::Fail(text.error());
  NewNodeKeyResult made = NewNodeKey();
  auto k = parseNodePrivate(made.privateText);
  if (!k) return base::Fail(k.error());
  base::Status written = writeFileAtomic(path, made.privateText);
  std::fill(made.privateText.begin(), made.privateText.end(), '\0');
  if (!written) return base::Fail(written.error());
  return *k;
}

base::Result<std::shared_ptr<const http::Certificate>> loadOrCreateCert(const std::string& dir,
                                                                        const std::string& hostName,
                                                                        base::TimePoint now) {
  const std::string certPath = dirFile(dir, kRelayCertFile);
  const std::string keyPath = dirFile(dir, kRelayCertKeyFile);
  // Unlike the relay key, a pair that is missing, fails to load, nears expiry or names another
  // host is simply replaced, which also changes the pin the relay reports.
  if (auto loaded = http::Certificate::LoadFiles(certPath, keyPath); loaded && validFor(**loaded, hostName, now)) {
    return *loaded;
  }
  KM_ASSIGN_OR_RETURN(pemPair pair, newSelfSigned(hostName, now));
  KM_TRY(writeFileAtomic(keyPath, pair.key));
  std::fill(pair.key.begin(), pair.key.end(), '\0');
  KM_TRY(writeFileAtomic(certPath, pair.cert));
  // Read back from disk, so this run serves the same files the next start will load.
  auto loaded = http::Certificate::LoadFiles(certPath, keyPath);
  if (!loaded) return base::Fail(loaded.error().Wrap("relay certificate"));
  return *loaded;
}

std::string relayShortKey(const controlproto::NodeKey& k) {
  if (k.IsZero()) return "";
  const auto& b = k.bytes();
  const std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // Five base64 characters cover the key's first 30 bits: enough to recognise it in a log, not to
  // identify it uniquely.
  return "[" + b64.substr(0, 5) + "]";
}

}  // namespace kestramar::dataplane
