/*
 * Turns the CBOR bytes of a COSE public key into an OpenSSL key and checks signatures made with
 * such keys. ParseCoseKey lets the algorithm named in the key decide which key type, curve and
 * members it demands, and returns the built key along with that algorithm. VerifyCose takes
 * algorithm and key as separate arguments, so it compares the two again before it verifies.
 * Neither function keeps state between calls.
 */
#include "platform/webauthn/cose.h"

#include <fmt/format.h>

#include "platform/openssl/public_key.h"
#include "platform/webauthn/cbor.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::webauthn::detail {
namespace {

// COSE key parameters.
constexpr std::int64_t kKty = 1, kAlg = 3, kCrv = -1, kX = -2, kY = -3, kN = -1, kE = -2;
constexpr std::int64_t kKtyOKP = 1, kKtyEC2 = 2, kKtyRSA = 3;
constexpr std::int64_t kCrvP256 = 1, kCrvEd25519 = 6;

}  // namespace

base::Result<CoseKey> ParseCoseKey(std::string_view bytes) {
  KM_ASSIGN_OR_RETURN(const CborPtr map, LoadCbor(bytes, "credential public key"));
  if (!cbor_isa_map(map.get())) return base::Fail("credential public key is not a map");
  KM_ASSIGN_OR_RETURN(const std::int64_t kty, IntOf(MapGet(map.get(), kKty), "key type"));
  KM_ASSIGN_OR_RETURN(const std::int64_t alg, IntOf(MapGet(map.get(), kAlg), "key algorithm"));
  CoseKey out{.Algorithm = alg, .Key = nullptr};
  switch (alg) {
    case kES256: {
      // Label -1 is an integer curve in EC2 and OKP keys but the modulus bytes in RSA keys, so an
      // RSA key that claims ES256 already fails here, on the type of "curve".
      KM_ASSIGN_OR_RETURN(const std::int64_t crv, IntOf(MapGet(map.get(), kCrv), "curve"));
      if (kty != kKtyEC2 || crv != kCrvP256) return base::Fail("ES256 needs an EC2 key on P-256");
      KM_ASSIGN_OR_RETURN(const std::string x, BytesOf(MapGet(map.get(), kX), "x"));
      KM_ASSIGN_OR_RETURN(const std::string y, BytesOf(MapGet(map.get(), kY), "y"));
      // prime256v1 is OpenSSL's name for P-256, whose coordinates have 32 bytes.
      KM_ASSIGN_OR_RETURN(out.Key, openssl::ECPublicKey("prime256v1", 32, x, y));
      break;
    }
    case kRS256: {
      if (kty != kKtyRSA) return base::Fail("RS256 needs an RSA key");
      KM_ASSIGN_OR_RETURN(const std::string n, BytesOf(MapGet(map.get(), kN), "n"));
      KM_ASSIGN_OR_RETURN(const std::string e, BytesOf(MapGet(map.get(), kE), "e"));
      KM_ASSIGN_OR_RETURN(out.Key, openssl::RSAPublicKey(n, e));
      break;
    }
    case kEdDSA: {
      KM_ASSIGN_OR_RETURN(const std::int64_t crv, IntOf(MapGet(map.get(), kCrv), "curve"));
      if (kty != kKtyOKP || crv != kCrvEd25519) return base::Fail("EdDSA needs an OKP key on Ed25519");
      KM_ASSIGN_OR_RETURN(const std::string x, BytesOf(MapGet(map.get(), kX), "x"));
      KM_ASSIGN_OR_RETURN(out.Key, openssl::RawPublicKey(EVP_PKEY_ED25519, x));
      break;
    }
    default:
      return base::Fail(fmt::format("unsupported COSE algorithm {}", alg));
  }
  return out;
}

base::Status VerifyCose(std::int64_t alg, EVP_PKEY* key, std::string_view sig, std::string_view data) {
  int want = 0;
  const EVP_MD* md = nullptr;
  switch (alg) {
    case kES256: want = EVP_PKEY_EC, md = EVP_sha256(); break;
    case kRS256: want = EVP_PKEY_RSA, md = EVP_sha256(); break;
    // Ed25519 does its own hashing, so md stays null; OpenSSL accepts no separate digest for it.
    case kEdDSA: want = EVP_PKEY_ED25519; break;
    default: return base::Fail(fmt::format("unsupported COSE algorithm {}", alg));
  }
  // Without this check an Ed25519 key passed with kES256 would go on to VerifySignature with a
  // digest that does not belong to it.
  if (EVP_PKEY_get_base_id(key) != want) return base::Fail("the key does not fit the signature's algorithm");
  if (!openssl::VerifySignature(key, md, false, sig, data)) return base::Fail("invalid signature");
  return base::Ok();
}

}  // namespace kestramar::webauthn::detail
