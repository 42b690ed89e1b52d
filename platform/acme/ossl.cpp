/*
 * Wraps OpenSSL's key, digest and PEM calls so that callers deal in owned handles, strings and
 * Results. Text comes in through a memory BIO laid over the caller's bytes; both PEM writers fill
 * a fresh memory BIO and pass it to Drain. Generating, reading and signing report failure as a
 * Result.
 */
#include "platform/acme/ossl.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include "platform/openssl/error.h"

namespace kestramar::acme {

using openssl::BioPtr;
using openssl::ErrorText;
using openssl::EvpKey;

namespace {
std::string Drain(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied out while the caller still
  // holds the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}
}  // namespace

base::Result<EvpKey> GenerateP256() {
  EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Fail(ErrorText("acme: generate key"));
  return key;
}

base::Result<EvpKey> ReadPrivateKey(std::string_view pem) {
  // The BIO reads `pem` in place with an explicit length: no terminating NUL is needed, but the
  // text must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail(ErrorText("acme: read private key"));
  return key;
}

std::string WritePrivateKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher or passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return Drain(bio.get());
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data) {
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  if (!md) return base::Fail("acme: out of memory");
  size_t len = 0;
  std::string out;
  // The call with a null output only asks for the largest possible size, such as 72 bytes for
  // P-256.
  bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // `len` now holds the size really written; a DER signature is often shorter, say 70 of 72
    // bytes, and the unused tail must go.
    out.resize(len);
  }
  if (!ok) return base::Fail(ErrorText("acme: sign"));
  return out;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return Drain(bio.get());
}

}  // namespace kestramar::acme
