#include "platform/jose/sign.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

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

// Appends the unpadded base64url of `bytes` to `out`, in place.
void AppendB64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n * 4 + 2) / 3);
  char* d = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8);
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
  }
}

// Appends `text` as a JSON string: quoted as it is when nothing in it needs
// an escape (key ids and types do not), else through the serializer.
void AppendJSONString(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' || c == '\\') {
      out += json::serialize(json::string_view(text));
      return;
    }
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// One INTEGER of a DER ECDSA signature at `p` (advanced past it), as 32
// big-endian bytes at `out`; false when it is not one or does not fit.
bool DERInteger(const unsigned char*& p, const unsigned char* end, unsigned char* out) {
  if (end - p < 2 || p[0] != 0x02 || p[1] > end - p - 2 || p[1] == 0) return false;
  std::size_t len = p[1];
  const unsigned char* v = p + 2;
  p = v + len;
  // r and s are positive: a leading zero comes only before a high bit.
  if ((v[0] & 0x80) != 0) return false;
  if (len > 1 && v[0] == 0 && (v[1] & 0x80) != 0) {
    ++v;
    --len;
  }
  if (len > kP256Bytes) return false;
  std::memset(out, 0, kP256Bytes - len);
  std::memcpy(out + kP256Bytes - len, v, len);
  return true;
}

// The DER ECDSA signature OpenSSL makes (SEQUENCE of r and s, at most 72
// bytes for P-256), as the r‖s of a JWS.
Result<std::string> RawECDSA(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  std::string raw(2 * kP256Bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (der.size() < 2 || p[0] != 0x30 || p[1] != der.size() - 2) return Fail("jws: OpenSSL gave no ECDSA signature");
  p += 2;
  if (!DERInteger(p, end, out) || !DERInteger(p, end, out + kP256Bytes) || p != end) {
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

// ---- Signer

struct Signer::State {
  // One signature's OpenSSL state, used by one call at a time: the
  // signing context, initialised for the key, its padding and SHA-256, and
  // a digest context.
  struct Prepared {
    openssl::EvpPkeyCtx pkey;
    openssl::EvpMdCtx md;
  };

  PrivateKey key;
  std::string alg;
  bool ec = false;
  openssl::EvpMd sha256;
  std::mutex mu;
  std::vector<Prepared> idle;  // guarded by mu

  Result<Prepared> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Prepared p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    Prepared p{openssl::EvpPkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)),
               openssl::EvpMdCtx(EVP_MD_CTX_new())};
    if (!p.pkey || !p.md || EVP_PKEY_sign_init(p.pkey.get()) != 1 ||
        (!ec && EVP_PKEY_CTX_set_rsa_padding(p.pkey.get(), RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_CTX_set_signature_md(p.pkey.get(), sha256.get()) != 1) {
      return Fail("jws: cannot start signing");
    }
    return p;
  }
  void GiveBack(Prepared p) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleContexts) idle.push_back(std::move(p));
  }
  // More idle contexts than threads that sign at once are never used.
  static constexpr std::size_t kIdleContexts = 64;
};

Signer::Signer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

const std::string& Signer::Algorithm() const { return state_->alg; }
const evp_pkey_st* Signer::Key() const { return state_->key.get(); }

Result<Signer> Signer::Prepare(PrivateKey key, std::string_view alg) {
  if (!key) return Fail("jws: no key");
  const bool ec = alg == "ES256";
  if (alg == "RS256") {
    if (!IsRSA(key.get())) return Fail("jws: RS256 needs an RSA key of at least 2048 bits");
  } else if (ec) {
    if (!IsP256(key.get())) return Fail("jws: ES256 needs a P-256 key");
  } else {
    return Fail(fmt::format("jws: cannot sign with {}", base::Quote(alg)));
  }
  auto state = std::make_unique<State>();
  state->key = std::move(key);
  state->alg = std::string(alg);
  state->ec = ec;
  state->sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!state->sha256) return Fail("jws: SHA-256 is not available");
  // Set up the first context now, so that a key OpenSSL cannot sign with
  // fails here rather than at the first signature.
  KM_ASSIGN_OR_RETURN(State::Prepared first, state->Take());
  state->GiveBack(std::move(first));
  return Signer(std::move(state));
}

Result<std::string> Signer::Sign(std::string_view kid, std::string_view typ, std::string_view payload) const {
  State& st = *state_;
  // The header as {"alg", "kid", "typ"} in that order.
  std::string header;
  header.reserve(32 + kid.size() + typ.size());
  header.append(R"({"alg":)");
  AppendJSONString(header, st.alg);
  if (!kid.empty()) {
    header.append(R"(,"kid":)");
    AppendJSONString(header, kid);
  }
  if (!typ.empty()) {
    header.append(R"(,"typ":)");
    AppendJSONString(header, typ);
  }
  header.push_back('}');
  // One buffer for the whole token: the signing input, ".", the signature.
  const std::size_t sig_bytes = st.ec ? 2 * kP256Bytes : static_cast<std::size_t>(EVP_PKEY_get_size(st.key.get()));
  std::string out;
  out.reserve((header.size() + payload.size() + sig_bytes) * 4 / 3 + 8);
  AppendB64(out, header);
  out.push_back('.');
  AppendB64(out, payload);

  KM_ASSIGN_OR_RETURN(State::Prepared p, st.Take());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestInit_ex2(p.md.get(), st.sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(p.md.get(), out.data(), out.size()) != 1 ||
      EVP_DigestFinal_ex(p.md.get(), digest, &digest_len) != 1) {
    return Fail("jws: hashing failed");
  }
  // A DER ECDSA signature of P-256 is at most 72 bytes; RSA's is the
  // modulus size.
  std::string sig(st.ec ? 72 : sig_bytes, '\0');
  std::size_t len = sig.size();
  if (EVP_PKEY_sign(p.pkey.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, digest, digest_len) != 1) {
    // The context is dropped: a failed operation may have left it unusable.
    return Fail("jws: signing failed");
  }
  st.GiveBack(std::move(p));
  sig.resize(len);
  if (st.ec) {
    KM_ASSIGN_OR_RETURN(sig, RawECDSA(sig));
  }
  out.push_back('.');
  AppendB64(out, sig);
  return out;
}

Result<std::string> Sign(const evp_pkey_st* key, std::string_view alg, std::string_view kid, std::string_view typ,
                         std::string_view payload) {
  if (key == nullptr) return Fail("jws: no key");
  // OpenSSL counts references through a mutable key; the count is all
  // that changes.
  auto* pkey = const_cast<evp_pkey_st*>(key);
  if (EVP_PKEY_up_ref(pkey) != 1) return Fail("jws: cannot hold the key");
  KM_ASSIGN_OR_RETURN(Signer s, Signer::Prepare(Own(pkey), alg));
  return s.Sign(kid, typ, payload);
}

}  // namespace kestramar::jose
