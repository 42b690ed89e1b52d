#include "platform/http/tls_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/sha.h>

#include <optional>

#include "platform/http/stream_ref.h"
#include "platform/http/tls_client.h"
#include "platform/http/tls.h"
#include "platform/http/tls_internal.h"
#include "platform/http/testing/self_signed.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Client = asio::ssl::stream<StreamRef<ByteStreamPtr>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Our server end and Asio's own TLS client over an in-memory pipe, on one
// thread: the client is the independent implementation that checks ours.
class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("km-tls-stream-{}", getpid()));
    ASSERT_TRUE(http::testing::SelfSigned(*dir_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    auto cert = Certificate::LoadFiles((*dir_ / "c.pem").string(), (*dir_ / "k.pem").string());
    ASSERT_TRUE(cert) << cert.error().message();
    TlsServerOptions o;
    o.default_certificate = *cert;
    auto tls = TlsContext::NewServer(o);
    ASSERT_TRUE(tls);
    tls_ = *tls;
    auto [client, server] = MakePipe(io_.get_executor());
    client_ = std::make_unique<Client>(StreamRef<ByteStreamPtr>(std::move(client)), client_ctx_);
    raw_server_ = std::move(server);
  }

  // Runs both handshakes; afterwards server_ is the accepted stream.
  void Handshake() {
    bool client_ok = false;
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await client_->async_handshake(asio::ssl::stream_base::client, kTuple);
      client_ok = !ec;
    });
    Spawn([&]() -> asio::awaitable<void> {
      TlsState state;
      auto accepted = co_await internal::TlsAccept(*tls_, std::move(raw_server_), state);
      if (accepted) server_ = std::move(*accepted);
    });
    Run();
    ASSERT_TRUE(client_ok);
    ASSERT_TRUE(server_);
  }

  template <class F>
  void Spawn(F f) {
    asio::co_spawn(io_, std::move(f), asio::detached);
  }
  void Run() {
    io_.run();
    io_.restart();
  }

  internal::TlsServerStream& Ours() { return dynamic_cast<internal::TlsServerStream&>(*server_); }

  // The server's next read: what it got and how it ended.
  std::pair<error_code, std::string> ServerRead() {
    std::pair<error_code, std::string> out;
    Spawn([&]() -> asio::awaitable<void> {
      char buf[256];
      auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
      out = {ec, std::string(buf, n)};
      io_.stop();  // the client may still wait, e.g. for the reply to its close_notify
    });
    Run();
    return out;
  }

  static std::filesystem::path* dir_;
  asio::io_context io_;
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
  std::shared_ptr<TlsContext> tls_;
  std::unique_ptr<Client> client_;
  ByteStreamPtr raw_server_;
  ByteStreamPtr server_;
};

std::filesystem::path* TlsStreamTest::dir_ = nullptr;

// Four MiB each way at once: the server echoes every read while the client
// is still writing, so reads and writes of both ends overlap throughout.
TEST_F(TlsStreamTest, EchoesLargeTransfersWithReadsAndWritesOverlapping) {
  Handshake();
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string echoed(sent.size(), '\0');
  error_code write_ec, read_ec;
  std::size_t largest_buffers = 0;
  Spawn([&]() -> asio::awaitable<void> {
    std::vector<char> buf(100'000);
    std::size_t total = 0;
    while (total < sent.size()) {
      auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(*server_, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
      largest_buffers = std::max(largest_buffers, Ours().BufferBytes());
      total += n;
    }
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(sent), kTuple);
    write_ec = ec;
  });
  Spawn([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(*client_, asio::buffer(echoed), kTuple);
    read_ec = ec;
  });
  Run();
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_TRUE(echoed == sent);
  // A write holds no more than its chunk's ciphertext and the read below.
  EXPECT_LE(largest_buffers, 64u * 1024 + 2048 + 17u * 1024);
}

TEST_F(TlsStreamTest, AnIdleConnectionHoldsOnlyTheSmallReadBuffer) {
  Handshake();
  std::string reply;
  Spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client_, asio::buffer(std::string("ping")), kTuple);
  });
  EXPECT_EQ(ServerRead().second, "ping");
  // The server now waits for more: only the read below holds a buffer.
  Spawn([&]() -> asio::awaitable<void> {
    char buf[16];
    co_await server_->async_read_some(asio::buffer(buf), kTuple);
  });
  io_.poll();
  EXPECT_LE(Ours().BufferBytes(), 4096u);
  server_->Close();
  io_.run();
}

// A connection its user calls busy keeps a write's ciphertext buffer for
// the next write; once it is called quiet the buffer goes at once.
TEST_F(TlsStreamTest, ABusyConnectionKeepsItsWriteBufferUntilItGoesQuiet) {
  Handshake();
  Ours().KeepBuffers(true);
  // Within the pipe's capacity, so that the write completes unread.
  const std::string block(20'000, 'x');
  std::string got(block.size(), '\0');
  std::size_t kept = 0;
  bool delivered = false;
  Spawn([&]() -> asio::awaitable<void> {
    if (auto [ec, n] = co_await asio::async_write(*server_, asio::buffer(block), kTuple); ec) co_return;
    kept = Ours().BufferBytes();
    auto [ec, n] = co_await asio::async_read(*client_, asio::buffer(got), kTuple);
    delivered = !ec && got == block;
  });
  Run();
  EXPECT_TRUE(delivered);
  EXPECT_GE(kept, block.size());
  EXPECT_GE(Ours().BufferBytes(), block.size());
  Ours().KeepBuffers(false);
  EXPECT_LE(Ours().BufferBytes(), 4096u);
}

// A wait for readability ends only once the client has sent something and
// leaves it all to the read; at the stream's end it ends too and the read
// tells how. (Over a pipe, which cannot wait without a buffer, the small
// read below stands in; over TCP the wait holds none.)
TEST_F(TlsStreamTest, AWaitForReadingEndsWhenBytesOrTheEndCome) {
  Handshake();
  int waits_done = 0;
  auto wait = [&] {
    Spawn([&]() -> asio::awaitable<void> {
      auto [ec] = co_await server_->async_wait_read(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      ++waits_done;
    });
  };
  auto poll = [&] {
    io_.poll();
    io_.restart();
  };
  wait();
  poll();
  EXPECT_EQ(waits_done, 0);
  Spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client_, asio::buffer(std::string("ping")), kTuple);
  });
  poll();
  EXPECT_EQ(waits_done, 1);
  auto [read_ec, got] = ServerRead();
  EXPECT_EQ(got, "ping") << read_ec.message();

  wait();
  poll();
  client_->next_layer().get().Close();
  poll();
  EXPECT_EQ(waits_done, 2);
  EXPECT_EQ(ServerRead().first, asio::ssl::error::stream_truncated);
}

TEST_F(TlsStreamTest, AClientsCloseNotifyEndsReadsWithEof) {
  Handshake();
  Spawn([&]() -> asio::awaitable<void> { co_await client_->async_shutdown(kTuple); });
  EXPECT_EQ(ServerRead().first, asio::error::eof);
  server_->Close();  // ends the client's wait for our close_notify
  io_.run();
}

TEST_F(TlsStreamTest, AStreamEndingWithoutCloseNotifyIsTruncated) {
  Handshake();
  client_->next_layer().get().Close();
  EXPECT_EQ(ServerRead().first, asio::ssl::error::stream_truncated);
}

TEST_F(TlsStreamTest, AHandshakeWithGarbageFails) {
  std::string failure;
  Spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(client_->next_layer(), asio::buffer(std::string(64, 'x')), kTuple);
  });
  Spawn([&]() -> asio::awaitable<void> {
    TlsState state;
    auto accepted = co_await internal::TlsAccept(*tls_, std::move(raw_server_), state);
    failure = accepted ? "" : accepted.error().message();
  });
  io_.run();
  EXPECT_TRUE(failure.starts_with("tls: handshake: ")) << failure;
}

}  // namespace
}  // namespace kestramar::http

namespace kestramar::http {
namespace {

// A server context presenting a fresh self-signed certificate.
struct SelfSignedServer {
  std::shared_ptr<const Certificate> cert;
  std::shared_ptr<TlsContext> tls;
  std::string pem;  // the certificate, for a client that trusts it as a root
};
base::Result<SelfSignedServer> MakeSelfSignedServer(std::string_view tag) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-tls-{}-{}", tag, getpid());
  auto cert = http::testing::SelfSigned(dir);
  std::ifstream in(dir / "c.pem");
  const std::string pem{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(dir);
  if (!cert) return base::Fail(cert.error());
  TlsServerOptions o;
  o.default_certificate = *cert;
  auto tls = TlsContext::NewServer(o);
  if (!tls) return base::Fail(tls.error());
  return SelfSignedServer{*cert, *tls, pem};
}

// Our client's handshake with `server` over a pipe: empty when it
// connected, else the client's failure.
std::string ClientHandshake(const TlsClientConfig& config, const SelfSignedServer& server, std::string name,
                            std::string pin = {}) {
  asio::io_context io;
  auto [client, raw] = MakePipe(io.get_executor());
  std::optional<base::Result<ByteStreamPtr>> got;
  asio::co_spawn(io, [&, cl = std::move(client)]() mutable -> asio::awaitable<void> {
    got = co_await TlsClientStream(config, std::move(cl), name, pin);
    if (*got) (**got)->Close();
  }, asio::detached);
  asio::co_spawn(io, [&, sv = std::move(raw)]() mutable -> asio::awaitable<void> {
    TlsState state;
    auto accepted = co_await internal::TlsAccept(*server.tls, std::move(sv), state);
    if (accepted) (*accepted)->Close();
  }, asio::detached);
  io.run();
  if (!got) return "the handshake never ended";
  return *got ? "" : got->error().message();
}

// Our TLS client against our server over a pipe: a pin names exactly one
// leaf, and stands in for the chain and name checks (the test certificate
// is self-signed and issued for "localhost", the name asked for is another).
// A loop destroyed while a read of ours waits: the waiting coroutine and
// the streams it waits on go with it. The pipe and the TLS stream keep the
// read's handler themselves, so unless the context's shutdown drops it,
// handler, coroutine and stream hold each other for good.
TEST_F(TlsStreamTest, ALoopDestroyedWhileOurReadsWaitFreesTheirCoroutines) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS over a pipe" : "a pipe");
    auto io = std::make_unique<asio::io_context>();
    std::pair<ByteStreamPtr, ByteStreamPtr> ends = MakePipe(io->get_executor());
    ByteStreamPtr reader = std::move(ends.first);
    std::unique_ptr<Client> client;
    if (tls) {
      client = std::make_unique<Client>(StreamRef<ByteStreamPtr>(std::move(ends.second)), client_ctx_);
      bool shook = false;
      ByteStreamPtr accepted;
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            auto [ec] = co_await client->async_handshake(asio::ssl::stream_base::client, kTuple);
            shook = !ec;
          },
          asio::detached);
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            TlsState state;
            auto a = co_await internal::TlsAccept(*tls_, std::move(reader), state);
            if (a) accepted = std::move(*a);
          },
          asio::detached);
      io->run();
      io->restart();
      ASSERT_TRUE(shook);
      ASSERT_TRUE(accepted);
      reader = std::move(accepted);
    }
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    asio::co_spawn(
        *io,
        [s = std::move(reader), alive = std::move(alive)]() -> asio::awaitable<void> {
          char buf[64];
          co_await s->async_read_some(asio::buffer(buf), kTuple);  // never ends: the loop goes first
        },
        asio::detached);
    io->poll();
    EXPECT_FALSE(watch.expired()) << "the read waits";
    client.reset();
    ends.second.reset();
    io.reset();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(TlsClientPin, AcceptsExactlyThePinnedLeaf) {
  auto made = MakeSelfSignedServer("pin");
  ASSERT_TRUE(made) << made.error().message();
  const std::string der = made->cert->LeafDer();
  std::string right(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), reinterpret_cast<unsigned char*>(right.data()));
  std::string wrong = right;
  wrong[0] ^= 1;
  auto config = TlsClientConfig::New("");
  ASSERT_TRUE(config);

  struct Case {
    std::string name;
    std::string pin;
    std::string error;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"right pin", right, ""},
      {"wrong pin", wrong, "tls: certificate pin mismatch"},
      {"pin of another length", right.substr(1), "tls: a certificate pin is a SHA-256 of 32 bytes"},
      {"no pin: the chain is checked", "", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = ClientHandshake(**config, *made, "relay.example", c.pin);
    if (c.error.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
    }
  }
}

// Every configuration shares the system's roots; extra roots are trusted
// only by the configuration they were given to, before and after others
// were made.
TEST(TlsClientRoots, ExtraRootsAreTrustedOnlyByTheirOwnConfiguration) {
  auto server = MakeSelfSignedServer("roots");
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_NE(server->pem.find("BEGIN CERTIFICATE"), std::string::npos);
  auto plainBefore = TlsClientConfig::New("");
  auto extra = TlsClientConfig::New(server->pem);
  auto plainAfter = TlsClientConfig::New("");
  auto extraAgain = TlsClientConfig::New(server->pem, {"h2"});
  ASSERT_TRUE(plainBefore && extra && plainAfter && extraAgain);
  struct Case {
    std::string name;
    const TlsClientConfig& config;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"system roots, made first", **plainBefore, false},
      {"extra roots", **extra, true},
      {"system roots, made after the extra ones", **plainAfter, false},
      {"the same extra roots again", **extraAgain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = ClientHandshake(c.config, *server, "localhost");
    if (c.trusted) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
    }
  }
  EXPECT_FALSE(TlsClientConfig::New("no certificate here"));
}

TEST(TlsClientShared, OneConfigurationServesEveryLiveCallerAskingTheSame) {
  auto first = SharedTlsClientConfig("", {"h2"});
  auto second = SharedTlsClientConfig("", {"h2"});
  auto other = SharedTlsClientConfig("", {"http/1.1"});
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), other->get());
  std::weak_ptr<TlsClientConfig> held = *first;
  first->reset();
  second->reset();
  EXPECT_TRUE(held.expired()) << "the index holds its configurations weakly";
  EXPECT_FALSE(SharedTlsClientConfig("no certificate here", {"h2"}));
}

// A handshake that fails after the certificate came, with verification
// off: the failure is the handshake's own, not the verification's result
// (kept by the library although nothing acted on it). The server's first
// flight is cut after its certificate and its proof of the key, before its
// Finished.
TEST(TlsClientUnverified, AFailedHandshakeIsNotBlamedOnTheUncheckedCertificate) {
  auto made = MakeSelfSignedServer("unverified");
  ASSERT_TRUE(made) << made.error().message();
  auto config = TlsClientConfig::New("");
  ASSERT_TRUE(config);

  asio::io_context io;
  auto [client, client_side] = MakePipe(io.get_executor());
  auto [server_side, server] = MakePipe(io.get_executor());
  std::shared_ptr<ByteStream> to_client(std::move(client_side)), to_server(std::move(server_side));
  std::optional<base::Result<ByteStreamPtr>> got;
  int encrypted = 0;
  asio::co_spawn(io, [&, cl = std::move(client)]() mutable -> asio::awaitable<void> {
    got = co_await TlsClientStreamUnverified(**config, std::move(cl), "backend.example");
    if (*got) (**got)->Close();
  }, asio::detached);
  asio::co_spawn(io, [&, sv = std::move(server)]() mutable -> asio::awaitable<void> {
    TlsState state;
    auto accepted = co_await internal::TlsAccept(*made->tls, std::move(sv), state);
    if (accepted) (*accepted)->Close();
  }, asio::detached);
  // The client's bytes go through whole.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await to_client->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to_server, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
  }, asio::detached);
  // The server's, record by record: after its encrypted extensions,
  // certificate and certificate proof (one record each), both ends close.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::string pending;
    char buf[4096];
    while (encrypted < 3) {
      auto [ec, n] = co_await to_server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      pending.append(buf, n);
      while (encrypted < 3 && pending.size() >= 5) {
        const std::size_t len = 5 + (static_cast<unsigned char>(pending[3]) << 8 | static_cast<unsigned char>(pending[4]));
        if (pending.size() < len) break;
        if (pending[0] == 23) ++encrypted;
        std::string record = pending.substr(0, len);
        pending.erase(0, len);
        auto [wec, m] = co_await asio::async_write(*to_client, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    }
    to_client->Close();
    to_server->Close();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(encrypted, 3);
  EXPECT_EQ(got->error().message().find("certificate"), std::string::npos) << got->error().message();
  EXPECT_EQ(got->error().message().rfind("tls: handshake with backend.example: ", 0), 0u) << got->error().message();
}

}  // namespace
}  // namespace kestramar::http
