/*
 * Signs tokens with test keys and checks that they verify only with the right key, algorithm and
 * header. The verification tests publish the signers' public keys as a JSON key set, parse it and
 * pass it to Verify, so parsing and checking are exercised together. The remaining tests cover the
 * parser's choice between skipping a key and refusing the set, and decoding without a key.
 */
#include "platform/jose/jose.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "platform/jose/testing/signer.h"

namespace kestramar::jose {
namespace {

namespace json = boost::json;
using testing::Signer;

const json::object kClaims{{"sub", "alice"}, {"iss", "https://op.test"}};

TEST(JoseVerify, EveryAlgorithmVerifiesAndRefusesATamperedSignature) {
  for (const std::string& alg : SupportedAlgorithms()) {
    SCOPED_TRACE(alg);
    Signer s(alg, "k-" + alg);
    auto set = KeySet::Parse(testing::KeySetJSON({&s}));
    ASSERT_TRUE(set) << set.error().message();
    const std::string token = s.Sign(kClaims);
    auto ok = Verify(token, *set, SupportedAlgorithms());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->claims.at("sub"), "alice");
    EXPECT_EQ(ok->kid, "k-" + alg);

    std::string bad = token;
    // Swapping A and B guarantees a changed character. The fifth from the end is used because the
    // last one may carry padding bits that don't belong to the signature.
    bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Verify(bad, *set, SupportedAlgorithms()));
    // A different key under the same kid does not verify it.
    Signer other(alg, "k-" + alg);
    // The kid and algorithm match, so a candidate is found and the refusal comes from the
    // signature check itself.
    auto other_set = KeySet::Parse(testing::KeySetJSON({&other}));
    ASSERT_TRUE(other_set);
    EXPECT_FALSE(Verify(token, *other_set, SupportedAlgorithms()));
  }
}

TEST(JoseVerify, HostileTokensAreRefused) {
  Signer rsa("RS256", "rsa");
  Signer ec("ES256", "ec");
  auto set = KeySet::Parse(testing::KeySetJSON({&rsa, &ec}));
  ASSERT_TRUE(set);
  const std::vector<std::string> only_rs256 = {"RS256"};
  struct Case {
    std::string name, token;
    std::vector<std::string> allowed;
    // Whether the refusal must be kUnknownKey, after which a verifier may fetch the set again; the
    // other cases must not suggest that.
    bool unknown_key = false;
  };
  // The first two cases put "none" and "HS256" in the allowed list on purpose, so it is the
  // support check that has to refuse them. The EC token labelled RS256 finds its kid, but that key
  // doesn't fit, which leaves no candidate.
  const std::vector<Case> cases = {
      {"alg none", testing::Unsigned(kClaims, "rsa"), {"RS256", "none"}},
      {"HS256 keyed with the RSA public key",
       testing::SignHMAC({{"alg", "HS256"}, {"kid", "rsa"}}, kClaims, rsa.PublicPEM()),
       {"RS256", "HS256"}},
      {"kid not in the set", Signer("RS256", "gone").Sign(kClaims), SupportedAlgorithms(), true},
      {"algorithm not allowed", ec.Sign(kClaims), only_rs256},
      {"EC key named for an RSA algorithm", ec.Sign(kClaims, {{"alg", "RS256"}}), SupportedAlgorithms(), true},
      {"critical extension", rsa.Sign(kClaims, {{"crit", json::array{"exp"}}}), SupportedAlgorithms()},
      {"two parts", "eyJhbGciOiJSUzI1NiJ9.e30", SupportedAlgorithms()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(c.token, *set, c.allowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(kUnknownKey), c.unknown_key) << r.error().message();
  }
}

TEST(JoseKeySet, SkipsKeysItCannotUseAndRefusesMalformedOnes) {
  Signer rsa("RS256", "rsa");
  // A copy of a usable key with a different use and kid, so use is the reason it is left out.
  json::object enc = rsa.PublicJWK();
  enc["use"] = "enc";
  enc["kid"] = "enc";
  // The "oct" key has an unknown type, and the P-521 key is passed over by its curve before its
  // far too short coordinates are looked at.
  const std::string mixed = json::serialize(json::object{
      {"keys", json::array{rsa.PublicJWK(), enc, json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}},
                           json::object{{"kty", "EC"}, {"crv", "P-521"}, {"x", "AA"}, {"y", "AA"}}}}});
  auto set = KeySet::Parse(mixed);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->keys().size(), 1u);
  EXPECT_EQ(set->keys()[0].kid, "rsa");

  json::object short_x = Signer("ES256", "e").PublicJWK();
  // Four base64url characters carry 3 bytes where P-256 needs 32, so the size check fails.
  short_x["x"] = "AQID";
  json::object off_curve = Signer("ES256", "e").PublicJWK();
  // Has the right length, so it passes the size check and must be caught by the later curve
  // checks.
  off_curve["y"] = off_curve["x"];
  for (const std::string& bad : {std::string("[]"), std::string("{\"keys\":{}}"),
                                json::serialize(json::object{{"keys", json::array{short_x}}}),
                                json::serialize(json::object{{"keys", json::array{off_curve}}})}) {
    EXPECT_FALSE(KeySet::Parse(bad)) << bad;
  }
}

TEST(JoseDecode, ReadsClaimsWithoutAKey) {
  Signer s("EdDSA", "ed");
  // No key set is involved: the claims are readable before any signature has been checked.
  auto t = Decode(s.Sign({{"nonce", "n-1"}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->alg, "EdDSA");
  EXPECT_EQ(t->claims.at("nonce"), "n-1");
  EXPECT_FALSE(Decode("a.b.c.d"));
  EXPECT_FALSE(Decode("eyJhbGciOiJSUzI1NiJ9.WzFd.")) << "a payload that is not an object";
}

}  // namespace
}  // namespace kestramar::jose
