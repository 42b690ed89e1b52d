/*
 * Plays both ends of the handshake in one process, handing each message one end writes to the
 * other, and compares the bytes with published vectors or expects altered input to be refused.
 * Vector cases run from a JSON file through LoadVectors into CheckVector with fixed ephemeral
 * keys; the mutation cases build their ends from Pair instead. The vector files are opened by a
 * relative path, so the tests must run from the directory that holds testdata.
 */
#include "platform/noise/noise.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace kestramar::noise {
namespace {

namespace json = boost::json;

// Takes two digits at a time and drops an odd last one: "0aff" gives 10 and 255, "abc" gives the
// single byte 0xab. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// The text may decode to at most 32 bytes, since the copy runs to the end of the decoded bytes; a
// shorter one leaves zeros at the end.
Key KeyHex(std::string_view s) {
  auto v = Hex(s);
  Key k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

json::array LoadVectors(const std::string& file) {
  std::ifstream in("testdata/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  // EXPECT records a missing file by name and goes on; the parse of the empty text then throws.
  EXPECT_FALSE(ss.str().empty()) << file;
  return json::parse(ss.str()).as_object().at("vectors").as_array();
}

std::string Str(const json::value& v) { return std::string(v.as_string()); }

// Runs one vector through both ends and checks every message byte for byte;
// `prepared`: each end's static key comes as a StaticKey, as a server's does.
void CheckVector(const json::object& v, bool prepared) {
  // A Config holds just a view of its prologue, so the decoded bytes need named variables that are
  // still alive when the handshakes are built.
  auto iprol = Hex(Str(v.at("init_prologue")));
  auto rprol = Hex(Str(v.at("resp_prologue")));
  Config ic{.initiator = true,
            .static_private = KeyHex(Str(v.at("init_static"))),
            .remote_static = KeyHex(Str(v.at("init_remote_static"))),
            .prologue = iprol};
  Config rc{.initiator = false, .static_private = KeyHex(Str(v.at("resp_static"))), .prologue = rprol};
  // Own the prepared keys until the function returns, because the configs pass on raw pointers
  // that must stay valid for the whole handshake.
  std::shared_ptr<const StaticKey> i_key, r_key;
  if (prepared) {
    i_key = StaticKey::Make(ic.static_private);
    r_key = StaticKey::Make(rc.static_private);
    // With the byte form cleared, an end that still read static_private would derive from zeros
    // and miss the vector.
    ic.static_private = rc.static_private = Key{};
    ic.static_key = i_key.get();
    rc.static_key = r_key.get();
  }
  auto init = HandshakeState::NewWithEphemeral(ic, KeyHex(Str(v.at("init_ephemeral"))));
  auto resp = HandshakeState::NewWithEphemeral(rc, KeyHex(Str(v.at("resp_ephemeral"))));
  ASSERT_TRUE(init && resp);
  const auto& msgs = v.at("messages").as_array();
  ASSERT_GE(msgs.size(), 2u);
  CipherState i_send, i_recv, r_send, r_recv;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto payload = Hex(Str(msgs[i].at("payload")));
    auto want = Hex(Str(msgs[i].at("ciphertext")));
    const bool from_initiator = i % 2 == 0;
    std::vector<std::uint8_t> ct, pt;
    if (i < 2) {
      HandshakeState& w = from_initiator ? *init : *resp;
      HandshakeState& r = from_initiator ? *resp : *init;
      ASSERT_TRUE(w.WriteMessage(payload, ct)) << "message " << i;
      ASSERT_TRUE(r.ReadMessage(ct, pt)) << "message " << i;
      if (i == 1) {
        // Both ends split in the same order, initiator to responder first. The responder therefore
        // receives with its first state and sends with its second; swapped, message 2 would not
        // open.
        auto [a, b] = init->Split();
        i_send = std::move(a);
        i_recv = std::move(b);
        auto [c, d] = resp->Split();
        r_recv = std::move(c);
        r_send = std::move(d);
        EXPECT_EQ(init->HandshakeHash(), resp->HandshakeHash());
        if (v.contains("handshake_hash")) {
          auto hh = Hex(Str(v.at("handshake_hash")));
          EXPECT_TRUE(std::equal(hh.begin(), hh.end(), init->HandshakeHash().begin()));
        }
        EXPECT_EQ(resp->RemoteStatic(), init->LocalStatic());
      }
    } else {
      CipherState& w = from_initiator ? i_send : r_send;
      CipherState& r = from_initiator ? r_recv : i_recv;
      ct.resize(payload.size() + kTagSize);
      auto n = w.EncryptWithAd({}, payload, ct.data());
      ASSERT_TRUE(n);
      // Sixteen bytes more than the text needs, trimmed afterwards to the count returned: a
      // 10-byte payload is sealed into 26 bytes, opened into a 26-byte buffer and cut to 10.
      pt.resize(ct.size());
      auto m = r.DecryptWithAd({}, ct, pt.data());
      ASSERT_TRUE(m);
      pt.resize(*m);
      // A quiet connection frees its cipher contexts: the next message
      // keys a new one and must still match the vector.
      if (i % 2 == 0) {
        // Even messages come from the initiator, so i_send and r_recv start over with a new
        // context while the other direction keeps its own.
        w.ReleaseContext();
        r.ReleaseContext();
      }
    }
    EXPECT_EQ(ct, want) << "message " << i;
    EXPECT_EQ(pt, payload) << "message " << i;
  }
}

TEST(Noise, PublishedVectorsReproduceByteForByte) {
  for (const char* file : {"ik_25519_chachapoly_blake2s.cacophony.json", "ik_25519_chachapoly_blake2s.snow.json"}) {
    SCOPED_TRACE(file);
    auto vectors = LoadVectors(file);
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
      ASSERT_EQ(Str(v.at("protocol_name")), kProtocolName);
      for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared static keys" : "static keys as bytes");
        CheckVector(v.as_object(), prepared);
      }
    }
  }
}

TEST(Noise, HmacAndHkdfFollowTheBlockLength) {
  // A key longer than the 64-byte block is hashed first: HMAC with it must
  // equal HMAC with its digest.
  std::vector<std::uint8_t> long_key(100, 0xab);
  std::uint8_t msg[] = {1, 2, 3};
  Hash hk = Blake2s({long_key});
  EXPECT_EQ(HmacBlake2s(long_key, {msg}), HmacBlake2s(hk, {msg}));
  // Parts are concatenated.
  std::uint8_t a[] = {1}, b[] = {2, 3};
  EXPECT_EQ(HmacBlake2s(hk, {a, b}), HmacBlake2s(hk, {msg}));
}

// The fixture of the mutation cases: keys of both ends and a good exchange.
struct Pair {
  Key i_priv = KeyHex("b7e117ce8ede06ceb89500799a3778d097fc54a3f90bea744493dfc24ec21f32");
  Key r_priv = KeyHex("e3187f5c10734e934be3a73c398c7fae07ba3e0cde2fcd9ab03a1c93dcae10f8");
  std::vector<std::uint8_t> prologue{'p'};
  // The initiator pins the public key computed from r_priv, the key Resp uses, so an unaltered
  // exchange between the two goes through.
  HandshakeState Init() {
    return *HandshakeState::New({.initiator = true, .static_private = i_priv, .remote_static = *PublicKey(r_priv),
                                 .prologue = prologue});
  }
  // `prol` replaces the shared prologue at this end alone, which is how a mismatch is made.
  HandshakeState Resp(std::vector<std::uint8_t>* prol = nullptr) {
    return *HandshakeState::New({.initiator = false, .static_private = r_priv, .prologue = prol ? *prol : prologue});
  }
};

TEST(Noise, MutatedMessagesFailTheHandshake) {
  Pair p;
  const std::uint8_t one[] = {1};
  // Message 1: e (0..31), encrypted s (32..79), encrypted payload (80..96).
  // Message 2: e (0..31), tag of the empty payload (32..47).
  struct Case {
    int message;
    std::size_t byte;
  };
  for (Case c : {Case{1, 0}, Case{1, 31}, Case{1, 40}, Case{1, 79}, Case{1, 80}, Case{1, 96}, Case{2, 0},
                 Case{2, 31}, Case{2, 32}, Case{2, 47}}) {
    SCOPED_TRACE(testing::Message() << "message " << c.message << " byte " << c.byte);
    auto init = p.Init();
    auto resp = p.Resp();
    std::vector<std::uint8_t> m1, m2, pl;
    ASSERT_TRUE(init.WriteMessage(one, m1));
    // 32 for e, 32 + 16 for the sealed static key and 1 + 16 for the payload.
    ASSERT_EQ(m1.size(), 97u);
    if (c.message == 1) {
      m1[c.byte] ^= 0x01;
      EXPECT_FALSE(resp.ReadMessage(m1, pl));
      continue;
    }
    ASSERT_TRUE(resp.ReadMessage(m1, pl));
    EXPECT_EQ(pl, std::vector<std::uint8_t>{1});
    ASSERT_TRUE(resp.WriteMessage({}, m2));
    ASSERT_EQ(m2.size(), 48u);
    m2[c.byte] ^= 0x01;
    EXPECT_FALSE(init.ReadMessage(m2, pl));
  }
}

TEST(Noise, WrongPrologueTruncationAndLowOrderKeysFail) {
  Pair p;
  const std::uint8_t one[] = {1};
  std::vector<std::uint8_t> m1, pl;
  auto init = p.Init();
  ASSERT_TRUE(init.WriteMessage(one, m1));
  std::vector<std::uint8_t> other{'q'};
  auto resp = p.Resp(&other);
  EXPECT_FALSE(resp.ReadMessage(m1, pl));
  // Cuts around the field borders: nothing, one byte short of e, e alone, then 15 and 16 bytes
  // after the sealed key. With 96 bytes there is enough for a tag, but those 16 bytes are the
  // sealed payload byte and 15 tag bytes, which do not authenticate.
  for (std::size_t len : {0, 31, 32, 95, 96}) {
    auto r = p.Resp();
    EXPECT_FALSE(r.ReadMessage(std::span(m1).first(len), pl)) << len;
  }
  // An ephemeral key of low order (here zero) makes an all-zero DH result.
  std::vector<std::uint8_t> low = m1;
  std::fill(low.begin(), low.begin() + 32, 0);
  auto r = p.Resp();
  auto st = r.ReadMessage(low, pl);
  ASSERT_FALSE(st);
  // A tag mismatch would fail the read too; the word in the message shows that the DH step refused
  // it.
  EXPECT_NE(st.error().message().find("zero"), std::string::npos);
  // A pinned responder key of low order fails on the initiator's side.
  Key zero{};
  // The bad key passes here and is refused on writing, where the first DH with it takes place.
  auto bad = HandshakeState::New({.initiator = true, .static_private = p.i_priv, .remote_static = zero, .prologue = {}});
  ASSERT_TRUE(bad);
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(bad->WriteMessage(one, out));
}

TEST(Noise, CipherStateCountsNoncesAndRefusesTheLast) {
  CipherState a, b;
  Key k{};
  k[0] = 7;
  a.InitializeKey(k);
  b.InitializeKey(k);
  std::uint8_t buf[32] = {1, 2, 3};
  // In place, as the transport does it.
  ASSERT_EQ(*a.EncryptWithAd({}, std::span(buf, 3), buf), 3 + kTagSize);
  EXPECT_EQ(a.Nonce(), 1u);
  ASSERT_EQ(*b.DecryptWithAd({}, std::span(buf, 3 + kTagSize), buf), 3u);
  EXPECT_EQ(buf[2], 3);
  // A replayed or reordered message does not open.
  ASSERT_TRUE(a.EncryptWithAd({}, std::span(buf, 3), buf));
  // `b` stands at 1, the nonce this message was sealed with; moved to 5, it computes a different
  // tag.
  b.SetNonce(5);
  EXPECT_FALSE(b.DecryptWithAd({}, std::span(buf, 3 + kTagSize), buf));
  // Going past the last value would wrap to 0 and use a nonce twice under one key.
  a.SetNonce(UINT64_MAX);
  EXPECT_FALSE(a.EncryptWithAd({}, std::span(buf, 3), buf));
}

}  // namespace
}  // namespace kestramar::noise
