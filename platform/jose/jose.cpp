/*
 * Turns JSON Web Keys into OpenSSL public keys and checks the signatures of compact tokens with
 * them. KeySet::Parse sends each key through ParseKey, which picks a builder by key type and
 * leaves pkey empty for a key to be skipped. Verify decodes a token, settles its algorithm,
 * collects the candidate keys and tries them through VerifyWith until one succeeds. The kAlgs
 * table underlies all of this: support, key fit, digest, padding and ECDSA signature size are read
 * from it. Decode alone proves nothing about the claims it returns.
 */
#include "platform/jose/jose.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/openssl/owned.h"

namespace kestramar::jose {
namespace {

using base::Fail;
using base::Result;
using base::Status;
namespace json = boost::json;

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, openssl::FreeWith<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, openssl::FreeWith<OSSL_PARAM_free>>;
using PkeyCtx = openssl::EvpPkeyCtx;

// What an algorithm needs of a key.
struct AlgInfo {
  std::string_view name;
  std::string_view kty;
  const EVP_MD* (*md)();  // null for EdDSA
  // False leaves an RSA key on OpenSSL's default PKCS #1 v1.5 padding.
  bool pss = false;
  std::string_view crv;   // EC only
  // A nonzero value also tells VerifyWith that the signature must be converted to DER.
  std::size_t coord = 0;  // EC: bytes of r and of s
};

// A row added here is at once reported as supported. A new curve also needs ParseKey and ECKey
// extended, since those know just P-256 and P-384.
const AlgInfo kAlgs[] = {
    {"RS256", "RSA", EVP_sha256, false, "", 0}, {"RS384", "RSA", EVP_sha384, false, "", 0},
    {"RS512", "RSA", EVP_sha512, false, "", 0}, {"PS256", "RSA", EVP_sha256, true, "", 0},
    {"PS384", "RSA", EVP_sha384, true, "", 0},  {"PS512", "RSA", EVP_sha512, true, "", 0},
    {"ES256", "EC", EVP_sha256, false, "P-256", 32}, {"ES384", "EC", EVP_sha384, false, "P-384", 48},
    {"EdDSA", "OKP", nullptr, false, "", 0},
};

// Exact and case-sensitive. The pointer is into a static table, so it may be kept.
const AlgInfo* FindAlg(std::string_view alg) {
  for (const auto& a : kAlgs) {
    if (a.name == alg) return &a;
  }
  return nullptr;
}

// RSA moduli below this are refused: such keys can be factored.
constexpr int kMinRSABits = 2048;

// Takes over the caller's reference; the last copy of the shared_ptr frees the key.
std::shared_ptr<evp_pkey_st> Share(EVP_PKEY* p) { return std::shared_ptr<evp_pkey_st>(p, EVP_PKEY_free); }

// An absent optional member and an empty one both give an empty string, which callers read as "not
// stated". A member that is present but not a string fails even when it is optional.
Result<std::string> Member(const json::object& o, std::string_view name, bool required) {
  auto it = o.find(name);
  if (it == o.end()) {
    if (required) return Fail(fmt::format("jwk: missing {}", name));
    return std::string();
  }
  if (!it->value().is_string()) return Fail(fmt::format("jwk: {} is not a string", name));
  return std::string(it->value().as_string());
}

Result<std::string> Bytes(const json::object& o, std::string_view name) {
  KM_ASSIGN_OR_RETURN(std::string text, Member(o, name, true));
  auto raw = base::Base64Decode(text, base::Base64::kUrlRaw);
  if (!raw || raw->empty()) return Fail(fmt::format("jwk: {} is not base64url", name));
  return *raw;
}

Result<std::shared_ptr<evp_pkey_st>> FromData(const char* type, OSSL_PARAM* params) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // pkey is filled only if fromdata succeeds, so the failure path has nothing to free but the
  // context.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fail(fmt::format("jwk: invalid {} key", type));
  }
  return Share(pkey);
}

Result<std::shared_ptr<evp_pkey_st>> RSAKey(const json::object& o) {
  KM_ASSIGN_OR_RETURN(std::string n, Bytes(o, "n"));
  KM_ASSIGN_OR_RETURN(std::string e, Bytes(o, "e"));
  openssl::BignumPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  openssl::BignumPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  if (!bn_n || !bn_e) return Fail("jwk: invalid RSA key");
  // Counts significant bits, not bytes: a 256-byte modulus whose first byte is 0x7f has 7 + 255 *
  // 8 = 2047 bits and is refused.
  if (BN_num_bits(bn_n.get()) < kMinRSABits) return Fail("jwk: RSA key shorter than 2048 bits");
  ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder refers to the numbers without copying them, so bn_n and bn_e must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Fail("jwk: invalid RSA key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail("jwk: invalid RSA key");
  return FromData("RSA", params.get());
}

Result<std::shared_ptr<evp_pkey_st>> ECKey(const json::object& o, std::string_view crv) {
  // Whatever isn't P-256 is treated as P-384 here, so the caller must have checked the curve, as
  // ParseKey does.
  const char* group = crv == "P-256" ? "prime256v1" : "secp384r1";
  const std::size_t size = crv == "P-256" ? 32 : 48;
  KM_ASSIGN_OR_RETURN(std::string x, Bytes(o, "x"));
  KM_ASSIGN_OR_RETURN(std::string y, Bytes(o, "y"));
  // Both must have full width. A coordinate sent without its leading zero bytes is refused, not
  // padded.
  if (x.size() != size || y.size() != size) return Fail("jwk: EC coordinates of the wrong size");
  // The uncompressed point form: a 0x04 byte, then x, then y, so 1 + 32 + 32 = 65 bytes for P-256
  // and 97 for P-384. It must outlive the builder's use of it, like the numbers in RSAKey.
  std::string point = "\x04" + x + y;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail("jwk: invalid EC key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail("jwk: invalid EC key");
  KM_ASSIGN_OR_RETURN(auto key, FromData("EC", params.get()));
  // The point must lie on the curve, or a crafted key could leak nothing
  // here but would make verification meaningless.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail("jwk: EC point not on the curve");
  return key;
}

Result<std::shared_ptr<evp_pkey_st>> OKPKey(const json::object& o, std::string_view crv) {
  KM_ASSIGN_OR_RETURN(std::string x, Bytes(o, "x"));
  // As in ECKey, the second curve is the fallback, and ParseKey lets no third one through.
  const int type = crv == "Ed25519" ? EVP_PKEY_ED25519 : EVP_PKEY_ED448;
  const std::size_t size = crv == "Ed25519" ? 32 : 57;
  if (x.size() != size) return Fail("jwk: OKP key of the wrong size");
  EVP_PKEY* p =
      EVP_PKEY_new_raw_public_key(type, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (p == nullptr) return Fail("jwk: invalid OKP key");
  return Share(p);
}

// The key, or an empty pkey for a key this layer does not use.
Result<Key> ParseKey(const json::object& o) {
  Key k;
  // These members are read before any decision to skip, so a missing kty or a kid that isn't a
  // string is an error even in a key that would have been left out.
  KM_ASSIGN_OR_RETURN(k.kty, Member(o, "kty", true));
  KM_ASSIGN_OR_RETURN(k.kid, Member(o, "kid", false));
  KM_ASSIGN_OR_RETURN(k.alg, Member(o, "alg", false));
  KM_ASSIGN_OR_RETURN(k.use, Member(o, "use", false));
  KM_ASSIGN_OR_RETURN(k.crv, Member(o, "crv", false));
  // Returning with pkey still empty marks the key as skipped; KeySet::Parse drops it without an
  // error. An unknown kty or curve reaches the same result by matching no branch below.
  if (!k.use.empty() && k.use != "sig") return k;
  if (!k.alg.empty() && !FindAlg(k.alg)) return k;
  if (k.kty == "RSA") {
    KM_ASSIGN_OR_RETURN(k.pkey, RSAKey(o));
  } else if (k.kty == "EC" && (k.crv == "P-256" || k.crv == "P-384")) {
    KM_ASSIGN_OR_RETURN(k.pkey, ECKey(o, k.crv));
  } else if (k.kty == "OKP" && (k.crv == "Ed25519" || k.crv == "Ed448")) {
    KM_ASSIGN_OR_RETURN(k.pkey, OKPKey(o, k.crv));
  }
  return k;
}

Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(fmt::format("{} is not JSON: {}", what, ec.message()));
  if (!v.is_object()) return Fail(fmt::format("{} is not a JSON object", what));
  return std::move(v.as_object());
}

// r‖s of a JWS into the DER form OpenSSL verifies.
Result<std::string> ECDSAToDER(std::string_view raw, std::size_t coord) {
  // Exactly 64 bytes for ES256 and 96 for ES384; the two halves are then split by position.
  if (raw.size() != 2 * coord) return Fail("jws: ECDSA signature of the wrong size");
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(p + coord, static_cast<int>(coord), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so the failure path frees both;
  // BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail("jws: invalid ECDSA signature");
  }
  // Null asks i2d_ECDSA_SIG to allocate the buffer, which must then go back through OPENSSL_free.
  // The DER length varies with the values of r and s, so it is taken from the return value.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return Fail("jws: invalid ECDSA signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool Supported(std::string_view alg) { return FindAlg(alg) != nullptr; }

const std::vector<std::string>& SupportedAlgorithms() {
  // Built once, on first use, in table order; the reference stays valid for the rest of the
  // program.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const auto& a : kAlgs) v.emplace_back(a.name);
    return v;
  }();
  return all;
}

bool Key::Fits(std::string_view alg) const {
  const AlgInfo* a = FindAlg(alg);
  if (a == nullptr || !pkey || kty != a->kty) return false;
  // The parameter hides the member of the same name, hence this->alg.
  if (!this->alg.empty() && this->alg != alg) return false;
  // The curve is compared for EC alone, so EdDSA fits both an Ed25519 and an Ed448 key.
  if (a->kty == "EC" && crv != a->crv) return false;
  return true;
}

Result<KeySet> KeySet::Parse(std::string_view text) {
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(text, "jwks"));
  auto it = o.find("keys");
  if (it == o.end() || !it->value().is_array()) return Fail("jwks: no keys array");
  KeySet set;
  // An empty array, or one whose keys are all skipped, gives an empty set and no error; Verify
  // then answers kUnknownKey for the tokens it looks up.
  for (const auto& v : it->value().as_array()) {
    if (!v.is_object()) return Fail("jwks: a key is not a JSON object");
    KM_ASSIGN_OR_RETURN(Key k, ParseKey(v.as_object()));
    if (k.pkey) set.keys_.push_back(std::move(k));
  }
  return set;
}

// The pointers lead into keys_, so they hold only while this set lives and isn't changed. Several
// keys may share a kid, and they come back in the order of the set.
std::vector<const Key*> KeySet::Candidates(std::string_view kid, std::string_view alg) const {
  std::vector<const Key*> out;
  for (const auto& k : keys_) {
    if ((kid.empty() || k.kid == kid) && k.Fits(alg)) out.push_back(&k);
  }
  return out;
}

Result<Token> Decode(std::string_view compact) {
  const auto d1 = compact.find('.');
  // Without a first dot d2 is npos as well, so a single test below covers both missing dots. A
  // third dot is refused too.
  const auto d2 = d1 == std::string_view::npos ? d1 : compact.find('.', d1 + 1);
  if (d2 == std::string_view::npos || compact.find('.', d2 + 1) != std::string_view::npos) {
    return Fail("jws: not a compact serialisation of three parts");
  }
  auto header = base::Base64Decode(compact.substr(0, d1), base::Base64::kUrlRaw);
  // With dots at 2 and 6 this takes 6 - 2 - 1 = 3 characters starting at 3.
  auto payload = base::Base64Decode(compact.substr(d1 + 1, d2 - d1 - 1), base::Base64::kUrlRaw);
  auto sig = base::Base64Decode(compact.substr(d2 + 1), base::Base64::kUrlRaw);
  if (!header || !payload || !sig) return Fail("jws: a part is not base64url");
  Token t;
  KM_ASSIGN_OR_RETURN(t.header, ParseObject(*header, "jws header"));
  KM_ASSIGN_OR_RETURN(t.claims, ParseObject(*payload, "jws payload"));
  auto alg = t.header.find("alg");
  if (alg == t.header.end() || !alg->value().is_string()) return Fail("jws: header has no alg");
  t.alg = std::string(alg->value().as_string());
  if (auto kid = t.header.find("kid"); kid != t.header.end()) {
    if (!kid->value().is_string()) return Fail("jws: kid is not a string");
    t.kid = std::string(kid->value().as_string());
  }
  // The signature covers the encoded text as sent, so it is cut from the input. Serialising the
  // parsed header again could give other bytes.
  t.signing_input = std::string(compact.substr(0, d2));
  t.signature = std::move(*sig);
  return t;
}

Status VerifyWith(const Token& token, const Key& key) {
  const AlgInfo* a = FindAlg(token.alg);
  if (a == nullptr) return Fail(fmt::format("jws: unsupported algorithm {}", base::Quote(token.alg)));
  // Repeated here although Verify passes only fitting keys, because this function can be called
  // directly with any pair.
  if (!key.Fits(token.alg)) return Fail(fmt::format("jws: key does not fit algorithm {}", token.alg));
  // Declared outside the block because sig becomes a view into it and is read by the final check.
  std::string der;
  std::string_view sig = token.signature;
  if (a->coord != 0) {
    KM_ASSIGN_OR_RETURN(der, ECDSAToDER(sig, a->coord));
    sig = der;
  }
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and must not be freed. EdDSA passes a null digest, since it does its own
  // hashing and works only through the one-shot call below.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, a->md ? a->md() : nullptr, nullptr, key.pkey.get()) != 1) {
    return Fail("jws: cannot start verification");
  }
  // The salt is as long as the digest, 32 bytes for PS256, and the mask function uses the same
  // digest.
  if (a->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                 EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, a->md()) != 1)) {
    return Fail("jws: cannot start verification");
  }
  const int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                                  token.signing_input.size());
  // A mismatch gives 0 and other errors may give a negative value, so testing for nonzero would
  // accept some failures.
  if (rc != 1) return Fail("jws: invalid signature");
  return base::Ok();
}

Result<Token> Verify(std::string_view compact, const KeySet& keys, std::span<const std::string> allowed) {
  KM_ASSIGN_OR_RETURN(Token t, Decode(compact));
  // Comes before the caller's list, so a name such as "none" is refused even if that list contains
  // it.
  if (!Supported(t.alg)) return Fail(fmt::format("jws: unsupported algorithm {}", base::Quote(t.alg)));
  // An empty list allows nothing.
  if (std::find(allowed.begin(), allowed.end(), t.alg) == allowed.end()) {
    return Fail(fmt::format("jws: algorithm {} not allowed", t.alg));
  }
  // Extensions marked critical are not understood here (RFC 7515 §4.1.11).
  if (t.header.contains("crit")) return Fail("jws: critical header parameters not supported");
  const auto candidates = keys.Candidates(t.kid, t.alg);
  // Also the answer when the kid is in the set but its key doesn't fit the algorithm.
  if (candidates.empty()) return Fail(base::Failure::Of(kUnknownKey));
  // The kid may be empty or shared, so one failing key doesn't decide. The separate causes are
  // dropped in favour of one message.
  for (const Key* k : candidates) {
    if (VerifyWith(t, *k)) return t;
  }
  return Fail("jws: invalid signature");
}

}  // namespace kestramar::jose
