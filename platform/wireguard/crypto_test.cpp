/*
 * Tests the hashing, MAC, key derivation, key agreement, key text, replay window and timestamp
 * code of the WireGuard layer. Hash, HMAC, keyed MAC and KDF results are compared with OpenSSL's,
 * key agreement with RFC 7748 vectors, and the vector forms of BLAKE2s with the scalar one. Random
 * inputs come from generators with fixed seeds, so a failing round returns with the same bytes on
 * the next run; freshly generated private keys are the exception.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <random>
#include <vector>

#include "platform/wireguard/aead.h"
#include "platform/wireguard/blake2s.h"
#include "platform/wireguard/dh.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/keys.h"
#include "platform/wireguard/mac.h"

namespace kestramar::wireguard {
namespace {

// Takes one draw per byte and keeps its low 8 bits. An extra draw anywhere in a test shifts all
// the data that follows it from the same generator.
std::vector<std::uint8_t> RandomVec(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Hash OpensslBlake2s(Bytes data) {
  Hash out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr);
  return out;
}

Mac OpensslBlake2sMac(Bytes key, Bytes data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The output length is itself an input to BLAKE2s, so a 16-byte MAC is not the first half of a
  // 32-byte one and the size has to be set before the key. `params` points at `size`, which must
  // live until EVP_MAC_init has read it.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &out_len, out.size());
  EXPECT_EQ(out_len, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(Blake2s, HashHmacAndMacAgreeWithOpenssl) {
  std::mt19937 rng(7);
  // The lengths sit on and beside multiples of the 64-byte block. A full last block is still the
  // final one: 64 bytes take one compression, 65 take two.
  for (std::size_t n : {0, 1, 55, 63, 64, 65, 116, 127, 128, 129, 1000}) {
    const auto data = RandomVec(rng, n);
    EXPECT_EQ(Blake2s256({data}), OpensslBlake2s(data)) << n;
    // Split across two parts at every kind of boundary.
    EXPECT_EQ(Blake2s256({Bytes(data).first(n / 3), Bytes(data).subspan(n / 3)}), OpensslBlake2s(data)) << n;
    // HMAC pads a key up to the block size with zeros and hashes a longer one first, so 64 and 100
    // take different ways.
    for (std::size_t klen : {1, 16, 32, 64, 100}) {
      const auto key = RandomVec(rng, klen);
      Hash expected{};
      unsigned int len = 0;
      HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected.data(),
           &len);
      EXPECT_EQ(HmacBlake2s(key, {data}), expected) << n << " " << klen;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const auto key = RandomVec(rng, 1 + rng() % 32);
    const auto data = RandomVec(rng, rng() % 300);
    EXPECT_EQ(KeyedMac(key, data), OpensslBlake2sMac(key, data)) << i;
    // Mac1Key takes exactly 32 bytes, and the key length here is drawn from 1 to 32, so about one
    // round in 32 gets this far.
    if (key.size() == 32) {
      Hash k;
      std::copy(key.begin(), key.end(), k.begin());
      EXPECT_EQ(Mac1Key(k).Compute(data), OpensslBlake2sMac(key, data)) << i;
    }
  }
}

TEST(Blake2s, VectorFormsAgreeWithScalar) {
  struct Form {
    const char* name;
    bool present;
    void (*compress)(std::uint32_t*, const std::uint8_t*, std::uint64_t, bool);
    void (*finish)(std::uint32_t*, std::uint64_t, Bytes);
  };
  const Form forms[] = {
      {"avx", detail::HasAvx(), detail::Blake2sCompressAvx, detail::Blake2sFinishAvx},
      {"avx512", detail::HasAvx512(), detail::Blake2sCompressAvx512, detail::Blake2sFinishAvx512},
  };
  int run = 0;
  for (const Form& form : forms) {
    // A form must not be called on a CPU without its instructions, where it would stop the whole
    // run on an illegal instruction.
    if (!form.present) continue;
    ++run;
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
      std::uint32_t a[8], b[8];
      for (auto& w : a) w = static_cast<std::uint32_t>(rng());
      // Both forms update the state in place, so each gets its own copy of the same random start.
      std::copy(a, a + 8, b);
      const auto block = RandomVec(rng, kBlake2sBlock);
      // Counts with both halves in use, final blocks and others.
      const std::uint64_t t = (std::uint64_t{rng()} << 32) | rng();
      const bool last = i % 2;
      detail::Blake2sCompressScalar(a, block.data(), t, last);
      form.compress(b, block.data(), t, last);
      EXPECT_TRUE(std::equal(a, a + 8, b)) << form.name << " " << i;
    }
    // Whole runs: every tail length, over up to four blocks (and none).
    for (std::size_t n = 0; n <= 4 * kBlake2sBlock; ++n) {
      std::uint32_t a[8], b[8];
      for (auto& w : a) w = static_cast<std::uint32_t>(rng());
      std::copy(a, a + 8, b);
      const auto data = RandomVec(rng, n);
      // The byte count starts at one block, as if a key block had gone in already. Lengths 63, 64
      // and 65 then give a short tail, a full last block and a second block of one byte.
      detail::Blake2sFinishScalar(a, kBlake2sBlock, data);
      form.finish(b, kBlake2sBlock, data);
      EXPECT_TRUE(std::equal(a, a + 8, b)) << form.name << " " << n;
    }
  }
  if (run == 0) GTEST_SKIP() << "no vector form runs here";
}

TEST(Blake2s, Mac1KeyCheckOverRandomKeysAndLengths) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    Hash k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    const Mac1Key key(k);
    // Lengths from none to several blocks, the MAC in the 16 bytes before
    // the last 16.
    auto msg = RandomVec(rng, rng() % 400);
    EXPECT_EQ(key.Compute(msg), OpensslBlake2sMac(k, msg));
    // A 100-byte body grows to 132 bytes here: the MAC goes to bytes 100 to 115 and bytes 116 to
    // 131 stay zero.
    msg.resize(msg.size() + 32);
    const Mac m = OpensslBlake2sMac(k, Bytes(msg).first(msg.size() - 32));
    std::copy(m.begin(), m.end(), msg.end() - 32);
    EXPECT_TRUE(key.Check(msg));
    // The flipped bit lies in the body or in the MAC, at index 0 to 115 for a 100-byte body. The
    // last 16 bytes are left out because Check does not depend on them.
    msg[rng() % (msg.size() - 16)] ^= 1;
    EXPECT_FALSE(key.Check(msg));
  }
}

TEST(Blake2s, KdfOutputsChainFromTheFirst) {
  const Hash key = Blake2s256({});
  const std::vector<std::uint8_t> input = {1, 2, 3};
  Hash a1, b1, b2, c1, c2, c3;
  // The three calls share key and input, so their common outputs must be equal: asking for more
  // outputs may not change the earlier ones.
  Kdf1(key, input, a1);
  Kdf2(key, input, b1, b2);
  Kdf3(key, input, c1, c2, c3);
  // τ0 = HMAC(key, input), then τ1 = HMAC(τ0, 1), τ2 = HMAC(τ0, τ1 || 2), ...
  unsigned int len = 0;
  Hash t0{}, t1{}, t2{}, t3{};
  HMAC(EVP_blake2s256(), key.data(), 32, input.data(), input.size(), t0.data(), &len);
  const std::uint8_t one = 1;
  HMAC(EVP_blake2s256(), t0.data(), 32, &one, 1, t1.data(), &len);
  // Holds the previous 32-byte output followed by one counter byte, the message of each HMAC after
  // the first output.
  std::uint8_t buf[33];
  std::copy(t1.begin(), t1.end(), buf);
  buf[32] = 2;
  HMAC(EVP_blake2s256(), t0.data(), 32, buf, 33, t2.data(), &len);
  std::copy(t2.begin(), t2.end(), buf);
  buf[32] = 3;
  HMAC(EVP_blake2s256(), t0.data(), 32, buf, 33, t3.data(), &len);
  EXPECT_EQ(a1, t1);
  EXPECT_EQ(b1, t1);
  EXPECT_EQ(b2, t2);
  EXPECT_EQ(c1, t1);
  EXPECT_EQ(c2, t2);
  EXPECT_EQ(c3, t3);
}

// Builds `n` keys and an initiation whose MAC1 is that of the keys at
// `matching` (several keys may share one key's bytes).
struct ScanFixture {
  std::vector<Mac1Key> keys;
  std::vector<std::uint8_t> msg;
};

ScanFixture MakeScan(std::mt19937& rng, std::size_t n, const std::vector<std::size_t>& matching) {
  ScanFixture f;
  Hash target;
  for (auto& b : target) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < n; ++i) {
    Hash k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    // The random key is drawn before it is replaced, so the choice of matching positions does not
    // shift the bytes of the other keys.
    if (std::find(matching.begin(), matching.end(), i) != matching.end()) k = target;
    f.keys.emplace_back(k);
  }
  // The MAC covers bytes 0 to 115 and is written to 116 to 131. Bytes 132 to 147 stay random,
  // which shows that a match does not depend on them.
  f.msg = RandomVec(rng, 148);
  const Mac m = Mac1Key(target).Compute(Bytes(f.msg).first(116));
  std::copy(m.begin(), m.end(), f.msg.begin() + 116);
  return f;
}

TEST(Mac1Scanner, EveryPathAgreesWithCheck) {
  std::mt19937 rng(3);
  std::vector<Mac1Scanner::Path> paths = {Mac1Scanner::Path::kScalar};
  __builtin_cpu_init();
  // The scalar path is tested on every machine; the other two join only where the CPU has their
  // instructions.
  if (__builtin_cpu_supports("avx2")) paths.push_back(Mac1Scanner::Path::kAvx2);
  if (__builtin_cpu_supports("avx512f")) paths.push_back(Mac1Scanner::Path::kAvx512);
  struct Case {
    std::size_t n;
    std::vector<std::size_t> matching;
  };
  // The sizes lie on and beside 8 and 16, the number of 32-bit words in an AVX2 and an AVX-512
  // register, and the matches include first and last positions. A scan that loses its remainder
  // fails on {17, {16}}.
  const std::vector<Case> cases = {
      {1, {0}}, {1, {}}, {7, {6}}, {8, {0, 7}}, {15, {}}, {16, {15}}, {17, {16}},
      {100, {3, 50, 99}}, {1000, {999}}, {10000, {0, 4321, 9999}}, {10000, {}},
  };
  for (const auto& c : cases) {
    auto f = MakeScan(rng, c.n, c.matching);
    const Mac1Scanner scanner(f.keys);
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
      if (f.keys[i].Check(f.msg)) expected.push_back(static_cast<std::uint32_t>(i));
    }
    // Guards the fixture: Check must find exactly the planted keys before its answer is used to
    // judge the scanner.
    ASSERT_EQ(expected.size(), c.matching.size());
    for (auto path : paths) {
      std::vector<std::uint32_t> got;
      scanner.Scan(f.msg, got, path);
      // Compares whole vectors, so a path must report its matches in ascending order and without
      // repeats.
      EXPECT_EQ(got, expected) << "n=" << c.n << " path=" << static_cast<int>(path);
    }
  }
}

TEST(X25519, AgreesBothWaysAndRefusesLowOrderPoints) {
  // RFC 7748, section 6.1.
  const Key alice = *Key::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key alice_pub = *Key::FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Key bob = *Key::FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key bob_pub = *Key::FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Key shared = *Key::FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const X25519Key a = *X25519Key::Import(alice);
  EXPECT_EQ(Key(*a.Agree(X25519Peer::BasePoint())), alice_pub);
  EXPECT_EQ(Key(*a.Agree(bob_pub)), shared);
  EXPECT_EQ(Key(*X25519Key::Import(bob)->Agree(*X25519Peer::Import(alice_pub))), shared);
  EXPECT_EQ(Key(*X25519(bob, alice_pub)), shared);

  // RFC 7748, section 5.2: scalars not clamped beforehand, and a
  // u-coordinate with its top bit set, which X25519 ignores.
  const struct {
    const char* scalar;
    const char* u;
    const char* out;
  } vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Key(*X25519(*Key::FromHex(v.scalar), *Key::FromHex(v.u))), *Key::FromHex(v.out)) << v.scalar;
  }
  // The base point's own multiplication gives the public half that the
  // Noise layer computes for the same private key, unclamped scalars
  // included.
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 64; ++i) {
    Key::Bytes32 raw;
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    // Odd rounds use raw random bytes, even rounds a generated key that is clamped already.
    const Key priv = i % 2 ? Key(raw) : Key::GeneratePrivate();
    EXPECT_EQ(Key(*X25519Key::Import(priv)->Agree(X25519Peer::BasePoint())), *priv.Public()) << priv.Hex();
  }

  // A generated key's public half is the one agreement expects of it.
  Key pub;
  const X25519Key fresh = *X25519Key::Generate(pub);
  // Both sides must reach one secret: the fresh private key with Bob's public half, and Bob's
  // private key with the fresh public half.
  EXPECT_EQ(*fresh.Agree(bob_pub), *X25519Key::Import(bob)->Agree(pub));

  // Points of small order give the all-zero secret: refused.
  Key::Bytes32 one{};
  // The u-coordinate is little-endian, so this is the point u = 1; the default Key next to it
  // stands for u = 0.
  one[0] = 1;
  for (const Key& low : {Key(), Key(one)}) EXPECT_FALSE(a.Agree(low)) << low.Hex();
  // A default-made key holds no private half, and Agree reports that as a failure instead of
  // giving a secret.
  EXPECT_FALSE(X25519Key().Agree(bob_pub));
}

TEST(Keys, TextFormsAndClamping) {
  const Key k = Key::GeneratePrivate();
  // Clamping clears the low three bits of the first byte, and in the last byte clears the top bit
  // and sets the one below it.
  EXPECT_EQ(k.bytes()[0] & 7, 0);
  EXPECT_EQ(k.bytes()[31] & 0xc0, 0x40);
  EXPECT_EQ(k.Hex().size(), 64u);
  EXPECT_EQ(*Key::FromHex(k.Hex()), k);
  EXPECT_EQ(*Key::FromBase64(k.Base64()), k);
  EXPECT_FALSE(Key::FromHex(k.Hex().substr(2)));
  EXPECT_FALSE(Key::FromHex(std::string(64, 'g')));
  EXPECT_FALSE(Key::FromBase64("AAAA"));
  // Has the 44 characters of a key in base64 but no padding, so it would decode to 33 bytes.
  EXPECT_FALSE(Key::FromBase64(k.Hex().substr(0, 44)));
  Key all = *Key::FromHex(std::string(64, 'f'));
  // With all bits set, the first byte becomes ff & f8 = f8 and the last (ff & 7f) | 40 = 7f; the
  // 30 bytes between stay as they are.
  EXPECT_EQ(all.Clamped().Hex(), "f8" + std::string(60, 'f') + "7f");
}

TEST(ReplayWindow, Cases) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // With h the highest counter accepted, h - w is still inside the window and h - w - 1 is not:
  // after w + 1, counter 1 passes and 0 is refused.
  const std::uint64_t w = kReplayWindow;
  const std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicates", {{0, true}, {0, false}, {5, true}, {5, false}, {0, false}}},
      {"reordered inside the window", {{10, true}, {3, true}, {9, true}, {3, false}, {w + 10, true}, {11, true}, {10, false}, {9, false}}},
      {"older than the window", {{w + 1, true}, {0, false}, {1, true}, {w + 2, true}, {1, false}}},
      {"a jump far ahead", {{5, true}, {1000000, true}, {5, false}, {999999, true}, {1000000 - w - 1, false}}},
      {"the last counter allowed",
       {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~0ull, false}, {kRejectAfterMessages - 2, true}}},
  };
  for (const auto& c : cases) {
    // The steps of a case share one window. In the last case, kRejectAfterMessages - 2 passes
    // after two refusals, so a refused counter must not move the window.
    ReplayWindow win;
    for (const auto& s : c.steps) EXPECT_EQ(win.Accept(s.counter), s.accepted) << c.name << " at " << s.counter;
  }
}

TEST(Tai64n, OrdersLikeTime) {
  const auto t = base::FromUnixMillis(1'700'000'000'123);
  const auto a = MakeTai64n(t), b = MakeTai64n(t + std::chrono::nanoseconds(1));
  // The stamps are compared byte by byte, so this holds only while seconds and nanoseconds are
  // stored big-endian.
  EXPECT_LT(a, b);
  EXPECT_EQ(NextTai64n(a), b);
  EXPECT_EQ(a[0], 0x40);
  // This stamp is 0.999999999 s, so adding one nanosecond has to carry into the seconds.
  const auto edge = MakeTai64n(base::FromUnixMillis(1'000) - std::chrono::nanoseconds(1));
  EXPECT_EQ(NextTai64n(edge), MakeTai64n(base::FromUnixMillis(1'000)));
}

}  // namespace
}  // namespace kestramar::wireguard
