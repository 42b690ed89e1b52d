#include "internal/secrets/box.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/secrets/random.h"
#include "platform/base/encoding.h"

namespace kestramar::secrets {
namespace {

// Separates the at-rest keys from every other use of the master key. Part
// of the stored format: changing it makes every sealed value unreadable.
constexpr std::string_view kHkdfSalt = "kestramar-at-rest-v1";
static_assert(kHkdfSalt.size() == 20);

constexpr unsigned char kSealVersion = 1;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(1 + kNonceSize + kTagSize == kSealOverhead);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// HKDF-SHA-256 with the fixed salt; a failure here means the crypto library
// itself is broken, which no caller can recover from.
void DeriveKey(std::string_view ikm, std::string_view info, unsigned char* out, std::size_t out_len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) Fatal("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) Fatal("HKDF context allocation failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()),
                                        kHkdfSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, out, out_len, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) Fatal("HKDF derivation failed");
}

base::Failure CannotDecrypt() { return base::Failure("secrets: cannot decrypt value"); }

}  // namespace

base::Result<std::string> ParseMasterKey(std::string_view text) {
  text = base::TrimSpace(text);
  // The first decoder that accepts the whole text decides, even when its
  // result has the wrong length.
  for (base::Base64 variant : {base::Base64::kStd, base::Base64::kStdRaw, base::Base64::kUrl, base::Base64::kUrlRaw}) {
    auto decoded = base::Base64Decode(text, variant);
    if (!decoded) continue;
    if (decoded->size() != kMasterKeySize)
      return base::Fail(fmt::format("master key must be 32 bytes, got {}", decoded->size()));
    return decoded;
  }
  return base::Fail("master key is not valid base64");
}

std::string GenerateMasterKey() { return base::Base64Encode(RandomBytes(kMasterKeySize), base::Base64::kStd); }

std::string SealBinding(std::string_view table, std::string_view column, std::string_view row_key) {
  std::string ad;
  ad.reserve(table.size() + column.size() + row_key.size() + 2);
  ad.append(table);
  ad.push_back('\0');
  ad.append(column);
  ad.push_back('\0');
  ad.append(row_key);
  return ad;
}

base::Result<Box> NewBox(std::string_view master_key, std::string_view purpose) {
  if (master_key.size() != kMasterKeySize) return base::Fail("secrets: master key must be 32 bytes");
  EnsureSodium();
  Box box;
  DeriveKey(master_key, purpose, box.key_.data(), box.key_.size());
  return box;
}

std::string Box::Seal(std::string_view plaintext, std::string_view associated_data) const {
  std::string out(plaintext.size() + kSealOverhead, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kSealVersion;
  const std::string nonce = RandomBytes(kNonceSize);
  std::copy(nonce.begin(), nonce.end(), p + 1);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + 1 + kNonceSize, &written, Bytes(plaintext), plaintext.size(),
                                             Bytes(associated_data), associated_data.size(), nullptr, p + 1,
                                             key_.data());
  return out;
}

base::Result<std::string> Box::Open(std::string_view sealed, std::string_view associated_data) const {
  if (sealed.size() < 1 + kNonceSize || static_cast<unsigned char>(sealed[0]) != kSealVersion)
    return base::Fail(CannotDecrypt());
  const std::string_view body = sealed.substr(1 + kNonceSize);
  if (body.size() < kTagSize) return base::Fail(CannotDecrypt());
  std::string plain(body.size() - kTagSize, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                 Bytes(body), body.size(), Bytes(associated_data),
                                                 associated_data.size(), Bytes(sealed) + 1, key_.data()) != 0)
    return base::Fail(CannotDecrypt());
  plain.resize(plain_len);
  return plain;
}

std::string Box::SealString(std::string_view plaintext, std::string_view associated_data) const {
  if (plaintext.empty()) return {};
  return Seal(plaintext, associated_data);
}

base::Result<std::string> Box::OpenString(std::string_view sealed, std::string_view associated_data) const {
  if (sealed.empty()) return std::string();
  return Open(sealed, associated_data);
}

}  // namespace kestramar::secrets
