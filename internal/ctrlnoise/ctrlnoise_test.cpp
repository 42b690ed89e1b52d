#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/ctrlnoise/ctrlnoise.h"
#include "internal/ctrlnoise/frame.h"
#include "platform/http/byte_stream.h"

namespace kestramar::ctrlnoise {
namespace {

namespace asio = boost::asio;
using controlproto::MachineKey;
using controlproto::MachinePrivate;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string ToHex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
MachinePrivate Priv(std::uint8_t seed) {
  controlproto::KeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return MachinePrivate::FromBytes(k);
}

// Records what passes through a stream in each direction, and can flip a
// byte of what is read.
class Tap final : public http::ByteStream {
 public:
  explicit Tap(http::ByteStreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    s_->AsyncReadSome(b, [this, b, h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable {
      auto* p = static_cast<std::uint8_t*>(b.data());
      for (std::size_t i = 0; i < n; ++i, ++read_count) {
        if (flip_read_at && read_count == *flip_read_at) p[i] ^= 1;
      }
      std::move(h)(ec, n);
    });
  }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override {
    writes.emplace_back(static_cast<const std::uint8_t*>(b.data()),
                        static_cast<const std::uint8_t*>(b.data()) + b.size());
    s_->AsyncWriteSome(b, std::move(h));
  }
  void Close() override { s_->Close(); }

  std::vector<Bytes> writes;  // each AsyncWriteSome's buffer (frames are written whole)
  std::optional<std::size_t> flip_read_at;
  std::size_t read_count = 0;

 private:
  http::ByteStreamPtr s_;
};

class CtrlNoise : public testing::Test {
 protected:
  CtrlNoise() : strand_(asio::make_strand(io_)), guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~CtrlNoise() override {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> Start(base::Task<T> t) {
    return asio::co_spawn(strand_, std::move(t), asio::use_future);
  }
  // Lambdas are spawned whole, so that their captures live as long as they run.
  template <class F>
    requires std::invocable<F>
  auto Start(F f) {
    return asio::co_spawn(strand_, std::move(f), asio::use_future);
  }
  HandshakeOptions Opts() { return HandshakeOptions{.clock = &clock_}; }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  base::ManualClock clock_{base::TimePoint{}};
  MachinePrivate server_ = Priv(1), node_ = Priv(100);
};

TEST_F(CtrlNoise, HandshakeMakesTwoFramesAndProvesBothKeys) {
  auto [a, b] = http::MakePipe(strand_);
  auto* tap_ptr = new Tap(std::move(a));
  http::ByteStreamPtr tap(tap_ptr);
  auto opts = Opts();
  auto srv = Start(Server(base::Context::Background(), std::move(b), server_, opts));
  auto cli = Start(Client(base::Context::Background(), std::move(tap), node_, server_.Public(), opts));
  auto c = cli.get();
  auto s = srv.get();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->conn->Peer(), node_.Public());
  EXPECT_EQ((*c)->Peer(), server_.Public());
  ASSERT_EQ(tap_ptr->writes.size(), 1u);
  EXPECT_EQ(tap_ptr->writes[0].size(), 99u);
  EXPECT_EQ(tap_ptr->read_count, 50u);

  // Data flows both ways, each direction with its own counter.
  std::string hello = "hello", back = "back!";
  auto w = Start([&]() -> base::Task<void> {
    co_await asio::async_write(**c, asio::buffer(hello), asio::use_awaitable);
    co_await asio::async_write(**c, asio::buffer(hello), asio::use_awaitable);
    co_await asio::async_write(*s->conn, asio::buffer(back), asio::use_awaitable);
  });
  w.get();
  auto r = Start([&]() -> base::Task<std::string> {
    std::string got(15, '\0');
    co_await asio::async_read(*s->conn, asio::buffer(got.data(), 10), asio::use_awaitable);
    co_await asio::async_read(**c, asio::buffer(got.data() + 10, 5), asio::use_awaitable);
    co_return got;
  });
  EXPECT_EQ(r.get(), "hellohelloback!");
}

TEST_F(CtrlNoise, VersionComesFromAOneBytePayloadOnly) {
  struct Case {
    Bytes payload;
    int version;
  };
  for (const Case& tc : {Case{{}, 0}, Case{{1, 2}, 0}, Case{{1}, 1}, Case{{2}, 2}}) {
    auto [a, b] = http::MakePipe(strand_);
    auto opts = Opts();
    opts.payload = tc.payload;
    opts.payload_set = true;
    auto srv = Start(Server(base::Context::Background(), std::move(b), server_, opts));
    auto cli = Start(Client(base::Context::Background(), std::move(a), node_, server_.Public(), opts));
    ASSERT_TRUE(cli.get());
    auto s = srv.get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, tc.version) << tc.payload.size();
  }
}

TEST_F(CtrlNoise, WrongPinnedKeyAndTamperedReplyFailWithTheirTexts) {
  {
    auto [a, b] = http::MakePipe(strand_);
    auto srv = Start(Server(base::Context::Background(), std::move(b), server_, Opts()));
    auto cli = Start(Client(base::Context::Background(), std::move(a), node_, Priv(7).Public(), Opts()));
    auto s = srv.get();  // the server fails first and drops the stream
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "noise handshake: message authentication failed");
    auto c = cli.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), std::string(kKeyChangedText) + ": EOF");
  }
  for (std::size_t at : {2u, 33u, 49u}) {  // ephemeral key, tag, last byte of message 2
    auto [a, b] = http::MakePipe(strand_);
    auto* tap_ptr = new Tap(std::move(a));
    tap_ptr->flip_read_at = at;
    http::ByteStreamPtr tap(tap_ptr);
    auto srv = Start(Server(base::Context::Background(), std::move(b), server_, Opts()));
    auto cli = Start(Client(base::Context::Background(), std::move(tap), node_, server_.Public(), Opts()));
    auto c = cli.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), kPinnedMismatchText);
    (void)srv.get();
  }
}

TEST_F(CtrlNoise, MutatedOrTruncatedMessageOneFailsTheServer) {
  // Build a good message 1 once, then hand the server altered copies.
  auto [a, b] = http::MakePipe(strand_);
  auto* tap_ptr = new Tap(std::move(a));
  http::ByteStreamPtr tap(tap_ptr);
  auto srv = Start(Server(base::Context::Background(), std::move(b), server_, Opts()));
  auto cli = Start(Client(base::Context::Background(), std::move(tap), node_, server_.Public(), Opts()));
  auto c0 = cli.get();
  auto s0 = srv.get();
  ASSERT_TRUE(c0 && s0);
  const Bytes good = tap_ptr->writes.at(0);
  struct Case {
    std::string name;
    Bytes frame;
    std::string want_prefix;
  };
  std::vector<Case> cases;
  for (std::size_t at : {2u, 40u, 90u, 98u}) {  // e, encrypted s, payload, its tag
    Bytes f = good;
    f[at] ^= 1;
    cases.push_back({"flip " + std::to_string(at), f, "noise handshake: "});
  }
  Bytes zero = good;
  std::fill(zero.begin() + 2, zero.begin() + 34, 0);
  cases.push_back({"low-order key", zero, "noise handshake: invalid public key"});
  Bytes short_msg(good.begin(), good.begin() + 40);
  short_msg[1] = 38;
  cases.push_back({"short message", short_msg, "noise handshake: "});
  cases.push_back({"truncated frame", Bytes(good.begin(), good.begin() + 50), "unexpected EOF"});
  for (const auto& tc : cases) {
    auto [x, y] = http::MakePipe(strand_);
    auto srv2 = Start(Server(base::Context::Background(), std::move(y), server_, Opts()));
    auto raw = std::shared_ptr<http::ByteStream>(std::move(x));
    Start([raw, f = tc.frame]() -> base::Task<void> {
      co_await asio::async_write(*raw, asio::buffer(f), asio::use_awaitable);
      raw->Close();
    }).get();
    auto s = srv2.get();
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().message().rfind(tc.want_prefix, 0), 0u) << tc.name << ": " << s.error().message();
  }
}

TEST_F(CtrlNoise, HandshakeTimesOutInVirtualTime) {
  auto [a, b] = http::MakePipe(strand_);
  auto srv = Start(Server(base::Context::Background(), std::move(b), server_, Opts()));
  while (clock_.ArmedTimers() == 0) std::this_thread::yield();
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_EQ(srv.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  auto s = srv.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "noise handshake: context deadline exceeded");
  // Nothing of the deadline is left armed.
  EXPECT_EQ(clock_.ArmedTimers(), 0u);
  Start([s = std::shared_ptr<http::ByteStream>(std::move(a))]() -> base::Task<void> { co_return; }).get();
}

// A Conn on one end of a pipe and the raw other end, with cipher states
// from fixed keys so the test can write and read frames itself.
class Frames : public CtrlNoise {
 protected:
  void SetUp() override { Make(nullptr); }
  void Make(std::shared_ptr<FramePool> pool) {
    auto [a, b] = http::MakePipe(strand_);
    noise::Key k1{}, k2{};
    k1[0] = 1;
    k2[0] = 2;
    noise::CipherState send, recv;
    send.InitializeKey(k1);
    recv.InitializeKey(k2);
    tap_ = new Tap(std::move(a));
    http::ByteStreamPtr tap(tap_);
    conn_ = std::make_unique<Conn>(std::move(tap), MachineKey{}, std::move(send), std::move(recv),
                                   std::move(pool));
    raw_ = std::shared_ptr<http::ByteStream>(std::move(b));
    peer_send_.InitializeKey(k2);
    peer_recv_.InitializeKey(k1);
  }
  void TearDown() override { Drop(); }
  // Ends the Conn and the raw end on their strand.
  void Drop() {
    Start([this]() -> base::Task<void> {
      conn_.reset();
      raw_.reset();
      co_return;
    }).get();
  }
  // A new Conn in place of the first, with its buffers from `pool`.
  void Remake(std::shared_ptr<FramePool> pool) {
    Drop();
    Make(std::move(pool));
  }
  // A frame as the peer would send it.
  Bytes Frame(std::size_t plain, std::uint8_t fill = 0x5a) {
    Bytes f(2 + plain + noise::kTagSize, fill);
    auto n = *peer_send_.EncryptWithAd({}, std::span(f.data() + 2, plain), f.data() + 2);
    f[0] = static_cast<std::uint8_t>(n >> 8);
    f[1] = static_cast<std::uint8_t>(n);
    return f;
  }
  void SendRaw(Bytes b) {
    Start([this, b = std::move(b)]() -> base::Task<void> {
      co_await asio::async_write(*raw_, asio::buffer(b), asio::use_awaitable);
    }).get();
  }
  // Reads exactly `n` raw bytes from the wire.
  Bytes ReadRaw(std::size_t n) {
    return Start([this, n]() -> base::Task<Bytes> {
      Bytes b(n);
      co_await asio::async_read(*raw_, asio::buffer(b), asio::use_awaitable);
      co_return b;
    }).get();
  }
  // 100 KiB written through the Conn and 100 KiB read from it.
  void ExchangeLargeMessage();
  std::pair<boost::system::error_code, std::size_t> ReadConn(std::size_t size, std::string* out = nullptr) {
    return Start([this, size, out]() -> base::Task<std::pair<boost::system::error_code, std::size_t>> {
      std::string b(size, '\0');
      auto [ec, n] = co_await conn_->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (out) *out = b.substr(0, n);
      co_return std::pair{ec, n};
    }).get();
  }

  std::unique_ptr<Conn> conn_;
  Tap* tap_ = nullptr;  // under conn_
  std::shared_ptr<http::ByteStream> raw_;
  noise::CipherState peer_send_, peer_recv_;
};

TEST_F(Frames, WritesAreCutAtTheLargestPlaintext) {
  struct Case {
    std::size_t write;
    std::vector<std::size_t> frames;  // plaintext bytes of each frame
  };
  for (const Case& tc : {Case{65519, {65519}}, Case{65520, {65519, 1}}, Case{1, {1}}}) {
    std::string data(tc.write, 'x');
    const std::size_t first_write = tap_->writes.size();
    auto w = Start([this, &data]() -> base::Task<std::size_t> {
      co_return co_await asio::async_write(*conn_, asio::buffer(data), asio::use_awaitable);
    });
    for (std::size_t plain : tc.frames) {
      Bytes hdr = ReadRaw(2);
      std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
      EXPECT_EQ(len, plain + noise::kTagSize) << tc.write;
      Bytes body = ReadRaw(len);
      ASSERT_EQ(*peer_recv_.DecryptWithAd({}, body, body.data()), plain);
    }
    EXPECT_EQ(w.get(), tc.write);
    // Each frame is handed to the stream below whole, in one write (over
    // a WebSocket, one message).
    ASSERT_GT(tap_->writes.size(), first_write);
    EXPECT_EQ(tap_->writes[first_write].size(), 2 + tc.frames[0] + noise::kTagSize) << tc.write;
  }
  // An empty write sends nothing: the next thing on the wire is the next write.
  auto w0 = Start([this]() -> base::Task<std::size_t> {
    co_return co_await conn_->async_write_some(asio::buffer("", 0), asio::use_awaitable);
  });
  EXPECT_EQ(w0.get(), 0u);
  std::string one = "z";
  Start([this, &one]() -> base::Task<void> {
    co_await asio::async_write(*conn_, asio::buffer(one), asio::use_awaitable);
  }).get();
  Bytes hdr = ReadRaw(2);
  EXPECT_EQ(hdr[1], 17);
  // The sending counter moved with each frame; the receiving one did not.
  EXPECT_EQ(peer_recv_.Nonce(), 4u);
}

TEST_F(Frames, ReadsSkipTagOnlyFramesAndDrainOneFrameAtATime) {
  Bytes f = Frame(0);  // only a tag
  Bytes g = Frame(10);
  Bytes h = Frame(3);
  f.insert(f.end(), g.begin(), g.end());
  f.insert(f.end(), h.begin(), h.end());
  SendRaw(f);
  std::string got;
  auto [ec, n] = ReadConn(4, &got);
  ASSERT_FALSE(ec);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(got, std::string(4, 0x5a));
  // The rest of the 10-byte frame, and no byte of the next frame.
  auto [ec2, n2] = ReadConn(100);
  ASSERT_FALSE(ec2);
  EXPECT_EQ(n2, 6u);
  auto [ec3, n3] = ReadConn(100);
  EXPECT_EQ(n3, 3u);
}

// Whatever pieces the frames come in, and whatever they share a read below
// with, each read returns bytes of one frame, in order; frames larger than
// what the Conn reads first move on to a buffer of their size, and none is
// held once everything has been read.
TEST_F(Frames, FramesComeThroughWholeWhateverPiecesTheyArriveIn) {
  const std::vector<std::size_t> sizes = {10, 300, 0, 5000, 65519, 5, 200};
  for (bool pooled : {false, true}) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(pooled ? "pooled" : "unpooled") + ", pieces of " + std::to_string(piece));
      auto pool = pooled ? std::make_shared<FramePool>() : nullptr;
      Remake(pool);
      Bytes wire;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes f = Frame(sizes[i], static_cast<std::uint8_t>('a' + i));
        wire.insert(wire.end(), f.begin(), f.end());
      }
      // A small piece for the first 6,000 bytes only: splitting the large
      // frame byte by byte too would take long for nothing more.
      for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = piece == 0 || at >= 6000 ? wire.size() - at : std::min(piece, wire.size() - at);
        const auto from = wire.begin() + static_cast<std::ptrdiff_t>(at);
        SendRaw(Bytes(from, from + static_cast<std::ptrdiff_t>(n)));
        at += n;
      }
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::size_t got = 0;
        while (got < sizes[i]) {
          std::string out;
          auto [ec, n] = ReadConn(3000, &out);
          ASSERT_FALSE(ec) << "frame " << i;
          ASSERT_GT(n, 0u);
          ASSERT_LE(got + n, sizes[i]) << "frame " << i << ": a read went past its frame";
          EXPECT_EQ(out, std::string(n, static_cast<char>('a' + i))) << "frame " << i;
          got += n;
        }
      }
      if (pooled) {
        EXPECT_EQ(conn_->BufferBytes(), 0u);
      }
    }
  }
}

// A read that finds its frame already read ahead is answered from a posted
// call; a Conn dropped before that call runs is not touched by it.
TEST_F(Frames, DroppingAConnWithAFrameReadAheadIsSafe) {
  Bytes f = Frame(10), g = Frame(20);
  f.insert(f.end(), g.begin(), g.end());
  SendRaw(f);
  EXPECT_EQ(ReadConn(100).second, 10u);
  Start([this]() -> base::Task<void> {
    static char buf[100];
    conn_->AsyncReadSome(asio::buffer(buf), [](boost::system::error_code, std::size_t) { ADD_FAILURE(); });
    conn_.reset();
    co_return;
  }).get();
  // The posted call has run by now: the strand runs in order.
  Start([]() -> base::Task<void> { co_return; }).get();
}

// A wait for readability takes the next frame with plaintext (skipping a
// tag-only one) and leaves its bytes to the read; a broken frame ends the
// wait with the failure a read would have had.
TEST_F(Frames, AWaitTakesAFrameAndLeavesItsBytesToTheRead) {
  auto wait = [this] {
    return Start([this]() -> base::Task<boost::system::error_code> {
      auto [ec] = co_await conn_->async_wait_read(asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
  };
  auto w = wait();
  Bytes f = Frame(0), g = Frame(10);
  f.insert(f.end(), g.begin(), g.end());
  SendRaw(f);
  EXPECT_FALSE(w.get());
  std::string got;
  EXPECT_EQ(ReadConn(100, &got).second, 10u);
  EXPECT_EQ(got, std::string(10, 0x5a));
  auto w2 = wait();
  SendRaw(Bytes{0, 0});
  EXPECT_EQ(w2.get().message(), "noise: message authentication failed");
}

TEST_F(Frames, BrokenFramesFailReads) {
  struct Case {
    std::string name;
    Bytes wire;
    std::string want;
  };
  std::vector<Case> cases = {
      {"zero-length frame", Bytes{0, 0}, "noise: message authentication failed"},
      {"ends inside the header", Bytes{0}, "unexpected EOF"},
      {"ends inside the payload", Bytes{0, 40, 1, 2, 3}, "unexpected EOF"},
  };
  Bytes flipped = Frame(5);
  flipped[4] ^= 1;
  cases.push_back({"altered ciphertext", flipped, "noise: message authentication failed"});
  for (const auto& tc : cases) {
    SetUp();
    SendRaw(tc.wire);
    Start([this]() -> base::Task<void> {
      raw_->Close();
      co_return;
    }).get();
    auto [ec, n] = ReadConn(64);
    EXPECT_TRUE(ec) << tc.name;
    EXPECT_EQ(ec.message(), tc.want) << tc.name;
    ASSERT_TRUE(conn_->ReadFailure()) << tc.name;
    EXPECT_EQ(conn_->ReadFailure()->message().rfind(tc.want, 0), 0u) << tc.name;
    TearDown();
  }
}

TEST_F(Frames, WriteFrameRefusesOversizedPayloads) {
  auto [x, y] = http::MakePipe(strand_);
  auto w_end = std::shared_ptr<http::ByteStream>(std::move(x));
  auto r_end = std::shared_ptr<http::ByteStream>(std::move(y));
  Bytes big(65536), ok(65535), buf;
  auto r = Start(writeFrame(*w_end, big, buf)).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "noise: frame too large");
  auto w = Start(writeFrame(*w_end, ok, buf));
  auto got = Start([r_end]() -> base::Task<Bytes> {
    Bytes b;
    auto f = co_await readFrame(*r_end, b);
    co_return f ? Bytes(f->begin(), f->end()) : Bytes{};
  }).get();
  EXPECT_EQ(got.size(), 65535u);
  EXPECT_TRUE(w.get());
  Start([w_end, r_end]() -> base::Task<void> { co_return; }).get();
}

TEST_F(Frames, AnIdleConnKeepsLittleAfterALargeMessage) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "with a pool" : "without a pool");
    auto pool = pooled ? std::make_shared<FramePool>() : nullptr;
    if (pooled) Remake(pool);
    ExchangeLargeMessage();
    if (pooled) {
      // Nothing held between frames; both directions borrowed and gave
      // back the same buffers.
      EXPECT_EQ(conn_->BufferBytes(), 0u);
      EXPECT_GE(pool->Free(), 1u);
      EXPECT_LE(pool->Free(), 2u);
    } else {
      EXPECT_LE(conn_->BufferBytes(), 2 * kKeepBuffer);
    }
  }
}

// Frames of a few bytes borrow the pool's small buffers and give them back,
// so that a channel of small calls allocates nothing per frame and takes
// no whole-frame buffer for them.
TEST_F(Frames, SmallFramesBorrowThePoolsSmallBuffers) {
  auto pool = std::make_shared<FramePool>();
  Remake(pool);
  const std::string data(100, 's');
  for (int i = 0; i < 3; ++i) {
    auto w = Start([this, &data]() -> base::Task<std::size_t> {
      co_return co_await asio::async_write(*conn_, asio::buffer(data), asio::use_awaitable);
    });
    ReadRaw(2 + data.size() + noise::kTagSize);
    EXPECT_EQ(w.get(), data.size());
    SendRaw(Frame(data.size()));
    EXPECT_EQ(ReadConn(4096).second, data.size());
  }
  EXPECT_EQ(conn_->BufferBytes(), 0u);
  EXPECT_EQ(pool->Free(), 0u);
  EXPECT_GE(pool->FreeSmall(), 1u);
  EXPECT_LE(pool->FreeSmall(), 2u);
}

void Frames::ExchangeLargeMessage() {
  std::string data(100 * 1024, 'm');
  auto w = Start([this, &data]() -> base::Task<std::size_t> {
    co_return co_await asio::async_write(*conn_, asio::buffer(data), asio::use_awaitable);
  });
  Bytes f1 = Frame(65519), f2 = Frame(100 * 1024 - 65519);
  f1.insert(f1.end(), f2.begin(), f2.end());
  SendRaw(f1);
  ReadRaw(2 * 2 + 100 * 1024 + 2 * noise::kTagSize);
  EXPECT_EQ(w.get(), data.size());
  std::size_t total = 0;
  while (total < data.size()) total += ReadConn(32 * 1024).second;
}

// The golden transcript of our own protocol, made by the independent peer
// in tests/ctrlpeer: both ends reproduce it byte for byte.
TEST_F(CtrlNoise, GoldenTranscriptReproducesByteForByte) {
  std::ifstream in("testdata/golden_transcript.json");
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_FALSE(ss.str().empty());
  auto g = boost::json::parse(ss.str()).as_object();
  auto key = [&](const char* name) {
    auto v = Hex(g.at(name).as_string());
    noise::Key k{};
    std::copy(v.begin(), v.end(), k.begin());
    return k;
  };
  auto node = MachinePrivate::FromBytes(key("init_static"));
  auto server = MachinePrivate::FromBytes(key("resp_static"));
  noise::Key ie = key("init_ephemeral"), re = key("resp_ephemeral");
  ASSERT_EQ(std::string(g.at("prologue").as_string()), ToHex(std::span(
      reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size())));

  auto [a, b] = http::MakePipe(strand_);
  auto* ctap = new Tap(std::move(a));
  auto* stap = new Tap(std::move(b));
  http::ByteStreamPtr cs(ctap), ss2(stap);
  auto copts = Opts(), sopts = Opts();
  copts.ephemeral = &ie;
  sopts.ephemeral = &re;
  auto srv = Start(Server(base::Context::Background(), std::move(ss2), server, sopts));
  auto cli = Start(Client(base::Context::Background(), std::move(cs), node, server.Public(), copts));
  auto c = cli.get();
  auto s = srv.get();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(ToHex(ctap->writes.at(0)), g.at("frame1").as_string());
  EXPECT_EQ(ToHex(stap->writes.at(0)), g.at("frame2").as_string());
  // One transport frame from the node.
  auto payload = Hex(g.at("transport_payload").as_string());
  Start([&]() -> base::Task<void> {
    co_await asio::async_write(**c, asio::buffer(payload), asio::use_awaitable);
  }).get();
  EXPECT_EQ(ToHex(ctap->writes.at(1)), g.at("transport_frame").as_string());
  (void)s;
  // The handshake hash, from the same keys at the Noise layer.
  auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size());
  auto hi = noise::HandshakeState::NewWithEphemeral(
      {.initiator = true, .static_private = node.bytes(), .remote_static = server.Public().bytes(), .prologue = prologue}, ie);
  auto hr = noise::HandshakeState::NewWithEphemeral(
      {.initiator = false, .static_private = server.bytes(), .remote_static = {}, .prologue = prologue}, re);
  const std::uint8_t one[] = {1};
  std::vector<std::uint8_t> m1, m2, pl;
  ASSERT_TRUE(hi->WriteMessage(one, m1) && hr->ReadMessage(m1, pl) && hr->WriteMessage({}, m2) &&
              hi->ReadMessage(m2, pl));
  EXPECT_EQ(ToHex(hi->HandshakeHash()), g.at("handshake_hash").as_string());
}

}  // namespace
}  // namespace kestramar::ctrlnoise
