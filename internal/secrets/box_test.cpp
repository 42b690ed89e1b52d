#include "internal/secrets/box.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"

namespace kestramar::secrets {
namespace {

using base::Base64;
using base::Base64Encode;

const std::string kKeyFF(32, '\xff');  // encodes with '/' or '_' depending on the alphabet

TEST(MasterKey, AcceptsEveryTextForm) {
  const std::string std_padded = Base64Encode(kKeyFF, Base64::kStd);
  ASSERT_EQ(std_padded.size(), 44u);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"standard padded", std_padded},
      {"standard unpadded", Base64Encode(kKeyFF, Base64::kStdRaw)},
      {"url-safe padded", Base64Encode(kKeyFF, Base64::kUrl)},
      {"url-safe unpadded", Base64Encode(kKeyFF, Base64::kUrlRaw)},
      {"surrounding blanks and newline", "  " + std_padded + "\n"},
      {"line break inside", std_padded.substr(0, 20) + "\n" + std_padded.substr(20)},
  };
  for (const auto& c : cases) {
    auto key = ParseMasterKey(c.text);
    ASSERT_TRUE(key) << c.name << ": " << key.error().message();
    EXPECT_EQ(*key, kKeyFF) << c.name;
  }
}

TEST(MasterKey, RefusesWrongLengthAndNonBase64) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      // Accepted by the standard decoder, so no other alphabet is tried.
      {Base64Encode(std::string(31, 'a'), Base64::kStd), "master key must be 32 bytes, got 31"},
      {Base64Encode(std::string(33, 'a'), Base64::kStd), "master key must be 32 bytes, got 33"},
      {"", "master key must be 32 bytes, got 0"},
      {"not*base64", "master key is not valid base64"},
      {Base64Encode(kKeyFF, Base64::kStd) + "=", "master key is not valid base64"},
  };
  for (const auto& c : cases) {
    auto key = ParseMasterKey(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().message(), c.want) << c.text;
  }
}

TEST(MasterKey, GeneratedKeysParseBackAndDiffer) {
  const std::string a = GenerateMasterKey(), b = GenerateMasterKey();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  EXPECT_NE(a, b);
  auto bytes = ParseMasterKey(a);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Base64Encode(*bytes, Base64::kStd), a);
}

TEST(Box, NewBoxNeeds32Bytes) {
  for (size_t n : {0, 31, 33}) {
    auto box = NewBox(std::string(n, 'k'), "db");
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().message(), "secrets: master key must be 32 bytes");
  }
}

TEST(Box, DerivationDependsOnKeyAndPurposeOnly) {
  const std::string master(32, 'm');
  auto db1 = NewBox(master, "db"), db2 = NewBox(master, "db"), other = NewBox(master, "other");
  auto other_key = NewBox(std::string(32, 'n'), "db");
  ASSERT_TRUE(db1 && db2 && other && other_key);
  const std::string sealed = db1->Seal("secret", "ad");
  EXPECT_EQ(db2->Open(sealed, "ad").value(), "secret");
  EXPECT_FALSE(other->Open(sealed, "ad"));
  EXPECT_FALSE(other_key->Open(sealed, "ad"));
}

TEST(Box, SealsWithFreshNonceAndFixedOverhead) {
  auto box = NewBox(std::string(32, 'm'), "db");
  ASSERT_TRUE(box);
  for (size_t n : {0, 1, 1000}) {
    const std::string plain(n, 'p');
    const std::string a = box->Seal(plain, ""), b = box->Seal(plain, "");
    EXPECT_EQ(a.size(), n + 41);
    EXPECT_EQ(a[0], '\x01');
    EXPECT_NE(a, b);
    EXPECT_EQ(box->Open(a, "").value(), plain);
    EXPECT_EQ(box->Open(b, "").value(), plain);
  }
}

TEST(Box, ValueOpensOnlyWhereItWasSealed) {
  auto box = NewBox(std::string(32, 'm'), "db");
  ASSERT_TRUE(box);
  const std::string sealed = box->Seal("JBSWY3DPEHPK3PXP", SealBinding("users", "totp_secret", "user-a"));
  EXPECT_EQ(box->Open(sealed, SealBinding("users", "totp_secret", "user-a")).value(), "JBSWY3DPEHPK3PXP");
  for (const std::string& ad : {SealBinding("users", "totp_secret", "user-b"),
                                SealBinding("users", "refresh_token", "user-a"),
                                SealBinding("superadmins", "totp_secret", "user-a"), std::string()}) {
    auto opened = box->Open(sealed, ad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "secrets: cannot decrypt value");
  }
}

TEST(Box, OpenRefusesDamagedValues) {
  auto box = NewBox(std::string(32, 'm'), "db");
  ASSERT_TRUE(box);
  const std::string good = box->Seal("hello", "ad");
  std::string wrong_version = good;
  wrong_version[0] = 2;
  std::string flipped = good;
  flipped[30] ^= 1;
  std::string bad_tag = good;
  bad_tag.back() ^= 1;
  for (const std::string& v : {std::string(), std::string(24, '\x01'), std::string(25, '\x01'),
                               std::string(40, '\x01'), wrong_version, flipped, bad_tag}) {
    auto opened = box->Open(v, "ad");
    ASSERT_FALSE(opened) << v.size();
    EXPECT_EQ(opened.error().message(), "secrets: cannot decrypt value");
  }
}

TEST(Box, EmptyStringsAreStoredAsNoBytes) {
  auto box = NewBox(std::string(32, 'm'), "db");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->SealString("", "ad"), "");
  EXPECT_EQ(box->OpenString("", "ad").value(), "");
  EXPECT_EQ(box->OpenString(box->SealString("x", "ad"), "ad").value(), "x");
  EXPECT_FALSE(box->Open("", "ad"));
}

// A value sealed by an earlier build must keep opening: this pins the key
// derivation (salt and info), the binding layout and the byte format.
TEST(Box, OpensValueSealedByEarlierBuild) {
  auto box = NewBox(std::string(32, '\x07'), "db");
  ASSERT_TRUE(box);
  const std::string sealed = base::HexDecode(
      "01adb21f9815f7aa451ab3e8ea6d928d93a038a279f3e87ad2fe97792ebe53663d8bcbe8e6660e66bfac8e86dc287861410721937935c647ca").value();
  EXPECT_EQ(box->Open(sealed, SealBinding("instance_secrets", "value", "setup_token")).value(), "stored format v1");
}

}  // namespace
}  // namespace kestramar::secrets
