// The control channel's hot paths.
//
//   Raw/Seal, Raw/Open             ChaCha20-Poly1305 of 65,519-byte chunks, in place
//   Conn/WriteRead                 64 KiB blocks through a Conn pair over an in-memory pipe, one thread
//   Handshake/Responder            responder side of Noise IK (read message 1, write message 2), with
//                                  the server's public key at hand: five X25519 operations
//
// Conn/WriteRead reports allocs_per_frame: heap allocations per frame,
// counted by a replaced operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/alloc_counter.h"
#include "internal/ctrlnoise/conn.h"
#include "platform/http/byte_stream.h"
#include "platform/noise/noise.h"

namespace kestramar {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kChunk = 65519;

noise::Key TestKey(std::uint8_t b) {
  noise::Key k{};
  k.fill(b);
  return k;
}

void RawSeal(benchmark::State& state) {
  noise::CipherState cs;
  cs.InitializeKey(TestKey(1));
  std::vector<std::uint8_t> buf(kChunk + noise::kTagSize, 7);
  for (auto _ : state) {
    auto n = cs.EncryptWithAd({}, std::span(buf.data(), kChunk), buf.data());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(RawSeal)->Name("Raw/Seal");

void RawOpen(benchmark::State& state) {
  // Open fails on a bad tag only after the whole MAC: the same work as a
  // good open, without re-sealing each round.
  noise::CipherState seal, open;
  seal.InitializeKey(TestKey(1));
  open.InitializeKey(TestKey(1));
  std::vector<std::uint8_t> ct(kChunk + noise::kTagSize, 7), pt(kChunk + noise::kTagSize);
  std::vector<std::vector<std::uint8_t>> sealed;
  for (int i = 0; i < 64; ++i) {
    auto c = ct;
    (void)seal.EncryptWithAd({}, std::span(c.data(), kChunk), c.data());
    sealed.push_back(std::move(c));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == sealed.size()) {
      state.PauseTiming();
      open.SetNonce(0);
      i = 0;
      state.ResumeTiming();
    }
    auto n = open.DecryptWithAd({}, sealed[i++], pt.data());
    if (!n) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(RawOpen)->Name("Raw/Open");

void ConnWriteRead(benchmark::State& state) {
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  auto [a, b] = http::MakePipe(strand);
  noise::CipherState s1, r1, s2, r2;
  s1.InitializeKey(TestKey(1));
  r2.InitializeKey(TestKey(1));
  s2.InitializeKey(TestKey(2));
  r1.InitializeKey(TestKey(2));
  // Frame buffers from a shared pool, as the control server gives them.
  auto pool = std::make_shared<ctrlnoise::FramePool>();
  ctrlnoise::Conn w(std::move(a), {}, std::move(s1), std::move(r1), pool);
  ctrlnoise::Conn r(std::move(b), {}, std::move(s2), std::move(r2), pool);
  // Each round moves 16 blocks through one writer and one reader
  // coroutine, so that the harness's own allocations (two coroutine
  // frames a round) are not taken for the Conn's.
  constexpr int kBlocks = 16;
  std::vector<char> out(64 * 1024, 'x'), in(64 * 1024);
  std::size_t frames = 0, allocs = 0;
  for (auto _ : state) {
    const std::size_t before = kestramar::benchutil::allocations.load();
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBlocks; ++i) co_await asio::async_write(w, asio::buffer(out), asio::use_awaitable);
    }, asio::detached);
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBlocks; ++i) co_await asio::async_read(r, asio::buffer(in), asio::use_awaitable);
    }, asio::detached);
    io.restart();
    io.run();
    allocs += kestramar::benchutil::allocations.load() - before;
    frames += 2 * kBlocks;  // 65,519 + 17 bytes of plaintext per block
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * out.size()));
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
}
BENCHMARK(ConnWriteRead)->Name("Conn/WriteRead");

void ResponderHandshake(benchmark::State& state) {
  const noise::Key server = TestKey(9);
  const noise::Key server_pub = *noise::PublicKey(server);
  const std::uint8_t one[] = {1};
  std::vector<std::vector<std::uint8_t>> msgs;
  for (int i = 0; i < 256; ++i) {
    auto hs = noise::HandshakeState::New(
        {.initiator = true, .static_private = TestKey(static_cast<std::uint8_t>(i)), .remote_static = server_pub, .prologue = {}});
    std::vector<std::uint8_t> m;
    (void)hs->WriteMessage(one, m);
    msgs.push_back(std::move(m));
  }
  // The server keeps its key prepared, as the control server does.
  const std::shared_ptr<const noise::StaticKey> prepared = noise::StaticKey::Make(server);
  std::size_t i = 0;
  for (auto _ : state) {
    auto hs = noise::HandshakeState::New(
        {.initiator = false, .remote_static = {}, .prologue = {}, .static_key = prepared.get()});
    std::vector<std::uint8_t> payload, reply;
    if (!hs->ReadMessage(msgs[i++ % msgs.size()], payload) || !hs->WriteMessage({}, reply)) {
      state.SkipWithError("handshake failed");
    }
    benchmark::DoNotOptimize(hs->Split());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ResponderHandshake)->Name("Handshake/Responder");

}  // namespace
}  // namespace kestramar

BENCHMARK_MAIN();
