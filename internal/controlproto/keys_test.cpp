#include "internal/controlproto/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/encoding.h"

namespace kestramar::controlproto {
namespace {

const std::string k64(64, 'a');

TEST(KeysTest, ParseTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"", ""},
      {"nodekey:" + k64, ""},
      {"nodekey:" + std::string(64, 'A'), ""},
      {"nodekey:", R"(key "nodekey:": want 32 hex-encoded bytes)"},
      {"NODEKEY:" + k64, "key \"NODEKEY:" + k64 + "\": missing prefix \"nodekey:\""},
      {"mkey:" + k64, "key \"mkey:" + k64 + "\": missing prefix \"nodekey:\""},
      {"nodekey:" + std::string(63, 'a'), "key \"nodekey:" + std::string(63, 'a') + "\": want 32 hex-encoded bytes"},
      {"nodekey:" + std::string(65, 'a'), "key \"nodekey:" + std::string(65, 'a') + "\": want 32 hex-encoded bytes"},
      {"nodekey:" + std::string(66, 'a'), "key \"nodekey:" + std::string(66, 'a') + "\": want 32 hex-encoded bytes"},
      {"nodekey:" + std::string(62, 'a') + "zz", "key \"nodekey:" + std::string(62, 'a') + "zz\": want 32 hex-encoded bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodeKey k = NodeKey::FromBytes(KeyBytes{7});
    const auto st = k.UnmarshalText(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(k.IsZero(), c.text.empty());
      if (!c.text.empty()) {
        EXPECT_EQ(k.String(), "nodekey:" + k64);
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(k, NodeKey::FromBytes(KeyBytes{7})) << "a failed parse must leave the key unchanged";
    }
  }
  // The text is quoted with escapes.
  NodeKey k;
  auto st = k.UnmarshalText("Nodekey:\"x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key " + std::string(R"("Nodekey:\"x\n")") + ": missing prefix \"nodekey:\"");
}

TEST(KeysTest, EmptyTextIsZeroForAllTypes) {
  MachineKey m = MachineKey::FromBytes(KeyBytes{1});
  DiscoKey d = DiscoKey::FromBytes(KeyBytes{1});
  MachinePrivate p = MachinePrivate::FromBytes(KeyBytes{1});
  ASSERT_TRUE(m.UnmarshalText(""));
  ASSERT_TRUE(d.UnmarshalText(""));
  ASSERT_TRUE(p.UnmarshalText(""));
  EXPECT_TRUE(m.IsZero());
  EXPECT_TRUE(d.IsZero());
  EXPECT_TRUE(p.IsZero());
}

TEST(KeysTest, TextFormsAndZeroKey) {
  EXPECT_EQ(MachineKey().String(), "mkey:" + std::string(64, '0'));
  EXPECT_EQ(DiscoKey().String().size(), 73u);
  EXPECT_EQ(MachinePrivate().MarshalText(), "privkey:" + std::string(64, '0'));
  const std::string zero = NodeKey().String();
  EXPECT_EQ(zero, "nodekey:" + std::string(64, '0'));
  auto back = NodeKey::Parse(zero);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());

  KeyBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const auto d = DiscoKey::FromBytes(b);
  auto parsed = DiscoKey::Parse(d.MarshalText());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, d);
  EXPECT_EQ(d.String().substr(0, 13), "discokey:010a");
}

TEST(KeysTest, ShortString) {
  KeyBytes b{};
  b[0] = 0x12, b[1] = 0x34, b[2] = 0xab, b[3] = 0xcd;
  EXPECT_EQ(NodeKey::FromBytes(b).ShortString(), "[1234abcd]");
  EXPECT_EQ(NodeKey().ShortString().size(), 10u);
}

TEST(KeysTest, MachinePrivateFailureNamesNothing) {
  const std::string secret = "privkey:" + std::string(63, 'f');
  MachinePrivate p = MachinePrivate::FromBytes(KeyBytes{5});
  for (const std::string& text : {secret, std::string("mkey:") + std::string(64, 'f'), std::string("privkey:")}) {
    auto st = p.UnmarshalText(text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid machine private key");
  }
  EXPECT_EQ(p, MachinePrivate::FromBytes(KeyBytes{5}));
}

TEST(KeysTest, NewMachinePrivateIsClampedAndRoundTrips) {
  for (int i = 0; i < 64; ++i) {
    const MachinePrivate p = NewMachinePrivate();
    EXPECT_EQ(p.bytes()[0] % 8, 0);
    EXPECT_GE(p.bytes()[31], 0x40);
    EXPECT_LE(p.bytes()[31], 0x7F);
    MachinePrivate back;
    ASSERT_TRUE(back.UnmarshalText(p.MarshalText()));
    EXPECT_EQ(back, p);
  }
  EXPECT_NE(NewMachinePrivate(), NewMachinePrivate());
}

TEST(KeysTest, PublicIsX25519OfBasePoint) {
  // RFC 7748, section 6.1 (Alice).
  MachinePrivate p;
  ASSERT_TRUE(p.UnmarshalText("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(p.Public().String(), "mkey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace kestramar::controlproto
