// The WireGuard protocol core's hot paths.
//
//   Transport/Seal/N, Transport/Open/N   a keypair sealing or opening N-byte packets in place
//                                        (open includes the replay window)
//   Raw/Seal/N, Raw/Open/N               OpenSSL's ChaCha20-Poly1305 of the same sizes, one
//                                        context keyed once: the yardstick
//   Handshake/Responder                  open an initiation (MAC1, static key, timestamp) and
//                                        write the response with its MACs
//   Raw/X25519                           OpenSSL's X25519 with one context, set up once: the
//                                        yardstick (the responder makes four agreements)
//   Mac1/Check                           MAC1 of one initiation under one prepared key
//   Mac1/Scan/N                          one initiation against N prepared keys (the best path)
//   Cookie/Reply                         a cookie reply to an initiation
//
// The transport cases report allocs_per_packet, counted by a replaced
// operator new.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/wireguard/aead.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/mac.h"
#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {
namespace {

SessionKeys Keys(bool initiator) {
  SessionKeys k;
  k.send.fill(initiator ? 1 : 2);
  k.receive.fill(initiator ? 2 : 1);
  return k;
}

base::TimePoint Now() { return base::TimePoint(); }

void TransportSeal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Keypair kp(Keys(true), 1, 2, true, Now());
  std::vector<std::uint8_t> frame(Keypair::SealedSize(n), 0x5a);
  const auto before = benchutil::allocations.load();
  for (auto _ : state) {
    const std::size_t len = kp.Seal(frame.data(), n);
    benchmark::DoNotOptimize(len);
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(benchutil::allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(TransportSeal)->Name("Transport/Seal")->Arg(1420)->Arg(64);

void TransportOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // A pool of sealed messages with increasing counters, opened in place;
  // sealed again under fresh keypairs (off the clock) each time it is used
  // up, so none is a replay.
  constexpr std::size_t kPool = 256;  // 372 KB at 1,420 bytes: in cache, like the yardstick's buffer
  const std::size_t size = Keypair::SealedSize(n);
  std::vector<std::uint8_t> pool(kPool * size);
  std::unique_ptr<Keypair> receiver;
  auto refill = [&] {
    Keypair sender(Keys(true), 1, 2, true, Now());
    for (std::size_t i = 0; i < kPool; ++i) {
      std::memset(pool.data() + i * size + 16, 0x5a, n);
      sender.Seal(pool.data() + i * size, n);
    }
    receiver = std::make_unique<Keypair>(Keys(false), 2, 1, false, Now());
  };
  refill();
  std::size_t i = 0;
  std::uint64_t refused = 0, refills = 0;
  const auto before = benchutil::allocations.load();
  for (auto _ : state) {
    if (i == kPool) {
      state.PauseTiming();
      refill();
      ++refills;
      i = 0;
      state.ResumeTiming();
    }
    refused += !receiver->Open(pool.data() + i * size, size);
    ++i;
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(benchutil::allocations.load() - before - refills) / static_cast<double>(state.iterations());
  state.counters["refused"] = static_cast<double>(refused);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(TransportOpen)->Name("Transport/Open")->Arg(1420)->Arg(64);

// OpenSSL's ChaCha20-Poly1305 with one context, keyed once; each message
// gives only its nonce.
class RawCipher {
 public:
  explicit RawCipher(int enc) : enc_(enc) {
    EVP_CipherInit_ex2(ctx_, cipher_, key_, nonce_, enc, nullptr);
  }
  ~RawCipher() {
    EVP_CIPHER_free(cipher_);
    EVP_CIPHER_CTX_free(ctx_);
  }
  EVP_CIPHER_CTX* Next() {
    std::memcpy(nonce_ + 4, &counter_, 8);
    ++counter_;
    EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce_, enc_, nullptr);
    return ctx_;
  }

 private:
  int enc_;
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  std::uint8_t key_[32] = {1}, nonce_[12] = {};
  std::uint64_t counter_ = 0;
};

void RawSeal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  RawCipher raw(1);
  std::vector<std::uint8_t> buf(n + 16, 0x5a);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = raw.Next();
    int len = 0;
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, buf.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(RawSeal)->Name("Raw/Seal")->Arg(1420)->Arg(64);

void RawOpen(benchmark::State& state) {
  // A bad tag fails only after the whole MAC: the work of a good open.
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  RawCipher raw(0);
  std::uint8_t tag[16] = {};
  std::vector<std::uint8_t> buf(n + 16, 0x5a);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = raw.Next();
    int len = 0;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, buf.data() + n, &len));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(RawOpen)->Name("Raw/Open")->Arg(1420)->Arg(64);

struct HandshakeFixture {
  Identity initiator = *Identity::Make(Key::GeneratePrivate());
  Identity responder = *Identity::Make(Key::GeneratePrivate());
  PeerKeys to_responder = *PeerKeys::Make(initiator, responder.public_key, Key());
  PeerKeys to_initiator = *PeerKeys::Make(responder, initiator.public_key, Key());
  std::vector<std::array<std::uint8_t, kInitiationSize>> initiations;

  explicit HandshakeFixture(std::size_t n) {
    CookieSender macs(to_responder);
    for (std::size_t i = 0; i < n; ++i) {
      std::array<std::uint8_t, kInitiationSize> msg;
      HandshakeState st;
      if (!CreateInitiation(initiator, to_responder, static_cast<std::uint32_t>(i), MakeTai64n(Now()), msg.data(), st)) {
        std::abort();
      }
      macs.AddMacs(msg.data(), msg.size(), Now());
      initiations.push_back(msg);
    }
  }
};

void HandshakeResponder(benchmark::State& state) {
  HandshakeFixture f(64);
  CookieChecker checker(f.responder);
  CookieSender macs(f.to_initiator);
  std::size_t i = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    const auto& msg = f.initiations[i++ % f.initiations.size()];
    HandshakeState st;
    bool ok = checker.CheckMac1(msg);
    auto remote = OpenInitiationStatic(f.responder, msg, st);
    ok = ok && remote && *remote == f.initiator.public_key;
    ok = ok && OpenInitiationTimestamp(f.to_initiator, msg, st).has_value();
    std::uint8_t resp[kResponseSize];
    SessionKeys keys;
    ok = ok && CreateResponse(f.to_initiator, 7, st, resp, keys).has_value();
    macs.AddMacs(resp, sizeof resp, Now());
    failed += !ok;
    benchmark::DoNotOptimize(resp);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(HandshakeResponder)->Name("Handshake/Responder");

void RawX25519(benchmark::State& state) {
  const Key a = Key::GeneratePrivate(), b = *Key::GeneratePrivate().Public();
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), kKeyLen);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b.data(), kKeyLen);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, theirs) != 1) std::abort();
  std::uint8_t out[32];
  for (auto _ : state) {
    std::size_t len = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out, &len));
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
}
BENCHMARK(RawX25519)->Name("Raw/X25519");

void Mac1Check(benchmark::State& state) {
  HandshakeFixture f(1);
  const Mac1Key key(f.responder.mac1_key_bytes);
  std::uint64_t bad = 0;
  for (auto _ : state) bad += !key.Check(f.initiations[0]);
  state.counters["bad"] = static_cast<double>(bad);
}
BENCHMARK(Mac1Check)->Name("Mac1/Check");

void Mac1Scan(benchmark::State& state) {
  HandshakeFixture f(1);
  std::vector<Mac1Key> keys;
  for (std::int64_t i = 0; i + 1 < state.range(0); ++i) keys.push_back(Mac1Key::ForPublicKey(Key::GeneratePrivate().bytes()));
  keys.emplace_back(f.responder.mac1_key_bytes);
  const Mac1Scanner scanner(keys);
  std::vector<std::uint32_t> slots;
  slots.reserve(4);
  for (auto _ : state) {
    slots.clear();
    scanner.Scan(f.initiations[0], slots);
    benchmark::DoNotOptimize(slots.data());
  }
  state.counters["matches"] = static_cast<double>(slots.size());
  state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Mac1Scan)->Name("Mac1/Scan")->Arg(10000);

void CookieReply(benchmark::State& state) {
  HandshakeFixture f(1);
  CookieChecker checker(f.responder);
  const netip::AddrPort src(netip::Addr::V4(192, 0, 2, 7), 51000);
  std::uint8_t reply[kCookieReplySize];
  for (auto _ : state) {
    checker.MakeReply(f.initiations[0], src, Now(), reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(CookieReply)->Name("Cookie/Reply");

}  // namespace
}  // namespace kestramar::wireguard

BENCHMARK_MAIN();
