#include "platform/openssl/public_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

namespace kestramar::openssl {
namespace {

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<EvpKey> FromData(const char* type, const ParamBld& bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Fail(fmt::format("invalid {} key", type));
  }
  return EvpKey(pkey);
}

}  // namespace

base::Result<EvpKey> RSAPublicKey(std::string_view n, std::string_view e) {
  BignumPtr bn_n(BN_bin2bn(Bytes(n), static_cast<int>(n.size()), nullptr));
  BignumPtr bn_e(BN_bin2bn(Bytes(e), static_cast<int>(e.size()), nullptr));
  if (!bn_n || !bn_e || BN_is_zero(bn_e.get())) return base::Fail("invalid RSA key");
  if (BN_num_bits(bn_n.get()) < kMinRSABits) return base::Fail("RSA key shorter than 2048 bits");
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return base::Fail("invalid RSA key");
  }
  return FromData("RSA", bld);
}

base::Result<EvpKey> ECPublicKey(const char* group, std::size_t size, std::string_view x, std::string_view y) {
  if (x.size() != size || y.size() != size) return base::Fail("EC coordinates of the wrong size");
  std::string point = "\x04";
  point.append(x).append(y);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return base::Fail("invalid EC key");
  }
  KM_ASSIGN_OR_RETURN(EvpKey key, FromData("EC", bld));
  // A point off the curve would make every check with it meaningless. The
  // quick check (on the curve, not infinity) is the whole check on curves of
  // prime order, where it spares a scalar multiplication.
  EvpPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return base::Fail("EC point not on the curve");
  return key;
}

base::Result<EvpKey> RawPublicKey(int type, std::string_view bytes) {
  const std::size_t size = type == EVP_PKEY_ED25519 ? 32 : 57;
  if (bytes.size() != size) return base::Fail("OKP key of the wrong size");
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(type, nullptr, Bytes(bytes), bytes.size());
  if (p == nullptr) return base::Fail("invalid OKP key");
  return EvpKey(p);
}

base::Result<std::string> ECDSARawToDER(std::string_view raw, std::size_t coord) {
  if (raw.size() != 2 * coord) return base::Fail("ECDSA signature of the wrong size");
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(Bytes(raw), static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(Bytes(raw) + coord, static_cast<int>(coord), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return base::Fail("invalid ECDSA signature");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return base::Fail("invalid ECDSA signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool VerifySignature(EVP_PKEY* key, const EVP_MD* md, bool pss, std::string_view sig, std::string_view data) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return false;
  }
  const bool ok = EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace kestramar::openssl
