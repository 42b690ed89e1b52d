#include "platform/jose/sign.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/openssl/owned.h"

namespace kestramar::jose {
namespace {

using base::Fail;
using base::Result;
namespace json = boost::json;

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

constexpr int kRSABits = 2048;
constexpr std::size_t kP256Bytes = 32;

std::string B64(std::string_view s) { return base::Base64Encode(s, base::Base64::kUrlRaw); }

PrivateKey Own(EVP_PKEY* p) { return PrivateKey(p, EVP_PKEY_free); }

bool IsP256(const evp_pkey_st* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

bool IsRSA(const evp_pkey_st* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= kRSABits;
}

Result<std::string> BigEndian(const evp_pkey_st* key, const char* name, std::size_t pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Fail(fmt::format("jwk: key has no {}", name));
  openssl::BignumPtr owned(bn);
  const std::size_t size = pad != 0 ? pad : static_cast<std::size_t>(BN_num_bytes(bn));
  std::string out(size, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0) {
    return Fail(fmt::format("jwk: {} does not fit {} bytes", name, size));
  }
  return out;
}

// The DER ECDSA signature OpenSSL makes, as the r‖s of a JWS.
Result<std::string> RawECDSA(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Fail("jws: OpenSSL gave no ECDSA signature");
  std::string raw(2 * kP256Bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kP256Bytes) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kP256Bytes, kP256Bytes) < 0) {
    return Fail("jws: ECDSA signature part longer than 32 bytes");
  }
  return raw;
}

}  // namespace

bool CanSign(std::string_view alg) { return alg == "RS256" || alg == "ES256"; }

Result<PrivateKey> GenerateKey(std::string_view alg) {
  EVP_PKEY* k = nullptr;
  if (alg == "RS256") {
    k = EVP_RSA_gen(kRSABits);
  } else if (alg == "ES256") {
    k = EVP_EC_gen("P-256");
  } else {
    return Fail(fmt::format("jose: cannot make keys for {}", base::Quote(alg)));
  }
  if (k == nullptr) return Fail(fmt::format("jose: {} key generation failed", alg));
  return Own(k);
}

Result<std::string> EncodePKCS8(const evp_pkey_st* key) {
  if (key == nullptr) return Fail("pkcs8: no key");
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return Fail("pkcs8: cannot encode the key");
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return Fail("pkcs8: cannot encode the key");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Result<PrivateKey> ParsePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return Fail("pkcs8: not a PrivateKeyInfo");
  if (p != end) return Fail("pkcs8: trailing bytes after the key");
  EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
  if (k == nullptr) return Fail("pkcs8: unreadable key");
  PrivateKey key = Own(k);
  const int type = EVP_PKEY_get_base_id(k);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return Fail("pkcs8: neither an RSA nor an EC key");
  return key;
}

Result<json::object> PublicJWK(const evp_pkey_st* key, std::string_view kid, std::string_view alg) {
  if (key == nullptr) return Fail("jwk: no key");
  json::object o;
  if (alg == "RS256") {
    if (!IsRSA(key)) return Fail("jwk: RS256 needs an RSA key of at least 2048 bits");
    KM_ASSIGN_OR_RETURN(std::string n, BigEndian(key, OSSL_PKEY_PARAM_RSA_N, 0));
    KM_ASSIGN_OR_RETURN(std::string e, BigEndian(key, OSSL_PKEY_PARAM_RSA_E, 0));
    o["kty"] = "RSA";
    o["n"] = B64(n);
    o["e"] = B64(e);
  } else if (alg == "ES256") {
    if (!IsP256(key)) return Fail("jwk: ES256 needs a P-256 key");
    KM_ASSIGN_OR_RETURN(std::string x, BigEndian(key, OSSL_PKEY_PARAM_EC_PUB_X, kP256Bytes));
    KM_ASSIGN_OR_RETURN(std::string y, BigEndian(key, OSSL_PKEY_PARAM_EC_PUB_Y, kP256Bytes));
    o["kty"] = "EC";
    o["crv"] = "P-256";
    o["x"] = B64(x);
    o["y"] = B64(y);
  } else {
    return Fail(fmt::format("jwk: unsupported algorithm {}", base::Quote(alg)));
  }
  o["kid"] = kid;
  o["alg"] = alg;
  o["use"] = "sig";
  return o;
}

Result<std::string> Sign(const evp_pkey_st* key, std::string_view alg, std::string_view kid, std::string_view typ,
                         std::string_view payload) {
  if (key == nullptr) return Fail("jws: no key");
  const bool ec = alg == "ES256";
  if (alg == "RS256") {
    if (!IsRSA(key)) return Fail("jws: RS256 needs an RSA key of at least 2048 bits");
  } else if (ec) {
    if (!IsP256(key)) return Fail("jws: ES256 needs a P-256 key");
  } else {
    return Fail(fmt::format("jws: cannot sign with {}", base::Quote(alg)));
  }
  json::object header;
  header["alg"] = alg;
  if (!kid.empty()) header["kid"] = kid;
  if (!typ.empty()) header["typ"] = typ;
  std::string out = B64(json::serialize(header));
  out.push_back('.');
  out += B64(payload);

  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  // OpenSSL's signing calls take a mutable key but do not change it.
  auto* pkey = const_cast<evp_pkey_st*>(key);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1) {
    return Fail("jws: cannot start signing");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(out.data());
  std::size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, in, out.size()) != 1) return Fail("jws: signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, out.size()) != 1) {
    return Fail("jws: signing failed");
  }
  sig.resize(len);
  if (ec) {
    KM_ASSIGN_OR_RETURN(sig, RawECDSA(sig));
  }
  out.push_back('.');
  out += B64(sig);
  return out;
}

}  // namespace kestramar::jose
