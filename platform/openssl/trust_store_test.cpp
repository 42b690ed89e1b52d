#include "platform/openssl/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace kestramar::openssl {
namespace {

// A self-signed certificate with an Ed25519 key and `name` as its
// subject and issuer, valid from an hour ago for a day.
X509Ptr selfSigned(const char* name) {
  EvpPkeyCtx kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1) return nullptr;
  EvpKey key(raw);
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return nullptr;
  return cert;
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool verifies(X509_STORE* store, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) return false;
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

TEST(TrustStore, AddsEveryCertificateOfAText) {
  X509Ptr a = selfSigned("a.test"), b = selfSigned("b.test");
  ASSERT_TRUE(a && b);
  const std::string a_pem = pemOf(a.get()), b_pem = pemOf(b.get());
  const std::string other_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string pem;
    int read;
    int held;  // certificates in the store after
  };
  for (const Case& c : std::vector<Case>{
           {"one", a_pem, 1, 1},
           {"two with text and another block between", "bundle\n" + a_pem + other_block + "x\n" + b_pem, 2, 2},
           {"the same twice", a_pem + a_pem, 2, 1},
           {"empty", "", 0, 0},
           {"no certificate", other_block + "not PEM at all", 0, 0},
           {"a cut certificate", a_pem.substr(0, a_pem.size() / 2), 0, 0},
       }) {
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(AddPEMCertificates(store.get(), c.pem), c.read) << c.name;
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), c.held) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the error queue is left clean";
  }
}

TEST(TrustStore, TrustsTheGivenRootsBesideTheSystems) {
  X509Ptr root = selfSigned("root.test"), stranger = selfSigned("stranger.test");
  ASSERT_TRUE(root && stranger);
  const std::vector<std::string> pems{"", pemOf(root.get())};
  auto store = NewTrustStore(pems);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(verifies(store->get(), root.get()));
  EXPECT_FALSE(verifies(store->get(), stranger.get()));
  auto plain = NewTrustStore({});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(verifies(plain->get(), root.get()));
}

}  // namespace
}  // namespace kestramar::openssl
