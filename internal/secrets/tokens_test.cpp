#include "internal/secrets/tokens.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"

namespace kestramar::secrets {
namespace {

const std::string kHexId = "0190c2a1b2c37d4e8f00112233445566";
const std::string kId = "0190c2a1-b2c3-7d4e-8f00-112233445566";
const std::string kSecret40(40, 's');

TEST(Token, NewTokenTextHasTheDocumentedShape) {
  const Token pat = NewToken("pat");
  const std::string text = pat.Text();
  EXPECT_EQ(text.size(), 93u);
  EXPECT_EQ(NewToken("scim").Text().size(), 94u);
  EXPECT_EQ(text.substr(0, 8), "kmr_pat_");
  EXPECT_EQ(pat.secret.size(), 52u);
  EXPECT_EQ(pat.secret.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(pat.secret, NewToken("pat").secret);

  auto parsed = ParseToken(text, "pat");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->kind, "pat");
  EXPECT_EQ(parsed->id, pat.id);
  EXPECT_EQ(parsed->secret, pat.secret);

  const Token wge = NewTokenWithID("wge", kId);
  EXPECT_EQ(wge.id, kId);
  EXPECT_EQ(wge.Text().substr(0, 41), "kmr_wge_" + kHexId + "_");
}

TEST(Token, ParseAcceptsWhitespaceUpperHexAndAnySecret) {
  std::string upper = kHexId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto t = ParseToken(" \tkmr_pat_" + upper + "_" + kSecret40 + "\n", "pat");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, kId);
  EXPECT_EQ(t->secret, kSecret40);

  // The secret is everything after the id, underscores and all.
  auto odd = ParseToken("kmr_sa_" + kHexId + "_" + std::string(30, 'x') + "_!?" + std::string(8, 'y'), "sa");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->secret, std::string(30, 'x') + "_!?" + std::string(8, 'y'));
}

TEST(Token, ParseRefusesMalformedTexts) {
  const std::string good_tail = kHexId + "_" + kSecret40;
  const struct {
    std::string text, kind;
  } cases[] = {
      {"kmr_pat_" + good_tail, "sa"},                               // another kind
      {"kmr_patx_" + good_tail, "pat"},                             // kind with a longer name
      {"pat_" + good_tail, "pat"},                                  // no prefix
      {"KMR_pat_" + good_tail, "pat"},                              // prefix is case-sensitive
      {"kmr_pat_" + kHexId + "_" + std::string(39, 's'), "pat"},    // secret too short
      {"kmr_pat_" + kHexId.substr(1) + "_" + kSecret40, "pat"},     // 31-digit id
      {"kmr_pat_" + kHexId + "0_" + kSecret40, "pat"},              // 33-digit id
      {"kmr_pat_" + kHexId.substr(1) + "g_" + kSecret40, "pat"},    // id not hex
      {"kmr_pat_" + kHexId + kSecret40, "pat"},                     // no separator after the id
      {"kmr_pat", "pat"},
      {"", "pat"},
  };
  for (const auto& c : cases) {
    auto t = ParseToken(c.text, c.kind);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), "malformed token");
  }
}

TEST(Token, KindOfReadsOnlyThePrefixAndKind) {
  const struct {
    std::string text, kind;
    bool complete;
  } cases[] = {
      {"kmr_pat_anything", "pat", true},
      {"kmr_pat_", "pat", true},
      {"kmr_pat", "pat", false},
      {"kmr_", "", false},
      {"kmr", "", false},
      {"Bearer kmr_pat_x", "", false},
      {" kmr_pat_x", "", false},  // no white space is removed
  };
  for (const auto& c : cases) {
    const TokenKind k = KindOf(c.text);
    EXPECT_EQ(k.kind, c.kind) << c.text;
    EXPECT_EQ(k.complete, c.complete) << c.text;
  }
}

TEST(Verifier, MatchesOnlyItsSecretAndIsStable) {
  const std::string v = HashSecret("abc");
  // Stored verifiers must stay valid across builds: pin the label.
  EXPECT_EQ(base::HexEncode(v), "2105cfc691d5998473ef39525f3a2a8cdde2f86c9068e2ea50f5d626da6a6048");
  EXPECT_TRUE(VerifySecret("abc", v));
  EXPECT_FALSE(VerifySecret("abd", v));
  EXPECT_FALSE(VerifySecret("abc", v.substr(0, 31)));
  EXPECT_FALSE(VerifySecret("abc", v + "x"));
  EXPECT_FALSE(VerifySecret("abc", ""));
}

}  // namespace
}  // namespace kestramar::secrets
