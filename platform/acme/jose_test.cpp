/*
 * Checks account keys, signed ACME requests, challenge certificates, CSRs and name matching
 * against OpenSSL rather than against the code under test alone. For a JWS, the public key is
 * rebuilt from the published JWK and the signature is verified with it; digests and CSRs are
 * compared with what the openssl command-line tool prints. The tests share no state, since each
 * makes its own keys, but they need a shell with that tool on its path.
 */
#include "platform/acme/jose.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <fstream>

#include "platform/acme/certs.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/base/encoding.h"
#include "platform/openssl/owned.h"

namespace kestramar::acme {
namespace {

namespace json = boost::json;

std::string B64d(std::string_view s) { return *base::Base64Decode(s, base::Base64::kUrlRaw); }

// The public key a JWK names, built from its coordinates alone.
openssl::EvpKey KeyFromJwk(const json::object& jwk) {
  std::string x = B64d(jwk.at("x").as_string()), y = B64d(jwk.at("y").as_string());
  // An uncompressed EC point is the byte 0x04 followed by x and y, so two 32-byte coordinates give
  // 65 bytes.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder refers to the bytes of `point` until this call copies them, so `point` has to
  // outlive it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // On failure `key` stays null, which the caller has to check.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return openssl::EvpKey(key);
}

// A JWS carries r and s as bare 32-byte halves, while EVP_DigestVerify expects a DER sequence of
// two integers, so the signature is re-encoded before it is verified.
bool VerifyEs256(EVP_PKEY* key, std::string_view data, std::string_view raw_sig) {
  // Guards the two fixed 32-byte reads below.
  if (raw_sig.size() != 64) return false;
  openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
  // set0 hands both numbers over to `sig`, which frees them; they must not be freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With `der` null, i2d allocates the buffer itself, and `owned_der` then releases it.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  openssl::Allocated<unsigned char> owned_der(der);
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der, der_len, reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

TEST(Jws, SignedWithTheKeyItsJwkNamesAndCarriesKidOrJwk) {
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key);
  json::object jwk = json::parse(key->JwkJson()).as_object();
  // Built from the JWK alone, so a signature that verifies below proves that the JWK names the
  // signing key.
  openssl::EvpKey pub = KeyFromJwk(jwk);
  ASSERT_NE(pub, nullptr);

  for (std::string kid : {"", "https://ca.example.test/acct/7"}) {
    for (std::string payload : {"", R"({"identifiers":[]})"}) {
      auto jws = SignJws(*key, kid, "nonce-1", "https://ca.example.test/new-order", payload);
      ASSERT_TRUE(jws);
      json::object o = json::parse(*jws).as_object();
      std::string prot = std::string(o.at("protected").as_string());
      std::string pay = std::string(o.at("payload").as_string());
      // With an empty payload the member is still present and decodes to an empty string.
      EXPECT_EQ(B64d(pay), payload);
      json::object h = json::parse(B64d(prot)).as_object();
      EXPECT_EQ(h.at("alg").as_string(), "ES256");
      EXPECT_EQ(h.at("nonce").as_string(), "nonce-1");
      EXPECT_EQ(h.at("url").as_string(), "https://ca.example.test/new-order");
      // Exactly one of "kid" and "jwk" may appear.
      EXPECT_EQ(h.contains("kid"), !kid.empty());
      EXPECT_EQ(h.contains("jwk"), kid.empty());
      // The signature covers the two base64url texts as sent, joined by a dot, not the decoded
      // JSON.
      EXPECT_TRUE(VerifyEs256(pub.get(), prot + "." + pay, B64d(o.at("signature").as_string())));
    }
  }

  // The thumbprint hashes exactly the members RFC 7638 names, in its order.
  EXPECT_TRUE(key->JwkJson().starts_with(R"({"crv":"P-256","kty":"EC","x":")"));
  EXPECT_EQ(KeyAuthorization("tok", *key), "tok." + key->Thumbprint());
  EXPECT_EQ(B64d(key->Thumbprint()).size(), 32u);
}

TEST(AccountKeyPem, RoundTripsAndRefusesOtherKeys) {
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key);
  auto again = AccountKey::FromPem(key->ToPem());
  ASSERT_TRUE(again);
  // Equal JWKs mean equal public points, whatever the PEM text looks like.
  EXPECT_EQ(again->JwkJson(), key->JwkJson());

  std::string rsa = testing::Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null");
  std::string p384 = testing::Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null");
  // Three distinct refusals: no PEM at all, another algorithm, and an EC key on another curve.
  for (const std::string& bad : {std::string("not a key"), rsa, p384}) {
    EXPECT_FALSE(AccountKey::FromPem(bad)) << bad.substr(0, 40);
  }
}

TEST(TlsAlpnCertificate, HoldsTheCriticalIdentifierWithTheDigest) {
  auto now = std::chrono::system_clock::now();
  auto cert = MakeTlsAlpnCertificate("app.example.test", "tok.thumb", now);
  ASSERT_TRUE(cert);
  openssl::BioPtr bio(BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size())));
  openssl::X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(x, nullptr);
  // The 1 accepts only the dotted numeric form, so no registered name is needed.
  openssl::Asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int idx = X509_get_ext_by_OBJ(x.get(), oid.get(), -1);
  // A negative index means the extension is absent, so this must stop the test before the index is
  // used.
  ASSERT_GE(idx, 0);
  // `ext` and its data point into `x` and are not freed separately.
  X509_EXTENSION* ext = X509_get_ext(x.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  // DER OCTET STRING (0x04, length 32) of SHA-256("tok.thumb").
  std::string digest = testing::Shell("printf %s tok.thumb | openssl dgst -sha256 -binary | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(base::HexEncode(value), "0420" + digest);

  auto info = InspectChain(cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"app.example.test"});
  auto other = MakeTlsAlpnCertificate("app.example.test", "tok.thumb", now);
  EXPECT_FALSE(InspectChain(cert->cert_pem, other->key_pem));  // a key of another certificate
}

TEST(Csr, SignedRequestForEveryName) {
  auto key = GenerateCertificateKey();
  ASSERT_TRUE(key);
  auto der = MakeCsr(*key, {"a.example.test", "b.example.test"});
  ASSERT_TRUE(der);
  // mkstemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/km-csr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, der->data(), der->size()), static_cast<ssize_t>(der->size()));
  close(fd);
  int st = 0;
  std::string out = testing::Shell(fmt::format("openssl req -inform DER -in {} -verify -noout -text", tmpl), &st);
  unlink(tmpl);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:a.example.test, DNS:b.example.test"), std::string::npos) << out;
  // The first name also becomes the subject's common name.
  EXPECT_NE(out.find("CN = a.example.test"), std::string::npos) << out;
  EXPECT_FALSE(MakeCsr(*key, {}));
}

TEST(Covers, ExactAndOneLabelWildcard) {
  std::vector<std::string> names = {"a.example.test", "*.w.example.test"};
  EXPECT_TRUE(Covers(names, "a.example.test"));
  EXPECT_TRUE(Covers(names, "x.w.example.test"));
  // The star stands for exactly one label: here it would have to match none, and in the next check
  // two ("y.x").
  EXPECT_FALSE(Covers(names, "w.example.test"));
  EXPECT_FALSE(Covers(names, "y.x.w.example.test"));
  EXPECT_FALSE(Covers(names, "b.example.test"));
}

}  // namespace
}  // namespace kestramar::acme
