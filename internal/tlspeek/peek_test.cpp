// The peek over scripted streams (byte-exact cases built from captured
// hellos), over loopback TCP with real clients and our TLS server behind it,
// and in virtual time.

#include "internal/tlspeek/peek.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/tlspeek/hello_reader.h"
#include "internal/tlspeek/replay_conn.h"
#include "platform/base/clock.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"

namespace kestramar::tlspeek {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testutil::Sh;
using boost::system::error_code;

std::string Testdata(const std::string& name) {
  const char* src = std::getenv("KM_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/internal/tlspeek/testdata/" + name;
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The handshake message of a hello captured as one record.
std::string HandshakeOf(const std::string& record) { return record.substr(5); }

// `msg` in TLS records of at most `size` bytes each.
std::string InRecords(const std::string& msg, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < msg.size(); at += size) {
    const std::size_t n = std::min(size, msg.size() - at);
    out += "\x16\x03\x01";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
    out += msg.substr(at, n);
  }
  return out;
}

void Put16(std::string& s, std::size_t at, std::size_t v) {
  s[at] = static_cast<char>((v >> 8) & 0xff);
  s[at + 1] = static_cast<char>(v & 0xff);
}
std::size_t Get16(const std::string& s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// The captured hello grown to about `target` bytes of handshake message: a
// long list of unknown cipher suites and a padding extension at the end.
std::string LargeHello(const std::string& record, std::size_t target) {
  std::string m = HandshakeOf(record);
  std::size_t at = 4 + 2 + 32;                                   // type and length, version, random
  at += 1 + static_cast<unsigned char>(m[at]);                   // session id
  const std::size_t suites_at = at;
  const std::size_t suites = Get16(m, at);
  const std::size_t extra_suites = 30000;                        // 15,000 suites nobody knows
  std::string filler;
  for (std::size_t i = 0; i < extra_suites / 2; ++i) filler += "\xfe\x7a";
  m.insert(suites_at + 2 + suites, filler);
  Put16(m, suites_at, suites + extra_suites);
  at = suites_at + 2 + suites + extra_suites;
  at += 1 + static_cast<unsigned char>(m[at]);                   // compression methods
  const std::size_t ext_at = at;
  const std::size_t pad = target - m.size() - 4;
  std::string ext = "\x00\x15";                                  // padding
  ext += static_cast<char>(pad >> 8);
  ext += static_cast<char>(pad & 0xff);
  ext += std::string(pad, '\0');
  m += ext;
  Put16(m, ext_at, Get16(m, ext_at) + ext.size());
  const std::size_t body = m.size() - 4;
  m[1] = static_cast<char>(body >> 16);
  m[2] = static_cast<char>((body >> 8) & 0xff);
  m[3] = static_cast<char>(body & 0xff);
  return InRecords(m, 16384);
}

// A stream that reads from a script, one entry per read (a read with a
// smaller buffer takes the entry's head and leaves the rest for the next),
// then the end of the stream; writes are counted and fail.
class ScriptedStream final : public http::ByteStream {
 public:
  struct Entry {
    std::string bytes;
    error_code ec;
  };
  ScriptedStream(asio::any_io_executor ex, std::deque<Entry> script, std::shared_ptr<int> writes)
      : ex_(std::move(ex)), script_(std::move(script)), writes_(std::move(writes)) {}
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    error_code ec = asio::error::eof;
    std::size_t n = 0;
    if (!script_.empty()) {
      Entry& e = script_.front();
      n = std::min(buf.size(), e.bytes.size());
      std::memcpy(buf.data(), e.bytes.data(), n);
      e.bytes.erase(0, n);
      ec = e.bytes.empty() ? e.ec : error_code();
      if (e.bytes.empty()) script_.pop_front();
    }
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void AsyncWriteSome(asio::const_buffer, IoHandler h) override {
    ++*writes_;
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::broken_pipe, 0); });
  }
  void Close() override {}

 private:
  asio::any_io_executor ex_;
  std::deque<Entry> script_;
  std::shared_ptr<int> writes_;
};

// Everything a stream gives until its end.
base::Task<std::string> ReadToEnd(http::ByteStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

class PeekTest : public ::testing::Test {
 protected:
  std::future<Peeked> StartPeek(http::ByteStreamPtr s, const base::Clock& clock) {
    auto ex = s->get_executor();
    return asio::co_spawn(ex, Peek(std::move(s), clock), asio::use_future);
  }
  std::string Drain(http::ByteStream& s) {
    return asio::co_spawn(s.get_executor(), ReadToEnd(s), asio::use_future).get();
  }

  asio::io_context io_;
  std::thread loop_;
  base::SystemClock clock_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  void SetUp() override {
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    loop_.join();
  }
};

TEST_F(PeekTest, CraftedHellosAreReadAndReplayedByteForByte) {
  const std::string hello = Testdata("openssl_hello.bin");
  ASSERT_GT(hello.size(), 200u);
  const std::string msg = HandshakeOf(hello);
  std::string after(100, '\0');
  for (int i = 0; i < 100; ++i) after[i] = static_cast<char>('a' + i % 26);
  using Entry = ScriptedStream::Entry;
  auto each_byte = [](const std::string& s) {
    std::deque<Entry> d;
    for (char c : s) d.push_back({std::string(1, c), {}});
    return d;
  };
  const std::string split = InRecords(msg.substr(0, 2), 2) + InRecords(msg.substr(2), 1000);
  struct Case {
    std::string name;
    std::deque<Entry> script;
    std::string err;  // empty: success
  };
  std::vector<Case> cases = {
      {"one record in one read", {{hello, {}}}, ""},
      {"one byte per read", each_byte(hello), ""},
      {"records of 64 bytes", {{InRecords(msg, 64), {}}}, ""},
      {"records of 64 bytes, one byte per read", each_byte(InRecords(msg, 64)), ""},
      {"the handshake header split across records", {{split, {}}}, ""},
      {"100 bytes after it in the same read", {{hello + after, {}}}, ""},
      {"a read that fails with the hello's last bytes",
       {{hello.substr(0, 100), {}}, {hello.substr(100), asio::error::connection_reset}}, ""},
      {"a hello larger than the bound", {{LargeHello(hello, 70000), {}}},
       "tlspeek: client hello larger than 65536 bytes"},
      {"the record header, then the end", {{"\x16\x03\x01", {}}}, "tlspeek: connection closed before the client hello"},
      {"nothing at all", {}, "tlspeek: connection closed before the client hello"},
      {"plain HTTP", {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}}}, "tlspeek: not a TLS client hello: "},
      {"another handshake message", {{std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), {}}},
       "tlspeek: not a TLS client hello: "},
      {"a read failure before the hello", {{hello.substr(0, 10), asio::error::connection_reset}},
       "tlspeek: Connection reset by peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    for (const auto& e : c.script) sent += e.bytes;
    auto writes = std::make_shared<int>(0);
    auto strand = asio::make_strand(io_);
    auto got = StartPeek(http::ByteStreamPtr(new ScriptedStream(strand, c.script, writes)), clock_).get();
    EXPECT_EQ(*writes, 0);
    ASSERT_TRUE(got.conn);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.err);
      EXPECT_EQ(got.err.error().message().substr(0, c.err.size()), c.err) << got.err.error().message();
      continue;
    }
    ASSERT_TRUE(got.err) << got.err.error().message();
    EXPECT_EQ(got.hello.ServerName, "app.example.test");
    EXPECT_EQ(got.hello.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
    // The replay gives every byte sent, in order (the name as sent), then
    // the end of the stream below.
    std::string replayed = Drain(*got.conn);
    EXPECT_EQ(replayed, sent);
    EXPECT_NE(replayed.find("App.Example.TEST"), std::string::npos);
  }
}

TEST_F(PeekTest, CurlsCapturedHelloGivesItsNameAndProtocols) {
  const std::string curl_hello = Testdata("curl_hello.bin");
  auto strand = asio::make_strand(io_);
  auto writes = std::make_shared<int>(0);
  auto got = StartPeek(http::ByteStreamPtr(new ScriptedStream(strand, {{curl_hello, {}}}, writes)), clock_).get();
  ASSERT_TRUE(got.err) << got.err.error().message();
  EXPECT_EQ(got.hello.ServerName, "localhost");
  EXPECT_EQ(got.hello.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
}

// A stream that keeps a copy of what is read through it.
class TapStream final : public http::ByteStream {
 public:
  TapStream(http::ByteStreamPtr under, std::shared_ptr<std::string> seen)
      : under_(std::move(under)), seen_(std::move(seen)) {}
  executor_type get_executor() override { return under_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    under_->AsyncReadSome(buf, [buf, seen = seen_, h = std::move(h)](error_code ec, std::size_t n) mutable {
      if (seen->size() < 4096) seen->append(static_cast<const char*>(buf.data()), n);
      std::move(h)(ec, n);
    });
  }
  void AsyncWaitRead(WaitHandler h) override { under_->AsyncWaitRead(std::move(h)); }
  void AsyncWriteSome(asio::const_buffer buf, IoHandler h) override { under_->AsyncWriteSome(buf, std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { under_->AsyncShutdownWrite(std::move(h)); }
  void Close() override { under_->Close(); }
  std::string RemoteAddress() const override { return under_->RemoteAddress(); }

 private:
  http::ByteStreamPtr under_;
  std::shared_ptr<std::string> seen_;
};

// A TLS server behind the peek on 127.0.0.1, as the server's listener does
// it: peek, then serve the replaying stream with TLS, or close it.
class PeekServerTest : public ::testing::Test {
 protected:
  struct Seen {
    Hello hello;
    std::string err;
    std::shared_ptr<std::string> replayed;
  };

  void SetUp() override {
    auto gen = Sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=localhost -keyout {0}/k.pem -out {0}/c.pem 2>&1",
                              dir_.path().string()));
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto cert = http::Certificate::LoadFiles(dir_.File("c.pem"), dir_.File("k.pem"));
    ASSERT_TRUE(cert) << cert.error().message();
    http::TlsServerOptions t;
    t.default_certificate = *cert;
    auto tls = http::TlsContext::NewServer(t);
    ASSERT_TRUE(tls);
    auto router = std::make_shared<http::Router>();
    router->Get("/hello", http::Plain([](http::ResponseWriter& w, http::Request& req) { w.Write(req.Proto()); }));
    http::ServerOptions o;
    o.handler = http::AsHandler(router);
    o.tls = *tls;
    o.pool = &rt_.pool();
    server_ = std::make_unique<http::Server>(rt_.io(), std::move(o));
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    listener_ = std::move(*ln);
    port_ = std::stoi(listener_->Addr().substr(listener_->Addr().rfind(':') + 1));
    AcceptNext();
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_) {
      EXPECT_TRUE(http::testing::CloseAndWait(*server_));
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !accepting_; });
  }

  void AcceptNext() {
    {
      std::lock_guard lock(mu_);
      accepting_ = true;
    }
    listener_->Accept([this](base::Result<http::Conn> conn) {
      if (!conn) {
        std::lock_guard lock(mu_);
        accepting_ = false;
        cv_.notify_all();
        return;
      }
      auto ex = conn->stream->get_executor();
      asio::co_spawn(ex, Handle(std::move(conn->stream)), asio::detached);
      AcceptNext();
    });
  }
  base::Task<void> Handle(http::ByteStreamPtr stream) {
    Peeked p = co_await Peek(std::move(stream), clock_);
    Seen s;
    s.hello = p.hello;
    s.replayed = std::make_shared<std::string>();
    if (!p.err) {
      s.err = p.err.error().message();
      p.conn->Close();
    } else {
      http::Conn c;
      c.stream = http::ByteStreamPtr(new TapStream(std::move(p.conn), s.replayed));
      server_->ServeConn(std::move(c));
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The peek of the connection that came `n`-th (from 0).
  Seen Nth(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return seen_.size() > n; }));
    return seen_.size() > n ? seen_[n] : Seen{};
  }

  base::testutil::TempDir dir_{"km-tlspeek-"};
  http::Runtime rt_{2, 2};
  base::SystemClock clock_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Listener> listener_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool accepting_ = false;
};

TEST_F(PeekServerTest, RealClientsAreSeenAndThenServedAsIfNoPeekHadHappened) {
  const std::vector<std::string> both = {"h2", "http/1.1"};
  struct Case {
    std::string cmd;
    std::string name;
    std::vector<std::string> alpn;
    std::string expect_out;
  };
  const std::string resolve = fmt::format("--resolve app.example.test:{0}:127.0.0.1 https://app.example.test:{0}/hello",
                                          port_);
  const std::vector<Case> cases = {
      {fmt::format("openssl s_client -connect 127.0.0.1:{} -servername App.Example.TEST -alpn h2,http/1.1", port_),
       "app.example.test", both, "ALPN protocol: h2"},
      {fmt::format("openssl s_client -connect 127.0.0.1:{} -noservername", port_), "", {}, "Verify return code"},
      {"curl -fsSk --http2 " + resolve, "app.example.test", both, "HTTP/2.0"},
      {"curl -fsSk --http1.1 " + resolve, "app.example.test", {"http/1.1"}, "HTTP/1.1"},
      {"curl -fsSk --http2 --tls-max 1.2 " + resolve, "app.example.test", both, "HTTP/2.0"},
      {"curl -fsSk --http1.1 --tlsv1.3 " + resolve, "app.example.test", {"http/1.1"}, "HTTP/1.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.cmd);
    auto r = Sh(c.cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.expect_out), std::string::npos) << r.out;
    Seen s = Nth(i);
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.hello.ServerName, c.name);
    EXPECT_EQ(s.hello.ALPN, c.alpn);
    if (i == 0) {
      EXPECT_NE(s.replayed->find("App.Example.TEST"), std::string::npos);
    }
  }

  // Plain text on the TLS port: the peek fails and not a byte comes back.
  auto r = Sh(fmt::format("curl -sS http://127.0.0.1:{}/hello 2>&1", port_));
  EXPECT_EQ(r.status, 52) << r.out;  // an empty reply
  EXPECT_NE(r.out.find("Empty reply"), std::string::npos) << r.out;
  Seen s = Nth(cases.size());
  EXPECT_NE(s.err.find("tlspeek: not a TLS client hello: "), std::string::npos) << s.err;
}

// A connected pair over loopback: the accepted end as a stream, the other
// a plain socket.
struct TcpPair {
  http::ByteStreamPtr server;
  int client = -1;
  ~TcpPair() {
    if (client >= 0) close(client);
  }
};

void Connect(asio::io_context& io, TcpPair& p) {
  auto ln = http::ListenTcp(io, "127.0.0.1:0");
  if (!ln) return;
  const std::string addr = (*ln)->Addr();
  std::promise<base::Result<http::Conn>> accepted;
  (*ln)->Accept([&](base::Result<http::Conn> c) { accepted.set_value(std::move(c)); });
  p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  auto c = accepted.get_future().get();
  if (c) p.server = std::move(c->stream);
  (*ln)->Close();
}

TEST_F(PeekTest, TheTimeLimitIsTenSecondsAndLeavesTheStreamReadable) {
  const std::string hello = Testdata("openssl_hello.bin");
  for (bool stall_midway : {false, true}) {
    SCOPED_TRACE(stall_midway ? "stalls in the middle of its hello" : "silent");
    base::ManualClock clock(base::TimePoint{});
    TcpPair p;
    Connect(io_, p);
    ASSERT_TRUE(p.server);
    if (stall_midway) {
      ASSERT_EQ(write(p.client, hello.data(), 100), 100);
    }
    auto peek = StartPeek(std::move(p.server), clock);
    ASSERT_TRUE(clock.WaitArmedTimers(1, 10s));
    clock.Advance(9999ms);
    EXPECT_EQ(peek.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1ms);
    ASSERT_EQ(peek.wait_for(10s), std::future_status::ready);
    Peeked got = peek.get();
    ASSERT_FALSE(got.err);
    EXPECT_TRUE(got.err.error().Is(base::kDeadlineExceeded));
    EXPECT_EQ(got.err.error().message(), "tlspeek: context deadline exceeded");
    EXPECT_EQ(clock.ArmedTimers(), 0u);
    // Nothing is left armed on the stream: what the client sends now is
    // read from the stream handed back (after what the peek had read).
    ASSERT_EQ(write(p.client, "late", 4), 4);
    shutdown(p.client, SHUT_WR);
    std::string rest = Drain(*got.conn);
    EXPECT_EQ(rest.substr(rest.size() >= 4 ? rest.size() - 4 : 0), "late");
  }
}

TEST_F(PeekTest, ASuccessfulPeekLeavesNoTimerArmed) {
  base::ManualClock clock(base::TimePoint{});
  const std::string hello = Testdata("openssl_hello.bin");
  TcpPair p;
  Connect(io_, p);
  ASSERT_TRUE(p.server);
  ASSERT_EQ(write(p.client, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  Peeked got = StartPeek(std::move(p.server), clock).get();
  ASSERT_TRUE(got.err) << got.err.error().message();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  shutdown(p.client, SHUT_WR);
  EXPECT_EQ(Drain(*got.conn), hello);
}

TEST_F(PeekTest, TheReplayGivesTheRecordFirstAndPassesEverythingElseThrough) {
  TcpPair p;
  Connect(io_, p);
  ASSERT_TRUE(p.server);
  Recorded rec;
  rec.data = std::make_unique<char[]>(3);
  std::memcpy(rec.data.get(), "abc", 3);
  rec.size = rec.capacity = 3;
  auto replay = std::make_unique<replayConn>(std::move(p.server), std::move(rec));
  auto ex = replay->get_executor();
  auto step = [&](auto task) { return asio::co_spawn(ex, std::move(task), asio::use_future).get(); };
  // A wait completes at once while recorded bytes are left, although the
  // client has sent nothing.
  auto wait = asio::co_spawn(ex, replay->async_wait_read(asio::as_tuple(asio::use_awaitable)), asio::use_future);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(std::get<0>(wait.get()));
  std::string got = step([&]() -> base::Task<std::string> {
    char buf[2];
    std::string out;
    for (int i = 0; i < 2; ++i) {
      auto [ec, n] = co_await replay->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.append(buf, n);
    }
    co_return out;
  }());
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(replay->Pending(), 0u);
  // Drained: a wait now waits for the stream below.
  wait = asio::co_spawn(ex, replay->async_wait_read(asio::as_tuple(asio::use_awaitable)), asio::use_future);
  EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);
  ASSERT_EQ(write(p.client, "def", 3), 3);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  // Writes and the end of writing reach the client.
  EXPECT_FALSE(std::get<0>(step([&]() -> base::Task<std::tuple<error_code, std::size_t>> {
    co_return co_await asio::async_write(*replay, asio::buffer("xyz", 3), asio::as_tuple(asio::use_awaitable));
  }())));
  EXPECT_FALSE(std::get<0>(step(replay->async_shutdown_write(asio::as_tuple(asio::use_awaitable)))));
  char buf[8];
  std::string client_got;
  for (ssize_t n; (n = read(p.client, buf, sizeof buf)) > 0;) client_got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(client_got, "xyz");
  shutdown(p.client, SHUT_WR);
  EXPECT_EQ(Drain(*replay), "def");
  EXPECT_EQ(replay->RemoteAddress().substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(replay->LocalAddress().substr(0, 10), "127.0.0.1:");
  asio::post(ex, [r = std::move(replay)] { r->Close(); });
}

}  // namespace
}  // namespace kestramar::tlspeek
