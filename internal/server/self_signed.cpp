#include "internal/server/self_signed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"

namespace kestramar::server {

namespace {

constexpr auto kReuseMargin = std::chrono::seconds(2'592'000);  // 30 days

using openssl::ErrorText;

// Writes `data` to `path` whole: a new file with mode 0600 renamed over
// the old one, so a crash leaves either the old or the new content.
base::Status WriteFile0600(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("write {}: {}", tmp, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  return base::Ok();
}

// Creates `dir` and any missing parents with mode 0700 (less the umask).
base::Status MkdirAll0700(const std::string& dir) {
  std::string prefix;
  std::string_view rest = dir;
  while (!rest.empty()) {
    auto slash = rest.find('/', 1);
    prefix += std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", prefix));
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", prefix, std::strerror(errno)));
    }
  }
  return base::Ok();
}

struct Generated {
  std::string cert_pem;
  std::string key_pem;
};

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

base::Result<Generated> Generate(base::TimePoint now) {
  openssl::EvpKey owned_key(EVP_EC_gen("P-256"));
  if (!owned_key) return base::Fail(ErrorText("generate key"));
  EVP_PKEY* key = owned_key.get();
  openssl::X509Ptr owned_cert(X509_new());
  X509* cert = owned_cert.get();

  // Serial: a random integer below 2^127.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(ErrorText("serial number"));
  serial[0] &= 0x7f;
  openssl::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert));

  X509_set_version(cert, X509_VERSION_3);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kSelfSignedCommonName.data()),
                             static_cast<int>(kSelfSignedCommonName.size()), -1, 0);
  X509_set_issuer_name(cert, name);

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  ASN1_TIME_set(X509_getm_notBefore(cert), t - 3600);
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += 1;  // same month and day next year (29 February becomes 1 March)
  ASN1_TIME_set(X509_getm_notAfter(cert), timegm(&tm));

  X509_set_pubkey(cert, key);
  bool ok = AddExt(cert, NID_key_usage, "critical,digitalSignature") &&
            AddExt(cert, NID_ext_key_usage, "serverAuth") &&
            AddExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (!ok || X509_sign(cert, key, EVP_sha256()) == 0) return base::Fail(ErrorText("create certificate"));

  Generated g;
  openssl::BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  g.cert_pem.assign(data, static_cast<size_t>(n));
  b.reset(BIO_new(BIO_s_mem()));
  // The SEC 1 form: one "EC PRIVATE KEY" block.
  PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b.get(), &data);
  g.key_pem.assign(data, static_cast<size_t>(n));
  if (g.cert_pem.empty() || g.key_pem.empty()) return base::Fail(ErrorText("encode certificate"));
  return g;
}

}  // namespace

base::Result<std::shared_ptr<const http::Certificate>> selfSigned(const std::string& data_dir,
                                                                  const base::Clock& clock) {
  const std::string dir = data_dir + "/tls";
  const std::string cert_path = dir + "/selfsigned.crt";
  const std::string key_path = dir + "/selfsigned.key";
  const base::TimePoint now = clock.Now();

  if (auto loaded = http::Certificate::LoadFiles(cert_path, key_path);
      loaded && (*loaded)->NotAfter() - now > kReuseMargin) {
    return *loaded;
  }

  KM_TRY(MkdirAll0700(dir));
  KM_ASSIGN_OR_RETURN(Generated g, Generate(now));
  KM_TRY(WriteFile0600(cert_path, g.cert_pem));
  KM_TRY(WriteFile0600(key_path, g.key_pem));
  auto loaded = http::Certificate::LoadFiles(cert_path, key_path);
  if (!loaded) return base::Fail(loaded.error().Wrap("self-signed certificate"));
  return *loaded;
}

}  // namespace kestramar::server
