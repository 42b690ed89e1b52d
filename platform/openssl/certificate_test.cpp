#include "platform/openssl/certificate.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/openssl/owned.h"
#include "platform/openssl/pem.h"

namespace kestramar::openssl {
namespace {

using std::chrono::hours;

const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

std::string DER(const x509_st* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Allocated<unsigned char> owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
}

// A small CA with name constraints, and a leaf it issued.
struct Chain {
  SharedKey caKey = Must(NewP256Key());
  SharedCert ca = Must(IssueCertificate(
      {.Serial = std::string("\x01\x02", 2),
       .Subject = {{"CN", "Test Root CA"}, {"O", "Test Org"}},
       .NotBefore = kNow - hours(1),
       .NotAfter = kNow + hours(24 * 30),
       .Extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:0"},
                      {"keyUsage", "critical,keyCertSign,cRLSign"},
                      {"subjectKeyIdentifier", "hash"},
                      {"nameConstraints", "critical,permitted;DNS:internal,permitted;IP:10.0.0.0/255.0.0.0"}}},
      caKey.get(), nullptr, nullptr));
  SharedKey leafKey = Must(NewP256Key());
  SharedCert leaf = Must(IssueCertificate({.Serial = "\x05",
                                           .Subject = {{"CN", "app.internal"}},
                                           .NotBefore = kNow - hours(1),
                                           .NotAfter = kNow + hours(24 * 90),  // past the CA's end
                                           .DNSName = "app.internal",
                                           .Extensions = {{"extendedKeyUsage", "serverAuth"},
                                                          {"authorityKeyIdentifier", "keyid"}}},
                                          leafKey.get(), ca.get(), caKey.get()));
};

TEST(Certificate, IssuedChainReadsBack) {
  Chain c;
  ASSERT_TRUE(c.ca && c.leaf);
  EXPECT_EQ(CommonName(c.ca.get()), "Test Root CA");
  EXPECT_EQ(CommonName(c.leaf.get()), "app.internal");
  EXPECT_EQ(NotAfter(c.ca.get()), kNow + hours(24 * 30));
  EXPECT_EQ(NotAfter(c.leaf.get()), NotAfter(c.ca.get())) << "a leaf never outlives its issuer";
  EXPECT_TRUE(HasSubjectKeyID(c.ca.get()));
  EXPECT_FALSE(HasSubjectKeyID(c.leaf.get()));
  EXPECT_EQ(X509_verify(c.leaf.get(), X509_get0_pubkey(c.ca.get())), 1);
  EXPECT_EQ(X509_verify(c.ca.get(), X509_get0_pubkey(c.ca.get())), 1);
  EXPECT_EQ(X509_check_host(c.leaf.get(), "app.internal", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c.leaf.get()), X509_get_subject_name(c.ca.get())), 0);

  const auto ca = NameConstraintsOf(c.ca.get());
  ASSERT_TRUE(ca);
  EXPECT_EQ(*ca, (PermittedNames{true, {"internal"}, {std::string("\x0a\0\0\0\xff\0\0\0", 8)}}));
  EXPECT_FALSE(NameConstraintsOf(c.leaf.get()));

  EXPECT_TRUE(PublicKeyMatches(c.leaf.get(), c.leafKey.get()));
  EXPECT_FALSE(PublicKeyMatches(c.leaf.get(), c.caKey.get()));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Certificate, EncodingsRoundTrip) {
  Chain c;
  const std::string pem = Must(CertificatePEM(c.ca.get()));
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  const std::string der = FirstPEMBlock(pem).value_or("");
  EXPECT_EQ(der, DER(c.ca.get()));
  const SharedCert again = Must(ParseCertificateDER(der));
  EXPECT_EQ(X509_cmp(again.get(), c.ca.get()), 0);
  EXPECT_EQ(CertificateSHA256(c.ca.get()), SHA256Hex(der));
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string key_der = Must(P256KeyDER(c.leafKey.get()));
  EXPECT_EQ(key_der.size(), 121u);
  const SharedKey key = Must(ParseECKeyDER(key_der));
  EXPECT_TRUE(PublicKeyMatches(c.leaf.get(), key.get()));
  const std::string key_pem = Must(PEMBlock("EC PRIVATE KEY", key_der));
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(FirstPEMBlock(key_pem), key_der);
}

TEST(Certificate, PrivateKeyForms) {
  Chain c;
  const std::string sec1 = Must(P256KeyDER(c.leafKey.get()));
  auto der_of = [](EVP_PKEY* key, bool pkcs8) {
    unsigned char* out = nullptr;
    int n = 0;
    if (pkcs8) {
      PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
      n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
      PKCS8_PRIV_KEY_INFO_free(info);
    } else {
      n = i2d_PrivateKey(key, &out);
    }
    Allocated<unsigned char> owned(out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  };
  EvpKey rsa(EVP_RSA_gen(1024));
  ASSERT_TRUE(rsa);
  struct Case {
    const char* name;
    std::string der;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"SEC 1", sec1, true},
      {"PKCS #8 EC", der_of(c.leafKey.get(), true), true},
      {"PKCS #1 RSA", der_of(rsa.get(), false), true},
      {"PKCS #8 RSA", der_of(rsa.get(), true), true},
      {"empty", "", false},
      {"junk", "not a key at all", false},
      {"cut short", sec1.substr(0, 40), false},
  };
  for (const auto& k : cases) {
    auto key = ParsePrivateKeyDER(k.der);
    EXPECT_EQ(static_cast<bool>(key), k.ok) << k.name;
    if (!key) {
      EXPECT_EQ(key.error().message(), "unsupported private key") << k.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << k.name;
  }
}

TEST(Certificate, FailuresNameTheStepAndLeaveNoErrors) {
  Chain c;
  struct Case {
    const char* name;
    base::Status got;
    std::string prefix;
  };
  auto status = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  const std::vector<Case> cases = {
      {"certificate DER", status(ParseCertificateDER("junk")), "parse certificate"},
      {"EC key DER", status(ParseECKeyDER("junk")), "parse key"},
      {"unknown extension",
       status(IssueCertificate({.Serial = "\x01", .NotAfter = kNow, .Extensions = {{"noSuchExtension", "x"}}},
                               c.leafKey.get(), nullptr, nullptr)),
       "create certificate"},
      {"bad extension value",
       status(IssueCertificate({.Serial = "\x01", .NotAfter = kNow, .Extensions = {{"keyUsage", "noSuchUsage"}}},
                               c.leafKey.get(), nullptr, nullptr)),
       "create certificate"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.got) << k.name;
    EXPECT_TRUE(k.got.error().message().starts_with(k.prefix)) << k.name << ": " << k.got.error().message();
    EXPECT_EQ(ERR_peek_error(), 0u) << k.name;
  }
}

}  // namespace
}  // namespace kestramar::openssl
