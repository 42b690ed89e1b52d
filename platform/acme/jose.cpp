/*
 * Holds the ACME account key and makes the signatures and challenge values that depend on it.
 * Generate and FromPem both go through Describe, which admits only P-256 keys and fixes the public
 * key's JSON text once. Thumbprint hashes that text, and KeyAuthorization builds on the
 * thumbprint, so a change to the text changes every challenge answer. SignJws wraps a payload into
 * the signed JSON body of a request, using Sign for the raw signature.
 */
#include "platform/acme/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/acme/ossl.h"
#include "platform/base/encoding.h"
#include "platform/openssl/error.h"
#include "platform/openssl/owned.h"

namespace kestramar::acme {

namespace json = boost::json;
using openssl::ErrorText;
using openssl::EvpKey;

struct AccountKey::Impl {
  EvpKey key;
  std::string jwk;
};

namespace {

std::string B64(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kUrlRaw); }

base::Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return base::Fail(ErrorText("acme: key coordinate"));
  // The parameter call allocates the number, so ownership is taken at once and the later returns
  // cannot leak it.
  openssl::BignumPtr bn(raw);
  std::string out(32, '\0');
  // Pads on the left to a fixed 32 bytes: a coordinate that needs only 31 gets a leading zero
  // byte. A number too large for the field makes the call fail.
  int n = BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
  if (n != 32) return base::Fail("acme: key coordinate out of range");
  return out;
}

base::Result<AccountKey::Impl> Describe(EvpKey key) {
  char curve[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1 ||
      std::string_view(curve, len) != "prime256v1") {
    // The failed queries may leave entries in the thread's OpenSSL error queue, which a later
    // ErrorText could report as its own.
    ERR_clear_error();
    return base::Fail("acme: account key is not an ECDSA P-256 key");
  }
  KM_ASSIGN_OR_RETURN(std::string x, Coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  KM_ASSIGN_OR_RETURN(std::string y, Coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  AccountKey::Impl impl;
  // A thumbprint needs exactly this form: members in alphabetical order and no spaces. Doubled
  // braces are how the format string writes single ones.
  impl.jwk = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", B64(x), B64(y));
  impl.key = std::move(key);
  return impl;
}

}  // namespace

base::Result<AccountKey> AccountKey::Generate() {
  KM_ASSIGN_OR_RETURN(EvpKey key, GenerateP256());
  KM_ASSIGN_OR_RETURN(Impl impl, Describe(std::move(key)));
  return AccountKey(std::make_shared<const Impl>(std::move(impl)));
}

base::Result<AccountKey> AccountKey::FromPem(std::string_view pem) {
  KM_ASSIGN_OR_RETURN(EvpKey key, ReadPrivateKey(pem));
  KM_ASSIGN_OR_RETURN(Impl impl, Describe(std::move(key)));
  return AccountKey(std::make_shared<const Impl>(std::move(impl)));
}

std::string AccountKey::ToPem() const { return WritePrivateKey(impl_->key.get()); }

const std::string& AccountKey::JwkJson() const { return impl_->jwk; }

std::string AccountKey::Thumbprint() const { return B64(Sha256(impl_->jwk)); }

// OpenSSL returns a DER structure, while JWS wants the two numbers side by side in 64 bytes: r in
// bytes 0 to 31 and s in 32 to 63, each padded with leading zeros.
base::Result<std::string> AccountKey::Sign(std::string_view data) const {
  KM_ASSIGN_OR_RETURN(std::string der, SignSha256(impl_->key.get(), data));
  // The parser advances this pointer, so it gets a copy and not the buffer's own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return base::Fail(ErrorText("acme: signature"));
  std::string out(64, '\0');
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig` and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  if (!ok) return base::Fail("acme: signature out of range");
  return out;
}

base::Result<std::string> SignJws(const AccountKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload) {
  json::object header;
  header["alg"] = "ES256";
  // A request carries either the full public key or the account URL, never both. The key form
  // serves requests made before an account URL is known.
  if (kid.empty()) {
    header["jwk"] = json::parse(key.JwkJson());
  } else {
    header["kid"] = kid;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  std::string protected64 = B64(json::serialize(header));
  // An empty payload stays an empty string, which is how ACME marks a signed read.
  std::string payload64 = B64(payload);
  // The signature covers these exact encoded strings, and the same strings go into the body.
  // Serialising the header again could change its bytes and break verification.
  KM_ASSIGN_OR_RETURN(std::string sig, key.Sign(protected64 + "." + payload64));
  json::object jws;
  jws["protected"] = protected64;
  jws["payload"] = payload64;
  jws["signature"] = B64(sig);
  return json::serialize(jws);
}

std::string KeyAuthorization(std::string_view token, const AccountKey& key) {
  return std::string(token) + "." + key.Thumbprint();
}

// The 32-byte digest becomes 43 characters without padding, ready for the TXT record.
std::string Dns01Value(std::string_view key_authorization) { return B64(Sha256(key_authorization)); }

}  // namespace kestramar::acme
