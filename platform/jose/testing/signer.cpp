#include "platform/jose/testing/signer.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "platform/base/encoding.h"
#include "platform/openssl/owned.h"

namespace kestramar::jose::testing {
namespace {

namespace json = boost::json;

std::string B64(std::string_view s) { return base::Base64Encode(s, base::Base64::kUrlRaw); }

std::string BNBytes(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("get bn");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

const EVP_MD* Digest(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

}  // namespace

Signer::Signer(std::string alg, std::string kid) : alg_(std::move(alg)), kid_(std::move(kid)) {
  EVP_PKEY* k = nullptr;
  if (alg_.starts_with("RS") || alg_.starts_with("PS")) {
    k = EVP_RSA_gen(2048);
  } else if (alg_ == "ES256") {
    k = EVP_EC_gen("P-256");
  } else if (alg_ == "ES384") {
    k = EVP_EC_gen("P-384");
  } else if (alg_ == "EdDSA") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  if (k == nullptr) throw std::runtime_error("keygen " + alg_);
  key_ = std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

json::object Signer::PublicJWK() const {
  json::object o;
  const EVP_PKEY* k = key_.get();
  if (alg_.starts_with("RS") || alg_.starts_with("PS")) {
    o["kty"] = "RSA";
    o["n"] = B64(BNBytes(k, OSSL_PKEY_PARAM_RSA_N));
    o["e"] = B64(BNBytes(k, OSSL_PKEY_PARAM_RSA_E));
  } else if (alg_.starts_with("ES")) {
    const std::size_t size = alg_ == "ES256" ? 32 : 48;
    unsigned char buf[256];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) != 1 ||
        len != 1 + 2 * size) {
      throw std::runtime_error("ec public key");
    }
    std::string_view p(reinterpret_cast<const char*>(buf), len);
    o["kty"] = "EC";
    o["crv"] = alg_ == "ES256" ? "P-256" : "P-384";
    o["x"] = B64(p.substr(1, size));
    o["y"] = B64(p.substr(1 + size, size));
  } else {
    unsigned char buf[64];
    std::size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(k, buf, &len) != 1) throw std::runtime_error("okp public key");
    o["kty"] = "OKP";
    o["crv"] = "Ed25519";
    o["x"] = B64(std::string_view(reinterpret_cast<const char*>(buf), len));
  }
  o["kid"] = kid_;
  o["alg"] = alg_;
  o["use"] = "sig";
  return o;
}

std::string Signer::PublicPEM() const {
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key_.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Signer::Sign(const json::object& claims, const json::object& header) const {
  json::object h{{"alg", alg_}, {"kid", kid_}, {"typ", "JWT"}};
  for (const auto& m : header) h[m.key()] = m.value();
  const std::string input = B64(json::serialize(h)) + "." + B64(json::serialize(claims));
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, alg_ == "EdDSA" ? nullptr : Digest(alg_), nullptr, key_.get()) != 1) {
    throw std::runtime_error("sign init");
  }
  if (alg_.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) throw std::runtime_error("sign size");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    throw std::runtime_error("sign");
  }
  sig.resize(len);
  if (alg_.starts_with("ES")) {
    const std::size_t size = alg_ == "ES256" ? 32 : 48;
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    openssl::EcdsaSigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    std::string raw(2 * size, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<unsigned char*>(raw.data() + size),
                 static_cast<int>(size));
    sig = raw;
  }
  return input + "." + B64(sig);
}

std::string KeySetJSON(const std::vector<const Signer*>& signers) {
  json::array keys;
  for (const Signer* s : signers) keys.push_back(s->PublicJWK());
  return json::serialize(json::object{{"keys", keys}});
}

std::string SignHMAC(const json::object& header, const json::object& claims, std::string_view secret) {
  const std::string input = B64(json::serialize(header)) + "." + B64(json::serialize(claims));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string Unsigned(const json::object& claims, std::string_view kid) {
  json::object h{{"alg", "none"}};
  if (!kid.empty()) h["kid"] = kid;
  return B64(json::serialize(h)) + "." + B64(json::serialize(claims)) + ".";
}

}  // namespace kestramar::jose::testing
