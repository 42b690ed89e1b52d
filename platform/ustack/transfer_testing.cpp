/*
 * Runs a checked transfer in both directions between two in-memory stacks over a pipe that can
 * drop, reorder and duplicate packets. RunTransfer starts Server and Client on the loop's thread;
 * each obtains one connection and gives it to Exchange, which writes seeded bytes while it reads
 * the peer's and hashes both streams. Meanwhile the test thread polls the two futures and moves
 * the manual clock on when the shared progress counter stands still. At the end each side's sent
 * hash must equal the other's received hash.
 */
#include "platform/ustack/transfer_testing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <vector>

#include "platform/ustack/testing.h"

namespace kestramar::ustack::testutil {

namespace {

// A SHA-256 over what passes.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so call it once and add nothing afterwards.
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  }

 private:
  // Owned and freed by the destructor, so the object must not be copied.
  EVP_MD_CTX* ctx_;
};

// Pseudo-random bytes from a seed, the same for the same seed.
void Fill(std::vector<std::uint8_t>& buf, std::uint64_t& state) {
  for (auto& b : buf) {
    // A state of zero would stay zero and give only zero bytes, so seeds must be nonzero. The
    // state carries over to the next call, which continues the stream. From seed 1 the three steps
    // give 0x2001, 0x2041 and 0x40822041, so the first byte is 0x40.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 24);
  }
}

// Runs the futures to their end, moving the clock on whenever nothing
// moved on its own: the stacks' timers are the only way forward then.
template <class F>
void RunInVirtualTime(Pair& pair, std::atomic<std::size_t>& progress, std::vector<F*> futures,
                      std::chrono::seconds budget = std::chrono::seconds(240)) {
  // The limit is in real time, because the virtual clock moves on even when the transfer is stuck.
  const auto give_up = std::chrono::steady_clock::now() + budget;
  std::size_t last = progress.load();
  for (;;) {
    bool all = true;
    for (F* f : futures) all = all && f->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    if (all) return;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "transfer stalled at " << progress.load();
    // Both stacks' queued work done: what did not move by now waits on
    // a timer.
    Settle(*pair.a);
    Settle(*pair.b);
    const std::size_t now = progress.load();
    // The clock moves only after a full round without progress. Advancing it while bytes still
    // flow could fire retransmission timers for data that was not lost.
    if (now == last) pair.clock.Advance(std::chrono::milliseconds(10));
    last = now;
  }
}

}  // namespace

// Writes `total` bytes (and hashes them) while reading everything the
// peer sends until its FIN (and hashing that), then closes.
base::Task<base::Status> Exchange(TcpConn* conn, std::size_t total, std::uint64_t seed, Sides* out) {
  Sha256 sent_hash, got_hash;
  bool reading_done = false;
  auto ex = co_await asio::this_coro::executor;
  // Cancelled by the reader when it is done: the writer waits on it.
  asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  base::Status read_status = base::Ok();
  auto reader = [&]() -> base::Task<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        got_hash.Add(buf.data(), n);
        out->progress->fetch_add(n);
      }
      // Only eof counts as a proper end; any other error is kept in read_status and returned once
      // the writer is done.
      if (ec == asio::error::eof) break;
      if (ec) {
        read_status = base::Fail("read: " + ec.message());
        break;
      }
    }
    // If the reader finishes first, cancel finds nobody waiting and has no effect. The flag then
    // keeps the writer from starting a wait that nothing would end.
    reading_done = true;
    done.cancel();
  };
  // The reader runs beside the writer from the start.
  asio::co_spawn(ex, reader(), asio::detached);
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::size_t left = total;
  while (left > 0) {
    chunk.resize(std::min(left, std::size_t{256 * 1024}));
    Fill(chunk, seed);
    sent_hash.Add(chunk.data(), chunk.size());
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("write: " + ec.message());
    out->progress->fetch_add(n);
    left -= chunk.size();
  }
  // Ends this direction before waiting for the peer's end. If both sides waited first, neither
  // reader would see eof.
  auto [sec] = co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
  if (sec) co_return base::Fail("shutdown: " + sec.message());
  if (!reading_done) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!read_status) co_return read_status;
  // The hashes are filled in only on success.
  out->sent = sent_hash.Hex();
  out->received = got_hash.Hex();
  co_return base::Ok();
}

base::Task<base::Status> Client(Stack* stack, netip::AddrPort to, std::size_t total, Sides* out) {
  auto conn = co_await stack->DialTcp(base::Context::Background(), {}, to);
  if (!conn) co_return base::Fail(conn.error().Wrap("dial"));
  // The client's seed is 1 and the server's 2, so the two streams differ and a side that got its
  // own bytes back would not match.
  co_return co_await Exchange(conn->get(), total, 1, out);
}

base::Task<base::Status> Server(TcpListener* l, std::size_t total, Sides* out) {
  auto conn = co_await Accept(*l);
  if (!conn) co_return base::Fail(conn.error().Wrap("accept"));
  co_return co_await Exchange(conn->get(), total, 2, out);
}

void RunTransfer(const TransferCase& c) {
  Loop loop;
  packet::PacketPipeOptions pipe;
  pipe.queue = 1024;
  for (auto* imp : {&pipe.a_to_b, &pipe.b_to_a}) {
    imp->drop = c.drop;
    imp->reorder = c.reorder;
    imp->duplicate = c.duplicate;
  }
  pipe.b_to_a.seed = 7;
  Options options;
  options.tcp = true;
  Pair pair(loop, pipe, options);
  pair.a->SetCongestionControl(c.cc);
  pair.b->SetCongestionControl(c.cc);
  auto listener = pair.b->ListenTcp({A("100.64.0.2"), 8080});
  ASSERT_TRUE(listener) << listener.error().message();
  // Added to on the loop's thread by both sides and read on the test thread, hence atomic.
  std::atomic<std::size_t> progress{0};
  Sides client, server;
  client.progress = server.progress = &progress;
  auto s = asio::co_spawn(loop.io, Server(listener->get(), c.bytes, &server), asio::use_future);
  auto cl = asio::co_spawn(loop.io, Client(pair.a.get(), {A("100.64.0.2"), 8080}, c.bytes, &client),
                           asio::use_future);
  RunInVirtualTime(pair, progress, std::vector<decltype(s)*>{&s, &cl});
  // A failed assertion in RunInVirtualTime returns from that function only. Without this check,
  // get below could block for good on a stalled transfer.
  if (::testing::Test::HasFatalFailure()) return;
  auto sst = s.get();
  auto cst = cl.get();
  // The counters are reported before the assertions below, since the first of those to fail leaves
  // the function.
  if (!sst || !cst) {
    for (Stack* st : {pair.a.get(), pair.b.get()}) {
      const Counters k = st->counters();
      std::string d;
      for (std::size_t i = 0; i < k.drops.size(); ++i) {
        if (k.drops[i]) d += std::string(DropName(static_cast<Drop>(i))) + "=" + std::to_string(k.drops[i]) + " ";
      }
      ADD_FAILURE() << "received " << k.received << " sent " << k.sent << " drops " << d;
    }
    ADD_FAILURE() << "pipe drops " << pair.dev_a->Inbound().queue_drops << "/" << pair.dev_b->Inbound().queue_drops
                  << " impaired " << pair.dev_a->Inbound().impaired_drops << "/"
                  << pair.dev_b->Inbound().impaired_drops;
  }
  ASSERT_TRUE(sst) << sst.error().message();
  ASSERT_TRUE(cst) << cst.error().message();
  // Equal hashes: every byte arrived, once and in order.
  EXPECT_EQ(client.sent, server.received);
  EXPECT_EQ(server.sent, client.received);
  // The pipe did drop what the case asks it to, both ways.
  if (c.drop > 0) {
    // Otherwise a pipe that dropped nothing would let a loss case pass as a plain transfer.
    EXPECT_GT(pair.dev_a->Inbound().impaired_drops, 0u);
    EXPECT_GT(pair.dev_b->Inbound().impaired_drops, 0u);
  }
  (*listener)->Close();
}

}  // namespace kestramar::ustack::testutil
