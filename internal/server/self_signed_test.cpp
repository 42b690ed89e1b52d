#include "internal/server/self_signed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/server/test_util.h"

namespace kestramar::server {
namespace {

using testutil::Sh;
using namespace std::chrono_literals;

int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SelfSigned, NewCertificateIsAP256LocalhostLeafInPrivateFiles) {
  testutil::TempDir dir;
  std::string data = dir.str() + "/data";  // missing: created with the tls folder
  base::SystemClock clock;
  auto cert = selfSigned(data, clock);
  ASSERT_TRUE(cert) << cert.error().message();

  const std::string crt = data + "/tls/selfsigned.crt", key = data + "/tls/selfsigned.key";
  EXPECT_EQ(Mode(data + "/tls"), 0700);
  EXPECT_EQ(Mode(crt), 0600);
  EXPECT_EQ(Mode(key), 0600);
  std::string key_pem = Read(key);
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_pem;
  EXPECT_EQ(key_pem.find("-----BEGIN", 1), std::string::npos);  // one block
  std::string crt_pem = Read(crt);
  EXPECT_TRUE(crt_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(crt_pem.find("-----BEGIN", 1), std::string::npos);

  auto text = Sh("openssl x509 -noout -text -in " + crt);
  ASSERT_EQ(text.status, 0) << text.out;
  const std::string& t = text.out;
  EXPECT_NE(t.find("Subject: CN = Kestramar instance\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Issuer: CN = Kestramar instance\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Public-Key: (256 bit)"), std::string::npos) << t;
  EXPECT_NE(t.find("NIST CURVE: P-256"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Basic Constraints"), std::string::npos) << t;
  EXPECT_NE(t.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << t;
  // The leaf verifies against itself.
  EXPECT_EQ(Sh("openssl verify -CAfile " + crt + " -partial_chain " + crt).status, 0);

  auto now = std::chrono::system_clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(now - 1h - (*cert)->NotBefore()).count(), 0, 5);
  auto days = std::chrono::duration_cast<std::chrono::hours>((*cert)->NotAfter() - now).count() / 24.0;
  EXPECT_GE(days, 364.9);
  EXPECT_LE(days, 366.1);

  // Serial numbers are random and below 2^127.
  auto serial1 = Sh("openssl x509 -noout -serial -in " + crt).out;
  std::filesystem::remove(crt);
  ASSERT_TRUE(selfSigned(data, clock));
  auto serial2 = Sh("openssl x509 -noout -serial -in " + crt).out;
  EXPECT_NE(serial1, serial2);
  for (const auto& s : {serial1, serial2}) {
    std::string hex = s.substr(s.find('=') + 1);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    ASSERT_LE(hex.size(), 32u) << s;
    if (hex.size() == 32) {
      EXPECT_LT(std::stoi(hex.substr(0, 1), nullptr, 16), 8) << s;
    }
  }
}

TEST(SelfSigned, ReuseAndRegeneration) {
  testutil::TempDir dir;
  base::ManualClock clock(std::chrono::system_clock::now());
  auto first = selfSigned(dir.str(), clock);
  ASSERT_TRUE(first);
  const std::string crt = dir.str() + "/tls/selfsigned.crt", key = dir.str() + "/tls/selfsigned.key";
  const std::string der = (*first)->LeafDer();
  const auto not_after = (*first)->NotAfter();

  auto same = [&] {
    auto c = selfSigned(dir.str(), clock);
    return c && (*c)->LeafDer() == der;
  };
  clock.Set(not_after - 30 * 24h - 1s);  // 30 days and a second left: kept
  EXPECT_TRUE(same());
  clock.Set(not_after - 30 * 24h);  // exactly 30 days left: replaced
  auto renewed = selfSigned(dir.str(), clock);
  ASSERT_TRUE(renewed);
  EXPECT_NE((*renewed)->LeafDer(), der);
  EXPECT_GT((*renewed)->NotAfter(), not_after);

  // A missing certificate file or a key of another pair means a new pair,
  // with both files rewritten.
  clock.Set(std::chrono::system_clock::now());
  std::string cur_key = Read(key);
  std::filesystem::remove(crt);
  ASSERT_TRUE(selfSigned(dir.str(), clock));
  EXPECT_NE(Read(key), cur_key);

  std::string crt_before = Read(crt);
  testutil::TempDir other;
  ASSERT_TRUE(selfSigned(other.str(), clock));
  std::filesystem::copy_file(other.str() + "/tls/selfsigned.key", key,
                             std::filesystem::copy_options::overwrite_existing);
  auto fixed = selfSigned(dir.str(), clock);
  ASSERT_TRUE(fixed);
  EXPECT_NE(Read(crt), crt_before);
  EXPECT_EQ(Mode(key), 0600);

  // An expired pair is replaced too.
  clock.Set((*fixed)->NotAfter() + 24h);
  auto after_expiry = selfSigned(dir.str(), clock);
  ASSERT_TRUE(after_expiry);
  EXPECT_GT((*after_expiry)->NotAfter(), clock.Now());
}

TEST(SelfSigned, UnwritableDirectoryFails) {
  testutil::TempDir dir;
  std::string blocker = dir.str() + "/file";
  std::ofstream(blocker) << "x";
  auto r = selfSigned(blocker, *std::make_shared<base::SystemClock>());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace kestramar::server
