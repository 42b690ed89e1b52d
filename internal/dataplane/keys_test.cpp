#include "internal/dataplane/keys.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestramar::dataplane {
namespace {

TEST(NodeKeys, NewKeyTextParsesBackToItsPublicKeyAndItsDiscoKeyIsStable) {
  auto a = NewNodeKey();
  auto b = NewNodeKey();
  EXPECT_TRUE(std::regex_match(a.privateText, std::regex("privkey:[0-9a-f]{64}")));
  EXPECT_NE(a.privateText, b.privateText);
  auto pub = NodeKeyOf(a.privateText);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, a.publicKey);
  auto d1 = DiscoKeyOf(a.privateText);
  auto d2 = DiscoKeyOf(a.privateText);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_NE(*d1, *DiscoKeyOf(b.privateText));
  // The disco key is not the node key under another prefix.
  EXPECT_NE(d1->bytes(), pub->bytes());
}

TEST(NodeKeys, BadTextsFailWithoutNamingTheText) {
  for (const char* bad : {"", "privkey:", "nodekey:0000000000000000000000000000000000000000000000000000000000000001",
                          "privkey:0000000000000000000000000000000000000000000000000000000000000000", "privkey:zz"}) {
    SCOPED_TRACE(bad);
    auto r = NodeKeyOf(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid node private key");
    EXPECT_FALSE(DiscoKeyOf(bad));
  }
}

}  // namespace
}  // namespace kestramar::dataplane
