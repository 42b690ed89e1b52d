#include "platform/jose/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/jose/jose.h"
#include "platform/jose/testing/node_jose.h"

namespace kestramar::jose {
namespace {

namespace json = boost::json;

PrivateKey MustKey(std::string_view alg) {
  auto k = GenerateKey(alg);
  EXPECT_TRUE(k) << k.error().message();
  return k ? *k : nullptr;
}

KeySet SetOf(const std::vector<json::object>& jwks) {
  json::array keys;
  for (const auto& k : jwks) keys.push_back(k);
  auto set = KeySet::Parse(json::serialize(json::object{{"keys", keys}}));
  EXPECT_TRUE(set) << set.error().message();
  return set ? *set : KeySet{};
}

std::string PEM(std::string_view der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PRIVATE KEY-----\n";
}

const std::vector<std::string> kBoth = {"RS256", "ES256"};

// Each algorithm: the key survives PKCS #8, its JWK holds the members a
// verifier needs, and our own verifier accepts what we sign.
TEST(JoseSign, SignedTokensVerifyWithThePublishedKey) {
  for (const std::string& alg : kBoth) {
    SCOPED_TRACE(alg);
    const PrivateKey key = MustKey(alg);
    auto der = EncodePKCS8(key.get());
    ASSERT_TRUE(der) << der.error().message();
    auto parsed = ParsePKCS8(*der);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(EVP_PKEY_eq(key.get(), parsed->get()), 1);

    auto jwk = PublicJWK(key.get(), "kid-" + alg, alg);
    ASSERT_TRUE(jwk) << jwk.error().message();
    EXPECT_EQ(jwk->at("kid"), json::value("kid-" + alg));
    EXPECT_EQ(jwk->at("alg"), json::value(alg));
    EXPECT_EQ(jwk->at("use"), json::value("sig"));
    if (alg == "RS256") {
      EXPECT_EQ(jwk->at("kty"), json::value("RSA"));
      EXPECT_EQ(jwk->at("e"), json::value("AQAB"));
      EXPECT_EQ(base::Base64Decode(jwk->at("n").as_string(), base::Base64::kUrlRaw)->size(), 256u);
    } else {
      EXPECT_EQ(jwk->at("kty"), json::value("EC"));
      EXPECT_EQ(jwk->at("crv"), json::value("P-256"));
      EXPECT_TRUE(jwk->contains("x") && jwk->contains("y"));
    }
    EXPECT_FALSE(jwk->contains("d")) << "no private member is published";

    // Signed with the key read back from PKCS #8.
    auto token = Sign(parsed->get(), alg, "kid-" + alg, "logout+jwt", R"({"sub":"u-1","n":1})");
    ASSERT_TRUE(token) << token.error().message();
    const std::vector<std::string> allowed = {alg};
    auto verified = Verify(*token, SetOf({*jwk}), allowed);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->kid, "kid-" + alg);
    EXPECT_EQ(verified->header.at("typ"), json::value("logout+jwt"));
    EXPECT_EQ(json::serialize(verified->claims), R"({"sub":"u-1","n":1})");
    if (alg == "ES256") {
      EXPECT_EQ(verified->signature.size(), 64u);
    }
  }
}

// One prepared signer shared by several threads: every token verifies, so
// no two signatures ran on one OpenSSL context, and the header is the
// three members in order, escaped as JSON.
TEST(JoseSign, PreparedSignerServesThreadsAtOnce) {
  for (const std::string& alg : kBoth) {
    SCOPED_TRACE(alg);
    const PrivateKey key = MustKey(alg);
    auto signer = Signer::Prepare(key, alg);
    ASSERT_TRUE(signer) << signer.error().message();
    EXPECT_EQ(signer->Algorithm(), alg);
    const std::string kid = R"(k"1)";
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::vector<std::string>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto token = signer->Sign(kid, "JWT", R"({"n":)" + std::to_string(t * kEach + i) + "}");
          tokens[t].push_back(token ? *token : "failed: " + token.error().message());
        }
      });
    }
    for (auto& t : threads) t.join();
    const KeySet set = SetOf({*PublicJWK(key.get(), kid, alg)});
    const std::vector<std::string> allowed = {alg};
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        auto v = Verify(tokens[t][i], set, allowed);
        ASSERT_TRUE(v) << tokens[t][i] << ": " << v.error().message();
        EXPECT_EQ(json::serialize(v->claims), R"({"n":)" + std::to_string(t * kEach + i) + "}");
      }
    }
    const std::string head = tokens[0][0].substr(0, tokens[0][0].find('.'));
    EXPECT_EQ(*base::Base64Decode(head, base::Base64::kUrlRaw), R"({"alg":")" + alg + R"(","kid":"k\"1","typ":"JWT"})");
    auto bare = signer->Sign("", "", "{}");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*base::Base64Decode(bare->substr(0, bare->find('.')), base::Base64::kUrlRaw),
              R"({"alg":")" + alg + R"("})");
  }
}

// ECDSA coordinates and signature halves with leading zero bytes keep
// their full 32 bytes; about one key in 128 has such a coordinate.
TEST(JoseSign, P256CoordinatesArePaddedTo32Bytes) {
  bool short_coordinate = false;
  for (int i = 0; i < 4000 && !short_coordinate; ++i) {
    const PrivateKey key = MustKey("ES256");
    auto jwk = PublicJWK(key.get(), "k", "ES256");
    ASSERT_TRUE(jwk);
    for (const char* c : {"x", "y"}) {
      auto raw = base::Base64Decode(jwk->at(c).as_string(), base::Base64::kUrlRaw);
      ASSERT_TRUE(raw);
      ASSERT_EQ(raw->size(), 32u);
      if ((*raw)[0] == '\0') short_coordinate = true;
    }
    if (!short_coordinate) continue;
    auto token = Sign(key.get(), "ES256", "k", "", "{}");
    ASSERT_TRUE(token);
    const std::vector<std::string> allowed = {"ES256"};
    EXPECT_TRUE(Verify(*token, SetOf({*jwk}), allowed));
  }
  EXPECT_TRUE(short_coordinate) << "no key with a short coordinate in 4000 tries";
}

TEST(JoseSign, RefusesKeysThatDoNotFitAndMalformedInput) {
  const PrivateKey rsa = MustKey("RS256");
  const PrivateKey ec = MustKey("ES256");
  struct Case {
    const char* name;
    PrivateKey key;
    const char* alg;
  };
  for (const Case& c : {Case{"EC key for RS256", ec, "RS256"}, Case{"RSA key for ES256", rsa, "ES256"},
                        Case{"HMAC", rsa, "HS256"}, Case{"none", rsa, "none"}, Case{"no key", nullptr, "RS256"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Sign(c.key.get(), c.alg, "k", "JWT", "{}"));
    EXPECT_FALSE(Signer::Prepare(c.key, c.alg));
    EXPECT_FALSE(PublicJWK(c.key.get(), "k", c.alg));
  }
  EXPECT_FALSE(GenerateKey("HS256"));
  EXPECT_FALSE(CanSign("PS256"));

  auto der = EncodePKCS8(ec.get());
  ASSERT_TRUE(der);
  EXPECT_FALSE(ParsePKCS8(""));
  EXPECT_FALSE(ParsePKCS8("not a key"));
  EXPECT_FALSE(ParsePKCS8(*der + "x")) << "trailing bytes";
  EXPECT_FALSE(ParsePKCS8(der->substr(0, der->size() - 1)));
  auto ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  PrivateKey ed_key(ed, EVP_PKEY_free);
  auto ed_der = EncodePKCS8(ed_key.get());
  ASSERT_TRUE(ed_der);
  EXPECT_FALSE(ParsePKCS8(*ed_der)) << "only RSA and EC keys are signing keys";
}

// The independent implementation accepts our tokens against our key set,
// and its tokens, made with the keys we export, pass our verifier.
TEST(JoseSign, AgreesWithAnIndependentImplementation) {
  std::vector<json::object> jwks;
  json::array verify, sign;
  std::vector<PrivateKey> keys;
  for (const std::string& alg : kBoth) {
    keys.push_back(MustKey(alg));
    auto jwk = PublicJWK(keys.back().get(), "kid-" + alg, alg);
    ASSERT_TRUE(jwk);
    jwks.push_back(*jwk);
    auto token = Sign(keys.back().get(), alg, "kid-" + alg, "JWT",
                      R"({"iss":"https://km.test/o/acme","sub":"u-1","aud":"app","iat":1700000000,"exp":1700000600})");
    ASSERT_TRUE(token);
    verify.push_back(json::object{{"token", *token}, {"alg", alg}});
    auto der = EncodePKCS8(keys.back().get());
    ASSERT_TRUE(der);
    sign.push_back(json::object{{"alg", alg}, {"kid", "kid-" + alg}, {"pkcs8", PEM(*der)},
                                {"claims", json::object{{"sub", "from-node"}}}});
  }
  json::array set;
  for (const auto& k : jwks) set.push_back(k);
  auto run = testing::RunNodeJose(json::object{{"jwks", json::object{{"keys", set}}}, {"verify", verify}, {"sign", sign}});
  if (run.missing) GTEST_SKIP() << run.why;
  ASSERT_TRUE(run.answer) << run.why;
  const auto& verified = run.answer->at("verified").as_array();
  ASSERT_EQ(verified.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kBoth[i]);
    const auto& v = verified[i].as_object();
    ASSERT_TRUE(v.at("ok").as_bool()) << json::serialize(v);
    EXPECT_EQ(v.at("header").at("kid"), json::value("kid-" + kBoth[i]));
    EXPECT_EQ(v.at("payload").at("aud"), json::value("app"));
  }
  EXPECT_EQ(run.answer->at("signatureBytes").as_array()[1], json::value(64));

  const auto& signed_by_node = run.answer->at("signed").as_array();
  ASSERT_EQ(signed_by_node.size(), 2u);
  const KeySet ours = SetOf(jwks);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kBoth[i]);
    const std::vector<std::string> allowed = {kBoth[i]};
    auto v = Verify(signed_by_node[i].as_string(), ours, allowed);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->claims.at("sub"), json::value("from-node"));
  }
}

}  // namespace
}  // namespace kestramar::jose
