#include "internal/secrets/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "platform/base/encoding.h"
#include "platform/base/uuid.h"

namespace kestramar::secrets {
namespace {

// Separates token verifiers from every other SHA-256 in the system. Part of
// the stored format: changing it invalidates every stored verifier.
constexpr std::string_view kVerifierLabel = "kestramar-token-v1";
static_assert(kVerifierLabel.size() == 18);

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMinSecretLength = 40;

base::Failure Malformed() { return base::Failure("malformed token"); }

std::string IdWithoutHyphens(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id)
    if (c != '-') out += c;
  return out;
}

// SHA-256, looked up once: given the legacy descriptor (EVP_sha256),
// OpenSSL 3 looks the implementation up again at every digest, which costs
// more than hashing a token's secret.
const EVP_MD* Sha256Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    std::fputs("fatal: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return md;
}

}  // namespace

std::string Token::Text() const {
  return std::string(kTokenPrefix) + kind + "_" + IdWithoutHyphens(id) + "_" + secret;
}

Token NewToken(std::string_view kind) { return NewTokenWithID(kind, NewID()); }

Token NewTokenWithID(std::string_view kind, std::string_view id) {
  return Token{std::string(kind), std::string(id), RandomString(kSecretBytes)};
}

base::Result<Token> ParseToken(std::string_view text, std::string_view expected_kind) {
  text = base::TrimSpace(text);
  if (!text.starts_with(kTokenPrefix)) return base::Fail(Malformed());
  text.remove_prefix(kTokenPrefix.size());
  if (!text.starts_with(expected_kind) || text.size() <= expected_kind.size() || text[expected_kind.size()] != '_')
    return base::Fail(Malformed());
  text.remove_prefix(expected_kind.size() + 1);
  const std::size_t sep = text.find('_');
  if (sep == std::string_view::npos) return base::Fail(Malformed());
  const std::string_view id_hex = text.substr(0, sep);
  const std::string_view secret = text.substr(sep + 1);
  if (id_hex.size() != 32 || secret.size() < kMinSecretLength) return base::Fail(Malformed());
  auto id = base::Uuid::ParseHex32(id_hex);
  if (!id) return base::Fail(Malformed());
  return Token{std::string(expected_kind), id->ToString(), std::string(secret)};
}

TokenKind KindOf(std::string_view text) {
  if (!text.starts_with(kTokenPrefix)) return {};
  text.remove_prefix(kTokenPrefix.size());
  const std::size_t sep = text.find('_');
  if (sep == std::string_view::npos) return TokenKind{std::string(text), false};
  return TokenKind{std::string(text.substr(0, sep)), true};
}

std::string HashSecret(std::string_view secret) {
  std::string input;
  input.reserve(kVerifierLabel.size() + 1 + secret.size());
  input.append(kVerifierLabel);
  input.push_back('\0');
  input.append(secret);
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(out.data()), &len, Sha256Md(),
                 nullptr) != 1 ||
      len != out.size()) {
    std::fputs("fatal: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return out;
}

bool VerifySecret(std::string_view secret, std::string_view stored_verifier) {
  const std::string computed = HashSecret(secret);
  if (stored_verifier.size() != computed.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored_verifier.data(), computed.size()) == 0;
}

}  // namespace kestramar::secrets
