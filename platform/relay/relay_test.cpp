/*
 * Checks the relay's frames, the reconnect back-off and the server's options by themselves, then
 * runs a relay and its clients over TLS on loopback. The fixture builds a chain: an admission stub
 * on plain HTTP, the relay that asks it, a TLS front that routes requests to the relay, and
 * clients that dial the front. Relay and clients share one manual clock, while waits for signals
 * run in real time up to kLimit, so a test lets work settle or timers arm before it moves the
 * clock. Client callbacks become text lines in Events, which tests await by prefix. Hand-driven
 * connections send malformed or badly timed bytes and read the answers as frames.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/base/watched_count.h"
#include "platform/http/byte_stream.h"
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/http/tls_client.h"
#include "platform/relay/backoff.h"
#include "platform/relay/client.h"
#include "platform/relay/frame.h"
#include "platform/relay/server.h"

namespace kestramar::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts up from `start`, so Fill(0x40) is 0x40 to 0x5f, and the cast wraps past 0xff. Nearby
// starts still give different keys: Fill(1) and Fill(2) differ in every byte, so they stay apart
// even though X25519 ignores a few bits at both ends of a private key.
Key Fill(std::uint8_t start) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

std::string Hex(std::string_view s) { return base::HexEncode(s); }

// How long a test waits for a signal before it fails.
constexpr auto kLimit = 20s;

// A count that test code raises and waits on.
void Raise(base::WatchedCount& n) { (void)n.TryAdd(SIZE_MAX); }

// Collects the command's standard output; the commands below add 2>&1 to take in errors too. The
// exit status is dropped and a failed popen gives an empty string, so callers learn of a failure
// from what the command left behind, such as a certificate that does not load.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The wire bytes of the fixed transcript in docs/mesh-wire.md.
TEST(RelayFrames, GoldenTranscript) {
  // Keys, challenge and nonce are all fixed, which makes the sealed box come out the same on each
  // run and lets the whole Auth frame be compared byte for byte.
  const Key server_private = Fill(0x40);
  const Key client_private = Fill(0x01);
  const Key server_public = PublicKeyOf(server_private);
  const Key client_public = PublicKeyOf(client_private);
  Challenge challenge;
  // The challenge runs from a0 to bf and the nonce below from c0 to d7, so both can be picked out
  // by eye in the expected hex.
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(0xa0 + i);
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xc0 + i);

  std::string hello, auth, welcome, send, recv;
  AppendHello(hello, server_public, challenge);
  AppendAuth(auth, client_private, server_public, challenge, nonce, "kestramar");
  AppendWelcome(welcome, 60, kMaxDatagram);
  AppendPacket(send, FrameType::kSend, server_public, "ping");
  AppendPacket(recv, FrameType::kRecv, client_public, "ping");

  // The length 0x0042 is 66: the type byte and a body of 65, made of the version, the server's key
  // and the challenge.
  EXPECT_EQ(Hex(hello),
            "0042010179a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  // The length 0x0082 is 130: 1 for the type, 32 for the client's key, 24 for the nonce and 73 for
  // the box. The box holds a 16-byte tag, the 32-byte challenge and the 25 characters of
  // {"app":"kestramar","v":1}.
  EXPECT_EQ(Hex(auth),
            "00820207a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"
            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
            "b6aba16870af24c38e2b3743946a366ea892bffa407796477a7917bee432625f35c99c93822c59cc470cbca15c"
            "6c5eb720455b466a8006ac6bdcf596edd8e4556b5d06e22f175302e0");
  // 003c is the 60 seconds and ffde is 65,502, which is kMaxDatagram; both are big-endian like the
  // length.
  EXPECT_EQ(Hex(welcome), "000503003cffde");
  // 0x25 is 37: the type, a 32-byte key and the four bytes of "ping". Send and Recv share this
  // layout and differ in the type byte, 0x10 against 0x11, and in whose key they carry: the
  // receiver's in Send, the sender's in Recv.
  EXPECT_EQ(Hex(send), "00251079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a70696e67");
  EXPECT_EQ(Hex(recv), "00251107a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c70696e67");

  // The server opens what the client sealed; one changed byte fails it.
  Proof proof;
  // OpenAuth returns an error or nothing, so EXPECT_FALSE here means success. It takes a body,
  // hence the substr(3) that drops the two length bytes and the type.
  EXPECT_FALSE(OpenAuth(std::string_view(auth).substr(3), server_private, challenge, proof));
  EXPECT_EQ(proof.client_public, client_public);
  EXPECT_EQ(proof.app, "kestramar");
  std::string tampered = auth;
  // The last byte lies inside the box, whose tag covers the whole content. The change therefore
  // shows up as a proof that does not open, not as bad JSON.
  tampered.back() ^= 1;
  auto err = OpenAuth(std::string_view(tampered).substr(3), server_private, challenge, proof);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->reason, RefuseReason::kBadProof);
}

TEST(RelayFrames, ReaderCutsFramesAcrossFeedsAndRefusesBadLengths) {
  std::string wire;
  AppendFrame(wire, FrameType::kPing, "12345678");
  AppendFrame(wire, FrameType::kIdle, "");
  FrameReader r;
  std::vector<std::pair<FrameType, std::string>> got;
  // One byte per feed is the hardest cut: even the three header bytes come apart. The body is
  // copied at once because the view in a Frame lasts only until the reader is fed again.
  for (char c : wire) {
    r.Feed(std::string_view(&c, 1));
    while (auto f = r.Next()) got.emplace_back(f->type, std::string(f->body));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(FrameType::kPing, std::string("12345678")));
  EXPECT_EQ(got[1], std::make_pair(FrameType::kIdle, std::string()));
  EXPECT_FALSE(r.Partial());

  FrameReader zero;
  // The explicit size of 3 keeps the zero bytes, at which a plain literal would end. A length
  // counts the type byte, so 1 is the smallest one allowed and 0 cannot stand for an empty frame.
  zero.Feed(std::string("\0\0\x20", 3));
  EXPECT_FALSE(zero.Next());
  EXPECT_TRUE(zero.Broken());

  FrameReader limited(kMaxAuthLength);
  // The limit is 1,024, and the reader refuses the frame on its length alone: the body has not
  // arrived and need not.
  limited.Feed(std::string("\x04\x01\x02", 3));  // 1,025
  EXPECT_FALSE(limited.Next());
  EXPECT_TRUE(limited.Broken());

  // A packet body is a 32-byte key and at least one byte of datagram, so 32 bytes fail and 33 are
  // the shortest that pass.
  EXPECT_FALSE(ParsePacket(std::string(32, 'k')));  // no datagram
  EXPECT_TRUE(ParsePacket(std::string(33, 'k')));
}

// Frames read where they lie in the fed bytes, whatever the cuts, are those
// a copying reader gives; an unfinished frame survives its bytes' reuse.
TEST(RelayFrames, ReadingInPlaceGivesTheSameFramesForEveryCut) {
  std::string wire;
  AppendFrame(wire, FrameType::kPing, "12345678");
  AppendPacket(wire, FrameType::kSend, Fill(9), std::string(3000, 'd'));
  AppendFrame(wire, FrameType::kIdle, "");
  AppendPacket(wire, FrameType::kSend, Fill(7), "x");
  // The wire is 3,085 bytes: frames of 11, 3,035, 3 and 36. Cuts of 1 and 2 split headers, 11 ends
  // exactly on the first frame, 2,048 splits the long one, and 5,000 gives everything in one feed.
  for (std::size_t cut : {1u, 2u, 3u, 7u, 11u, 100u, 2048u, 5000u}) {
    SCOPED_TRACE(cut);
    FrameReader r;
    std::vector<std::pair<FrameType, std::string>> got;
    std::string scratch;
    for (std::size_t off = 0; off < wire.size(); off += cut) {
      // The last piece may be shorter, since assign stops at the end of the wire. Each piece goes
      // through the same string, so a reader that still pointed into an earlier piece would find
      // other bytes there.
      scratch.assign(wire, off, cut);
      r.FeedInPlace(scratch);
      while (auto f = r.Next()) got.emplace_back(f->type, std::string(f->body));
      scratch.assign(scratch.size(), '!');  // the caller reuses its buffer
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(FrameType::kPing, std::string("12345678")));
    EXPECT_EQ(got[1].second, std::string(reinterpret_cast<const char*>(Fill(9).data()), 32) + std::string(3000, 'd'));
    EXPECT_EQ(got[2], std::make_pair(FrameType::kIdle, std::string()));
    EXPECT_EQ(got[3].second.back(), 'x');
    EXPECT_FALSE(r.Partial());
  }
  // A bad length is seen in borrowed bytes as in copied ones.
  FrameReader bad(kMaxAuthLength);
  // First a whole frame, length 2 with type 0x20 and one body byte, then the length 1,025. The
  // good frame must still come out before the second Next finds the bad length.
  std::string wire2 = std::string("\x00\x02\x20\x00", 4) + std::string("\x04\x01\x02", 3);
  bad.FeedInPlace(wire2);
  EXPECT_TRUE(bad.Next());
  EXPECT_FALSE(bad.Next());
  EXPECT_TRUE(bad.Broken());
}

// The random unit picks a place in a spread from 0.8 to 1.2 times the nominal delay. At 0 the
// first delay is 250 × 0.8 = 200 ms. The eighth would be nominally 32,000 ms, is capped at 30,000
// and gives 24,000, so the cap comes before the spread.
TEST(RelayBackoff, DoublesToTheCapWithinTheSpreadAndResets) {
  double unit = 0;
  Backoff b(250ms, 30s, [&] { return unit; });
  std::vector<std::int64_t> low;
  for (int i = 0; i < 10; ++i) low.push_back(b.Next().count());
  EXPECT_EQ(low, (std::vector<std::int64_t>{200, 400, 800, 1600, 3200, 6400, 12800, 24000, 24000, 24000}));
  b.Reset();
  // The back-off calls the lambda for its unit, and the lambda reads this variable by reference,
  // so the change takes effect on the next delay. Just under 1 it gives nearly 250 × 1.2 = 300 and
  // then 600, and the tolerance of 1 covers the part lost to whole milliseconds.
  unit = 0.999999;
  EXPECT_NEAR(static_cast<double>(b.Next().count()), 300, 1);
  EXPECT_NEAR(static_cast<double>(b.Next().count()), 600, 1);
}

TEST(RelayServerOptions, TheVerifyUrlIsHttpToAnAddressWithAPlainPath) {
  http::Runtime rt(1, 1);
  base::ManualClock clock{base::FromUnixMillis(0)};
  struct Case {
    std::string url;
    bool ok;
  };
  // The refused URLs each break one rule: the scheme, a name in place of an address, a missing
  // port, port 0, a missing path, a space in the path, and a line break in the path.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/admit", true},
      {"http://[::1]:8080/admit", true},
      {"https://127.0.0.1:8080/admit", false},
      {"http://verifier.test:8080/admit", false},
      {"http://127.0.0.1/admit", false},
      {"http://127.0.0.1:0/admit", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/a b", false},
      {"http://127.0.0.1:8080/a\r\nX-Injected: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ServerOptions o;
    o.verify_url = c.url;
    o.clock = &clock;
    o.executor = rt.io().get_executor();
    auto s = Server::New(std::move(o));
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    if (!c.ok && !s) {
      EXPECT_TRUE(s.error().message().starts_with("relay: the verify URL must be")) << s.error().message();
    }
  }
}

// A self-signed certificate for localhost and 127.0.0.1, made once.
struct TestCert {
  std::filesystem::path dir;
  std::shared_ptr<const http::Certificate> cert;
  std::string pin;  // "sha256-raw:<hex>"
  std::string pem;
};

// The function-local static makes openssl run once per process, even if several threads ask. The
// process ID in the directory name keeps test processes that run side by side out of each other's
// files.
const TestCert& SelfSignedCert() {
  static const TestCert c = [] {
    TestCert t;
    t.dir = std::filesystem::temp_directory_path() / fmt::format("km-relay-{}", getpid());
    std::filesystem::create_directories(t.dir);
    Run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {0}/k.pem -out {0}/c.pem 2>&1",
                    t.dir.string()));
    auto cert = http::Certificate::LoadFiles((t.dir / "c.pem").string(), (t.dir / "k.pem").string());
    // On failure `cert` stays null and nothing is reported here; the fixture's SetUp checks it and
    // fails the test with a clear message.
    if (cert) t.cert = *cert;
    t.pem = ReadFile(t.dir / "c.pem");
    auto hex = Run(fmt::format("openssl x509 -in {}/c.pem -outform der | sha256sum", t.dir.string()));
    // sha256sum prints 64 hexadecimal digits and then a file name; the cut keeps the digits. The
    // digest is over the DER form, not over the PEM text.
    t.pin = "sha256-raw:" + hex.substr(0, 64);
    return t;
  }();
  return c;
}

// What a client's callbacks saw, in order.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> log;  // "up", "down: CAUSE", "recv HEXKEY DATA", "absent HEXKEY N"
  // Client callbacks call this from the executor while the test thread sits in Await, hence the
  // lock and the notify.
  void Push(std::string e) {
    std::lock_guard lock(mu);
    log.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits (real time) for an event that starts with `prefix`, dropping
  // those before it.
  std::string Await(std::string_view prefix, std::chrono::milliseconds limit = kLimit) {
    // Events behind the match stay queued for the next call, so tests must await in the order
    // things happen: waiting for "absent" throws away a "recv" that came before it. On a timeout
    // the result is empty and everything seen up to then is gone.
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, limit, [&] {
      while (!log.empty()) {
        std::string e = std::move(log.front());
        log.pop_front();
        if (e.starts_with(prefix)) {
          found = std::move(e);
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

std::string KeyHex(const Key& k) { return Hex(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

// The admission stub: answers by the set of allowed keys, or as told.
struct Verifier {
  enum class Mode { kBySet, kStatus500, kBadJson, kNoAllow };
  std::mutex mu;
  std::set<std::string> allowed;  // "nodekey:..."
  Mode mode = Mode::kBySet;
  base::WatchedCount requests;
  std::string last_source;
  void Allow(const Key& k) {
    std::lock_guard lock(mu);
    allowed.insert(NodeKeyText(k));
  }
  void Disallow(const Key& k) {
    std::lock_guard lock(mu);
    allowed.erase(NodeKeyText(k));
  }
  http::Handler Handler() {
    // The handler keeps `this`, so the Verifier must outlive the server that runs it; the fixture
    // declares verifier_ ahead of verifier_server_ for that.
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      // The body is awaited before the lock is taken. A coroutine may resume on another thread,
      // and a std::mutex must be unlocked by the thread that locked it.
      auto body = co_await r.ReadBody();
      // This counts requests read, not requests answered. A test that needs the relay to have
      // acted on the answer must wait for the relay's own signal as well.
      Raise(requests);
      std::lock_guard lock(mu);
      switch (mode) {
        case Mode::kStatus500:
          w.WriteHeader(500);
          co_return;
        case Mode::kBadJson:
          w.Write("{\"Allow\":tru");
          co_return;
        case Mode::kNoAllow:
          w.Write("{}");
          co_return;
        case Mode::kBySet:
          break;
      }
      bool ok = false;
      if (body) {
        // The search includes the quotes, so a key matches only as a whole JSON string and not as
        // part of a longer one.
        for (const auto& k : allowed) ok = ok || body->find("\"" + k + "\"") != std::string::npos;
        auto at = body->find("\"Source\":\"");
        if (at != std::string::npos) last_source = body->substr(at + 10, body->find('"', at + 10) - at - 10);
      }
      w.Write(ok ? "{\"Allow\":true}\n" : "{\"Allow\":false}\n");
    };
  }
};

class RelayTest : public testing::Test {
 protected:
  // The stub must listen first: its port is chosen by the system, and the relay needs the finished
  // URL when it is created.
  void SetUp() override {
    ASSERT_TRUE(SelfSignedCert().cert) << "openssl could not make a certificate";
    http::ServerOptions vo;
    vo.handler = verifier_.Handler();
    verifier_server_ = std::make_unique<http::Server>(rt_.io(), std::move(vo));
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln);
    verify_url_ = "http://" + (*ln)->Addr() + "/admit";
    verifier_server_->Serve(std::move(*ln), nullptr);
    StartRelay(verify_url_);
  }
  // Clients go first, so that closing the front does not set them dialling again. The front goes
  // before the relay whose handlers it calls, and the stub last because the relay asks it. The
  // null checks matter because TearDown also runs after a SetUp that stopped halfway.
  void TearDown() override {
    clients_.clear();
    if (tls_server_) tls_server_->Close();
    if (relay_) relay_->Close();
    if (verifier_server_) verifier_server_->Close();
  }

  // Replaces a running relay and its front, so a test can call it again with other settings. The
  // server key, clock and log stay the same, but counters start afresh and the port changes: make
  // clients after the call, as older ones still hold the former port.
  void StartRelay(const std::string& url, ServerLimits limits = {}, std::size_t in_flight = 64,
                  std::shared_ptr<const http::Certificate> cert = nullptr) {
    if (tls_server_) tls_server_->Close();
    if (relay_) relay_->Close();
    ServerOptions o;
    o.private_key = server_private_;
    o.verify_url = url;
    o.clock = &clock_;
    o.log = base::Logger(log_, base::LogLevel::kDebug);
    o.executor = rt_.io().get_executor();
    o.limits = limits;
    o.verifier_in_flight = in_flight;
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    relay_ = std::move(*s);
    ASSERT_TRUE(relay_->Start(base::Context::Background()));
    http::TlsServerOptions t;
    t.default_certificate = cert ? cert : SelfSignedCert().cert;
    t.alpn = {"http/1.1"};
    auto tls = http::TlsContext::NewServer(t);
    ASSERT_TRUE(tls);
    http::ServerOptions so;
    so.tls = *tls;
    // Only /relay leads to the upgrade and /relay/probe to the probe; every other path gets the
    // no-content handler. The three handlers are taken from the relay here, so this front belongs
    // to this relay and both are replaced together.
    so.handler = [upgrade = relay_->UpgradeHandler(), probe = relay_->ProbeHandler(),
                  nc = relay_->NoContentHandler()](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      if (r.Path() == "/relay") co_return co_await upgrade(w, r);
      if (r.Path() == "/relay/probe") co_return co_await probe(w, r);
      co_return co_await nc(w, r);
    };
    tls_server_ = std::make_unique<http::Server>(rt_.io(), std::move(so));
    auto ln = http::ListenTcp(rt_, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    relay_addr_ = (*ln)->Addr();
    tls_server_->Serve(std::move(*ln), nullptr);
  }

  // Waits for the relay's signal that `cond` holds.
  bool RelayUntil(const std::function<bool()>& cond) { return relay_->WaitUntil(cond, kLimit); }

  std::uint16_t RelayPort() const { return static_cast<std::uint16_t>(std::stoi(relay_addr_.substr(relay_addr_.rfind(':') + 1))); }

  // A client with the pin of the test certificate, its events in `ev`.
  Client& NewClient(const Key& priv, Events& ev, std::string cert_name = "",
                    const std::function<void(ClientOptions&)>& tweak = nullptr) {
    // The fixture owns the client, and the returned reference is good until clients_ is cleared.
    // The client is started but not connected, so a test can still arrange things before it calls
    // Connect.
    ClientOptions o;
    o.private_key = priv;
    o.node.host_name = "localhost";
    o.node.ipv4 = "127.0.0.1";
    o.node.port = RelayPort();
    // An empty argument stands for the right pin, not for having no pin; a test that wants none
    // clears the field in `tweak`.
    o.node.cert_name = cert_name.empty() ? SelfSignedCert().pin : cert_name;
    o.clock = &clock_;
    o.log = base::Logger(log_, base::LogLevel::kDebug);
    o.executor = rt_.io().get_executor();
    // The callbacks hold `ev` by reference for the client's whole life. Tests take it from
    // events_, a deque, because emplace_back there leaves references to earlier elements valid.
    o.on_datagram = [&ev](const Key& src, std::string_view d) { ev.Push("recv " + KeyHex(src) + " " + std::string(d)); };
    o.on_absent = [&ev](const Key& k, AbsentReason r) {
      ev.Push("absent " + KeyHex(k) + " " + std::to_string(static_cast<int>(r)));
    };
    o.on_state = [&ev](bool up, const std::string& cause) { ev.Push(up ? std::string("up") : "down: " + cause); };
    // Runs after the defaults are set and before the client exists, so it can override any of
    // them.
    if (tweak) tweak(o);
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    clients_.push_back(std::move(*c));
    EXPECT_TRUE(clients_.back()->Start(base::Context::Background()));
    return *clients_.back();
  }

  // Members are destroyed in reverse order, so the runtime and the clock, declared first, outlast
  // the servers and clients that hold pointers to them or run on them.
  http::Runtime rt_{2, 1};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<base::MemoryLogSink> log_ = std::make_shared<base::MemoryLogSink>();
  Verifier verifier_;
  std::unique_ptr<http::Server> verifier_server_;
  std::string verify_url_;
  Key server_private_ = Fill(0x40);
  std::unique_ptr<Server> relay_;
  std::unique_ptr<http::Server> tls_server_;
  std::string relay_addr_;
  std::deque<Events> events_;  // outlive the clients
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(RelayTest, ClientsExchangeDatagramsByProvenKey) {
  const Key a = Fill(1), b = Fill(2), stranger = Fill(3);
  verifier_.Allow(PublicKeyOf(a));
  verifier_.Allow(PublicKeyOf(b));
  Events& ea = events_.emplace_back();
  Events& eb = events_.emplace_back();
  Client& ca = NewClient(a, ea);
  Client& cb = NewClient(b, eb);
  ca.Connect();
  cb.Connect();
  ASSERT_EQ(ea.Await("up"), "up");
  ASSERT_EQ(eb.Await("up"), "up");
  EXPECT_EQ(verifier_.last_source, "127.0.0.1");

  ca.Send(cb.PublicKey(), "hello b");
  EXPECT_EQ(eb.Await("recv"), "recv " + KeyHex(ca.PublicKey()) + " hello b");
  cb.Send(ca.PublicKey(), "hello a");
  EXPECT_EQ(ea.Await("recv"), "recv " + KeyHex(cb.PublicKey()) + " hello a");

  // To a key not here: one Absent 2, then none for 5 s.
  ca.Send(PublicKeyOf(stranger), "x");
  // The manual clock stands still here, so this second send falls within the 5 s however slowly
  // the test runs.
  ca.Send(PublicKeyOf(stranger), "y");
  ca.Send(cb.PublicKey(), "marker");
  EXPECT_EQ(ea.Await("absent"), "absent " + KeyHex(PublicKeyOf(stranger)) + " 2");
  EXPECT_EQ(eb.Await("recv"), "recv " + KeyHex(ca.PublicKey()) + " marker");
  // Both datagrams count as sent to an absent key, while the next check finds a single Absent
  // frame: the limit is on the notices, not on the counting.
  EXPECT_TRUE(RelayUntil([&] { return relay_->Count(Counter::kToAbsent) == 2; }));
  EXPECT_EQ(relay_->Count(Counter::kAbsentSent), 1u);

  auto rtt = asio::co_spawn(rt_.io(), ca.Ping(base::Context::Background()), asio::use_future).get();
  EXPECT_TRUE(rtt) << rtt.error().message();

  // A leaves: B, which A sent to, hears Absent 1.
  ca.Close();
  EXPECT_EQ(eb.Await("absent"), "absent " + KeyHex(ca.PublicKey()) + " 1");
  // The relay learns of the closed connection in its own time, so the count is waited for and not
  // read once.
  EXPECT_TRUE(RelayUntil([&] { return relay_->Clients() == 1; }));
}


// A listener that accepts and never answers.
struct SilentListener {
  std::unique_ptr<http::Listener> ln;
  std::mutex mu;
  // Accepted connections are kept so that they stay open. Dropping one would close it, and the
  // relay would see a failed request at once instead of silence.
  std::vector<http::Conn> held;
  base::WatchedCount accepted;
  explicit SilentListener(asio::io_context& io) {
    auto l = http::ListenTcp(io, "127.0.0.1:0");
    if (l) ln = std::move(*l);
    Next();
  }
  std::condition_variable cv;
  bool accepting = true;
  // Takes one connection and then asks for the next. A failure, which is also how Close shows
  // itself, ends the chain and clears `accepting`, the sign the destructor waits for before the
  // members the callback uses go away.
  void Next() {
    ln->Accept([this](base::Result<http::Conn> c) {
      if (!c) {
        std::lock_guard lock(mu);
        accepting = false;
        cv.notify_all();
        return;
      }
      {
        // The inner scope gives up the lock before Next runs, because the failure branch of the
        // callback takes the same mutex.
        std::lock_guard lock(mu);
        held.push_back(std::move(*c));
      }
      Raise(accepted);
      Next();
    });
  }
  // The pending Accept ends (with a failure) before the listener goes.
  ~SilentListener() {
    ln->Close();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !accepting; });
  }
  std::string Url() const { return "http://" + ln->Addr() + "/admit"; }
};

// Binds a free port to learn its number and closes it again, so a connection to the URL is refused
// at once, in contrast to SilentListener, where it is accepted and then left waiting.
std::string ClosedPortUrl(asio::io_context& io) {
  auto l = http::ListenTcp(io, "127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return "http://" + addr + "/admit";
}

TEST_F(RelayTest, AdmissionIsFailClosed) {
  SilentListener silent(rt_.io());
  struct Case {
    std::string name;
    Verifier::Mode mode;
    std::string url;  // empty: the stub
    bool allow;
    std::string down;
  };
  // The number in brackets is the RefuseReason: 1 when the verifier said no, 2 when it gave no
  // usable answer. The failing cases use a key that is on the allowed list, so the refusal can
  // come only from the verifier's failure.
  const std::vector<Case> cases = {
      {"allowed", Verifier::Mode::kBySet, "", true, ""},
      {"Allow false", Verifier::Mode::kBySet, "", false, "down: relay: refused (1)"},
      {"status 500", Verifier::Mode::kStatus500, "", true, "down: relay: refused (2)"},
      {"bad JSON", Verifier::Mode::kBadJson, "", true, "down: relay: refused (2)"},
      {"no Allow", Verifier::Mode::kNoAllow, "", true, "down: relay: refused (2)"},
      {"verifier down", Verifier::Mode::kBySet, ClosedPortUrl(rt_.io()), true, "down: relay: refused (2)"},
      {"verifier silent 5 s", Verifier::Mode::kBySet, silent.Url(), true, "down: relay: refused (2)"},
  };
  // A new key per case, so that an Allow from an earlier case cannot admit a later one. "Allow
  // false" depends on it: its key must not be on the list.
  std::uint8_t seed = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verifier_.mode = c.mode;
    StartRelay(c.url.empty() ? verify_url_ : c.url);
    const Key k = Fill(seed++);
    if (c.allow) verifier_.Allow(PublicKeyOf(k));
    Events& ev = events_.emplace_back();
    Client& client = NewClient(k, ev);
    client.Connect();
    if (c.url == silent.Url()) {
      // The relay must already be waiting for the verifier when the clock jumps. If time moved
      // first, the 5 s limit would start after the jump and not run out.
      ASSERT_TRUE(silent.accepted.WaitFor(1, kLimit));
      clock_.Advance(5s);
    }
    const std::string first = ev.Await(c.down.empty() ? "up" : "down");
    if (c.down.empty()) {
      EXPECT_EQ(first, "up");
    } else {
      EXPECT_TRUE(first.starts_with(c.down)) << first;
    }
    // A refused client would otherwise dial again on its back-off once the clock moves in a later
    // case.
    client.Close();
  }
  EXPECT_EQ(relay_->Count(Counter::kAdmissionUnavailable), 1u);  // the last relay's
}

TEST_F(RelayTest, AdmissionRunsAtMost64AtOnce) {
  SilentListener silent(rt_.io());
  StartRelay(silent.Url());
  for (int i = 0; i < 65; ++i) {
    Events& ev = events_.emplace_back();
    NewClient(Fill(static_cast<std::uint8_t>(0x80 + i)), ev).Connect();
  }
  ASSERT_TRUE(silent.accepted.WaitFor(64, kLimit));
  // All 65 connections are open while the stub has seen 64 requests: the last one is held back by
  // the limit of 64 that StartRelay sets by default, not by a slow connection.
  ASSERT_TRUE(RelayUntil([&] { return relay_->Connections() == 65; }));
  EXPECT_EQ(silent.accepted.Load(), 64u);
  // The first 64 time out; the 65th gets its turn.
  clock_.Advance(5s);
  EXPECT_TRUE(silent.accepted.WaitFor(65, kLimit));
  EXPECT_TRUE(RelayUntil([&] { return relay_->Count(Counter::kAdmissionUnavailable) >= 64; }));
}

TEST_F(RelayTest, RechecksCloseRemovedKeysAndKeepClientsWhenTheVerifierIsDown) {
  ServerLimits limits;
  // The test moves the clock by 60 × 5 = 300 s, past the usual 150 s of silence. An hour on both
  // sides leaves the rechecks as the only reason for a connection to close.
  limits.idle_after = limits.silent_close = std::chrono::hours(1);
  StartRelay(verify_url_, limits);
  auto quiet = [](ClientOptions& o) { o.ping_after = o.silent_down = std::chrono::hours(1); };
  const Key a = Fill(0x21), b = Fill(0x22), c = Fill(0x23);
  for (const Key& k : {a, b, c}) verifier_.Allow(PublicKeyOf(k));
  Events& ea = events_.emplace_back();
  Events& eb = events_.emplace_back();
  Events& ec = events_.emplace_back();
  NewClient(a, ea, "", quiet).Connect();
  NewClient(b, eb, "", quiet).Connect();
  NewClient(c, ec, "", quiet).Connect();
  ASSERT_EQ(ea.Await("up"), "up");
  ASSERT_EQ(eb.Await("up"), "up");
  ASSERT_EQ(ec.Await("up"), "up");

  // Removed, then found out by Recheck.
  verifier_.Disallow(PublicKeyOf(a));
  // Asks about the connected clients now, without the clock moving; the loop further down covers
  // the periodic way.
  relay_->Recheck();
  EXPECT_TRUE(ea.Await("down").starts_with("down: relay: refused (1)"));
  clients_[0]->Close();  // no reconnection while time runs below
  ASSERT_TRUE(RelayUntil([&] { return relay_->RechecksRunning() == 0; }));

  // Removed, then found out by the periodic recheck. Time moves on only
  // once the rechecks it started were answered, so that none runs into
  // the verifier's time limit.
  verifier_.Disallow(PublicKeyOf(b));
  for (int i = 0; i < 60; ++i) {
    clock_.Advance(5s);
    ASSERT_TRUE(RelayUntil([&] { return relay_->RechecksRunning() == 0; }));
  }
  EXPECT_TRUE(eb.Await("down").starts_with("down: relay: refused (1)"));
  // One for a, closed by the direct Recheck, and one for b, closed by the periodic one.
  EXPECT_EQ(relay_->Count(Counter::kRecheckClosed), 2u);

  // A verifier that fails keeps c (once b has gone, c is the only one
  // asked about).
  ASSERT_TRUE(RelayUntil([&] { return relay_->Clients() == 1; }));
  verifier_.mode = Verifier::Mode::kStatus500;
  // Taken before Recheck so that the next wait sees this recheck's request. Only after that
  // request is seen does zero running rechecks mean this one is over, not that it has yet to
  // start.
  const std::size_t before = verifier_.requests.Load();
  relay_->Recheck();
  ASSERT_TRUE(verifier_.requests.WaitFor(before + 1, kLimit));
  ASSERT_TRUE(RelayUntil([&] { return relay_->RechecksRunning() == 0; }));
  // The round trip shows that c's connection still works both ways; the client count alone would
  // not.
  auto rtt = asio::co_spawn(rt_.io(), clients_[2]->Ping(base::Context::Background()), asio::use_future).get();
  EXPECT_TRUE(rtt) << rtt.error().message();
  EXPECT_EQ(relay_->Clients(), 1u);
}

// A hand-driven relay connection: TLS with the test pin, the upgrade, Hello.
struct RawRelay {
  http::ByteStreamPtr stream;
  Hello hello{};
  FrameReader reader;
  std::vector<char> buf = std::vector<char>(16 * 1024);

  // Connects, upgrades and reads as far as Hello, then leaves the rest to the caller: no Auth is
  // sent, so the relay's time limit for it is running when this returns. Each failed step gives an
  // error, not a half-open object.
  static http::Task<base::Result<std::shared_ptr<RawRelay>>> Open(asio::any_io_executor ex, std::string addr) {
    auto raw = co_await http::DialTcp(ex, addr);
    if (!raw) co_return base::Fail(raw.error());
    auto cfg = http::TlsClientConfig::New("");
    auto pin = ParseCertPin(SelfSignedCert().pin);
    auto tls = co_await http::TlsClientStream(**cfg, std::move(*raw), "localhost", *pin);
    if (!tls) co_return base::Fail(tls.error());
    auto r = std::make_shared<RawRelay>();
    r->stream = std::move(*tls);
    std::string req = "GET /relay HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: kestramar-relay-1\r\n\r\n";
    co_await asio::async_write(*r->stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    std::string head;
    for (;;) {
      auto [ec, n] = co_await r->stream->async_read_some(asio::buffer(r->buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("no 101: " + ec.message());
      head.append(r->buf.data(), n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 101 ")) co_return base::Fail(head);
      // The relay's first frames can come in the same read as the end of the 101 response. What
      // follows the blank line, four characters past `end`, must go to the reader or Hello would
      // be lost.
      r->reader.Feed(std::string_view(head).substr(end + 4));
      break;
    }
    auto f = co_await r->Read();
    if (!f || f->first != FrameType::kHello) co_return base::Fail("no Hello");
    r->hello = *ParseHello(f->second);
    co_return r;
  }
  // The next frame, or nothing at the end of the stream.
  http::Task<std::optional<std::pair<FrameType, std::string>>> Read() {
    for (;;) {
      // Frames already buffered are given before the stream is read again, since one read can
      // bring several. The body is copied because the next Feed ends the life of the view. A
      // broken length and a stream error both count as the end.
      if (auto f = reader.Next()) co_return std::make_pair(f->type, std::string(f->body));
      if (reader.Broken()) co_return std::nullopt;
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      reader.Feed(std::string_view(buf.data(), n));
    }
  }
  // `bytes` is taken by value so that the coroutine owns it until the write is done. A write error
  // is ignored: the relay may close first, and the caller finds that out from Read.
  http::Task<void> Write(std::string bytes) {
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
};

TEST_F(RelayTest, HostileFramesEndOnlyTheirConnection) {
  const Key a = Fill(1), b = Fill(2), raw_key = Fill(0x30);
  for (const Key& k : {a, b, raw_key}) verifier_.Allow(PublicKeyOf(k));
  Events& ea = events_.emplace_back();
  Events& eb = events_.emplace_back();
  Client& ca = NewClient(a, ea);
  Client& cb = NewClient(b, eb);
  ca.Connect();
  cb.Connect();
  ASSERT_EQ(ea.Await("up"), "up");
  ASSERT_EQ(eb.Await("up"), "up");

  // Seals with raw_key over whatever challenge it is given, so the same helper makes a right proof
  // from the connection's own Hello and a stale one from the other connection's.
  auto auth = [&](const Hello& h, const Challenge& challenge) {
    std::string out;
    AppendAuth(out, raw_key, h.server_public, challenge, Nonce{}, "kestramar");
    return out;
  };
  struct Case {
    std::string name;
    // Bytes after Hello (`other` is a second connection's Hello).
    std::function<std::string(const Hello& h, const Hello& other)> first;
    // Bytes after Welcome, and whether the write side then ends.
    std::string after_welcome;
    bool end_stream = false;
    bool wait_ten_seconds = false;
    Counter counted;
    std::optional<RefuseReason> refused;
  };
  std::string send31;
  // One byte short of a key, so the frame itself is well formed and the fault lies in the body.
  AppendFrame(send31, FrameType::kSend, std::string(31, 'x'));
  const std::vector<Case> cases = {
      {"Send before Auth",
       [&](const Hello&, const Hello&) {
         std::string f;
         AppendPacket(f, FrameType::kSend, PublicKeyOf(b), "x");
         return f;
       },
       "", false, false, Counter::kBadProof, RefuseReason::kBadProof},
      {"two Auths", [&](const Hello& h, const Hello&) { return auth(h, h.challenge) + auth(h, h.challenge); }, "",
       false, false, Counter::kBadFrame, std::nullopt},
      {"a box for another key",
       [&](const Hello& h, const Hello&) {
         std::string f = auth(h, h.challenge);
         const Key other = PublicKeyOf(a);
         // Writes another client's public key over the one that follows the 3-byte header. The box
         // is still sealed with raw_key, so it cannot open under the key the frame now names.
         std::memcpy(f.data() + 3, other.data(), 32);
         return f;
       },
       "", false, false, Counter::kBadProof, RefuseReason::kBadProof},
      {"a stale challenge", [&](const Hello& h, const Hello& other) { return auth(h, other.challenge); }, "", false,
       false, Counter::kBadProof, RefuseReason::kBadProof},
      {"a 1,025-byte Auth", [&](const Hello&, const Hello&) { return std::string("\x04\x01\x02", 3) + std::string(1024, 'a'); },
       "", false, false, Counter::kBadProof, RefuseReason::kBadProof},
      {"a 31-byte Send", [&](const Hello& h, const Hello&) { return auth(h, h.challenge); }, send31, false, false,
       Counter::kBadFrame, std::nullopt},
      {"length 0", [&](const Hello& h, const Hello&) { return auth(h, h.challenge); }, std::string("\0\0", 2), false,
       false, Counter::kBadFrame, std::nullopt},
      {"a frame cut by the end of the stream", [&](const Hello& h, const Hello&) { return auth(h, h.challenge); },
       std::string("\x00\x25\x10" "abc", 6), true, false, Counter::kBadFrame, std::nullopt},
      {"no Auth for 10 s", [&](const Hello&, const Hello&) { return std::string(); }, "", false, true,
       Counter::kAuthTimeout, std::nullopt},
  };
  // The runtime may use several threads; the strand keeps the steps of one hand-driven connection
  // from overlapping.
  auto ex = asio::make_strand(rt_.io());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = relay_->Count(c.counted);
    base::WatchedCount opened;
    auto run = [&]() -> http::Task<std::vector<std::pair<FrameType, std::string>>> {
      std::vector<std::pair<FrameType, std::string>> seen;
      auto r = co_await RawRelay::Open(ex, relay_addr_);
      // Opened in every case, though only "a stale challenge" uses its Hello. It is closed before
      // the counting starts, so that it cannot time out and be counted too.
      auto other = co_await RawRelay::Open(ex, relay_addr_);
      if (!r || !other) co_return seen;
      (*other)->stream->Close();
      Raise(opened);
      co_await (*r)->Write(c.first((*r)->hello, (*other)->hello));
      // Ends only when the relay closes the connection or breaks the framing, so fut.get()
      // returning is itself the proof that the bad input ended this connection.
      while (auto f = co_await (*r)->Read()) {
        seen.push_back(*f);
        if (f->first == FrameType::kWelcome && !c.after_welcome.empty()) {
          co_await (*r)->Write(c.after_welcome);
          // Half-closes the stream with 6 bytes sent of a frame whose length says 37, while the
          // read side stays open to see what the relay does.
          if (c.end_stream) co_await (*r)->stream->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
        }
      }
      co_return seen;
    };
    auto fut = asio::co_spawn(ex, run(), asio::use_future);
    if (c.wait_ten_seconds) {
      // Only this connection waits without a proof (the other one is gone).
      ASSERT_TRUE(opened.WaitFor(1, kLimit));
      // Three are the two clients and this connection. If the second raw connection were still
      // counted, it would time out as well and the counter would rise by two.
      ASSERT_TRUE(RelayUntil([&] { return relay_->Connections() == 3; }));
      for (int i = 0; i < 3; ++i) clock_.Advance(5s);
    }
    auto seen = fut.get();
    // Tells a real run from one whose connections failed to open. That run returns an empty list
    // too, and the cases that expect no Refuse would pass on it.
    ASSERT_EQ(opened.Load(), 1u);
    EXPECT_TRUE(RelayUntil([&] { return relay_->Count(c.counted) == before + 1; })) << relay_->Count(c.counted);
    if (c.refused) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().first, FrameType::kRefuse);
      // A Refuse body starts with the reason byte; the text comes after it.
      EXPECT_EQ(static_cast<int>(seen.back().second[0]), static_cast<int>(*c.refused));
    } else {
      for (const auto& f : seen) EXPECT_NE(f.first, FrameType::kRefuse);
    }
    // The others go on.
    ca.Send(cb.PublicKey(), c.name);
    // The case's name is the datagram, so a late arrival from an earlier case cannot pass for this
    // one.
    EXPECT_EQ(eb.Await("recv"), "recv " + KeyHex(ca.PublicKey()) + " " + c.name);
  }
  // A frame of a type this version does not know is skipped.
  EXPECT_EQ(relay_->Clients(), 2u);
}

// A test CA and a leaf it issued for localhost.
struct TestCa {
  std::string ca_pem;
  std::shared_ptr<const http::Certificate> leaf;
};

TestCa MakeTestCa() {
  TestCa t;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-relay-ca-{}", getpid());
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "ext") << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
  Run(fmt::format(
      "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem "
      "2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout l.key "
      "-out l.csr 2>&1 && openssl x509 -req -in l.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
      "-out l.pem 2>&1",
      dir.string()));
  t.ca_pem = ReadFile(dir / "ca.pem");
  auto leaf = http::Certificate::LoadFiles((dir / "l.pem").string(), (dir / "l.key").string());
  if (leaf) t.leaf = *leaf;
  // The certificate, its key and the CA's PEM have been loaded by now, so the files are no longer
  // needed.
  std::filesystem::remove_all(dir);
  return t;
}

TEST_F(RelayTest, CertificatePinOrRootsWithTheHostName) {
  const TestCa ca = MakeTestCa();
  ASSERT_TRUE(ca.leaf);
  struct Case {
    std::string name;
    bool ca_leaf;  // the relay presents the CA's leaf (else the self-signed one)
    std::string cert_name;
    std::string host;
    std::string roots;
    std::string down;  // empty: connects
  };
  std::string wrong_pin = SelfSignedCert().pin;
  // Changes the last digit only. The pin keeps its form and length, so the case reaches the
  // comparison and does not fail as malformed.
  wrong_pin.back() = wrong_pin.back() == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"right pin", false, SelfSignedCert().pin, "localhost", "", ""},
      {"wrong pin", false, wrong_pin, "localhost", "", "down: tls: certificate pin mismatch"},
      {"malformed pin", false, "sha256-raw:1234", "localhost", "", "down: relay: bad certificate pin"},
      {"roots, right name", true, "", "localhost", ca.ca_pem, ""},
      {"roots, wrong name", true, "", "wrong.test", ca.ca_pem, "down: tls: handshake with wrong.test: certificate"},
      {"self-signed without a pin", false, "", "localhost", ca.ca_pem, "down: tls: handshake with localhost"},
  };
  std::uint8_t seed = 0x50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRelay(verify_url_, {}, 64, c.ca_leaf ? ca.leaf : nullptr);
    const Key k = Fill(seed++);
    verifier_.Allow(PublicKeyOf(k));
    Events& ev = events_.emplace_back();
    Client& client = NewClient(k, ev, "", [&](ClientOptions& o) {
      o.node.cert_name = c.cert_name;
      o.node.host_name = c.host;
      o.extra_roots_pem = c.roots;
    });
    client.Connect();
    const std::string first = ev.Await(c.down.empty() ? "up" : "down");
    if (c.down.empty()) {
      EXPECT_EQ(first, "up");
    } else {
      EXPECT_TRUE(first.starts_with(c.down)) << first;
    }
    client.Close();
  }
}

// Opens a raw connection for `priv` and reads up to its Welcome.
std::shared_ptr<RawRelay> OpenAdmitted(asio::any_io_executor ex, const std::string& addr, const Key& priv) {
  // Blocks until the Welcome arrives, which is why the lambda may hold the parameters by
  // reference. The caller must be outside the executor's threads, and the key must be allowed
  // beforehand: a refusal gives null, as does a failed connection.
  return asio::co_spawn(
             ex,
             [&]() -> http::Task<std::shared_ptr<RawRelay>> {
               auto r = co_await RawRelay::Open(ex, addr);
               if (!r) co_return nullptr;
               std::string auth;
               AppendAuth(auth, priv, (*r)->hello.server_public, (*r)->hello.challenge, Nonce{}, "kestramar");
               co_await (*r)->Write(auth);
               auto f = co_await (*r)->Read();
               if (!f || f->first != FrameType::kWelcome) co_return nullptr;
               co_return *r;
             },
             asio::use_future)
      .get();
}

TEST_F(RelayTest, IdleAfterAMinuteAndClosedAfter150SecondsOfSilence) {
  const Key k = Fill(0x60);
  verifier_.Allow(PublicKeyOf(k));
  auto ex = asio::make_strand(rt_.io());
  auto r = OpenAdmitted(ex, relay_addr_, k);
  ASSERT_TRUE(r);
  base::WatchedCount idles, ended;
  // Runs on its own and uses the test's locals by reference, so the test may not return before
  // `ended` is raised. The connection sends nothing after Auth; it just reads.
  asio::co_spawn(ex, [&]() -> http::Task<void> {
    while (auto f = co_await r->Read()) {
      if (f->first == FrameType::kIdle) Raise(idles);
    }
    Raise(ended);
  }, asio::detached);
  // Time moves on only once the server's writes are out, as it would
  // with a reader this fast.
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(5s);
      ASSERT_TRUE(RelayUntil([&] { return relay_->WritesInProgress() == 0; }));
    }
  };
  step(11);  // 55 s
  EXPECT_EQ(idles.Load(), 0u);
  step(1);  // 60 s
  EXPECT_TRUE(idles.WaitFor(1, kLimit));
  step(12);  // 120 s
  EXPECT_TRUE(idles.WaitFor(2, kLimit));
  step(5);  // 145 s
  EXPECT_EQ(ended.Load(), 0u);
  EXPECT_EQ(relay_->Count(Counter::kSilentClosed), 0u);
  // Silence is measured on what the client sends: the two Idle frames the relay wrote at 60 s and
  // 120 s did not put off the close. This is a bare Advance and not a step, as the write side is
  // no longer of interest.
  clock_.Advance(5s);  // 150 s
  EXPECT_EQ(relay_->Count(Counter::kSilentClosed), 1u);
  EXPECT_TRUE(ended.WaitFor(1, kLimit));
  EXPECT_EQ(idles.Load(), 2u);
}

// A relay that admits every proof and then only listens: it counts the
// Pings it is sent and answers nothing.
struct MuteRelay {
  base::WatchedCount pings;
  base::WatchedCount served;  // connections it has finished with
  http::Handler Handler(const Key& server_public) {
    return [this, server_public](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      auto hj = w.Hijack();
      if (!hj) co_return;
      // Its destructor runs however the coroutine ends after the hijack, at the co_return below or
      // by an exception, so `served` rises once per connection.
      struct Done {
        base::WatchedCount& n;
        ~Done() { Raise(n); }
      } done{served};
      http::ByteStreamPtr stream = std::move(hj->stream);
      std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: kestramar-relay-1\r\nConnection: Upgrade\r\n\r\n";
      // Hello goes out in one write with the 101 response, so a client may get frame bytes right
      // behind the response head.
      AppendHello(out, server_public, Challenge{});
      co_await asio::async_write(*stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      FrameReader reader;
      // The HTTP server may have read past the request head; those bytes belong to the frame
      // stream and come first.
      reader.Feed(hj->buffered);
      std::vector<char> buf(4096);
      bool welcomed = false;
      for (;;) {
        while (auto f = reader.Next()) {
          if (f->type == FrameType::kPing) Raise(pings);
          // The first frame, whatever it is, counts as the Auth and brings the Welcome unchecked.
          // Later ones are dropped here, after the line above has counted the Pings.
          if (welcomed) continue;
          welcomed = true;
          std::string welcome;
          AppendWelcome(welcome, 60, static_cast<std::uint16_t>(kMaxDatagram));
          co_await asio::async_write(*stream, asio::buffer(welcome), asio::as_tuple(asio::use_awaitable));
        }
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        reader.Feed(std::string_view(buf.data(), n));
      }
    };
  }
};

TEST_F(RelayTest, TheClientPingsAfterAMinuteUnsentAndGoesDownAfter150SecondsSilent) {
  MuteRelay mute;
  http::TlsServerOptions t;
  t.default_certificate = SelfSignedCert().cert;
  t.alpn = {"http/1.1"};
  auto tls = http::TlsContext::NewServer(t);
  ASSERT_TRUE(tls);
  http::ServerOptions so;
  so.tls = *tls;
  so.handler = mute.Handler(relay_->PublicKey());
  http::Server server(rt_.io(), std::move(so));
  auto ln = http::ListenTcp(rt_, "127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string addr = (*ln)->Addr();
  server.Serve(std::move(*ln), nullptr);

  Events& ev = events_.emplace_back();
  Client& c = NewClient(Fill(0x65), ev, "", [&](ClientOptions& o) {
    o.node.port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  });
  c.Connect();
  ASSERT_EQ(ev.Await("up"), "up");
  auto pings_asked = [&] {
    // The client logs a ping when it decides to send one, during the clock step, while mute.pings
    // rises once the frame has crossed the connection. The log gives exact counts at a given time;
    // the counter shows that the frame was really sent.
    std::size_t n = 0;
    for (const auto& line : log_->Lines()) n += line.find("relay: keep-alive ping") != std::string::npos ? 1 : 0;
    return n;
  };
  // The relay's sweep and the client's check are armed; after each step
  // the client's check has run once it armed the next.
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(5s);
      ASSERT_TRUE(clock_.WaitArmedTimers(2, kLimit));
    }
  };
  step(11);  // 55 s
  EXPECT_EQ(pings_asked(), 0u);
  step(1);  // 60 s
  EXPECT_EQ(pings_asked(), 1u);
  ASSERT_TRUE(mute.pings.WaitFor(1, kLimit));
  step(11);  // 115 s
  EXPECT_EQ(pings_asked(), 1u);
  step(1);  // 120 s
  EXPECT_EQ(pings_asked(), 2u);
  ASSERT_TRUE(mute.pings.WaitFor(2, kLimit));
  // The pings got no answer, so 150 s after Welcome nothing has been received. Sending does not
  // count as a sign of life: otherwise the ping at 120 s would have moved the limit.
  step(5);  // 145 s
  EXPECT_TRUE(c.Up());
  clock_.Advance(5s);  // 150 s
  EXPECT_EQ(ev.Await("down"), "down: relay: nothing received for 150 s");
  c.Close();
  // The relay's side ends once the client's closed connection reaches it.
  EXPECT_TRUE(mute.served.WaitFor(1, kLimit));
  // The server goes after the handler has finished and before `mute`, whose counters the handler
  // raises.
  server.Close();
}

TEST_F(RelayTest, AReceiverThatStopsReadingLosesOnlyItsOwnFrames) {
  ServerLimits limits;
  // The raw connections send nothing once the burst is over. With these limits at an hour, neither
  // Idle frames nor closes for silence mix with the write stall the test looks for.
  limits.idle_after = limits.silent_close = std::chrono::hours(1);
  StartRelay(verify_url_, limits);
  const Key a = Fill(1), b = Fill(2), sender = Fill(0x61), stuck = Fill(0x62);
  for (const Key& k : {a, b, sender, stuck}) verifier_.Allow(PublicKeyOf(k));
  Events& ea = events_.emplace_back();
  Events& eb = events_.emplace_back();
  Client& ca = NewClient(a, ea);
  Client& cb = NewClient(b, eb);
  ca.Connect();
  cb.Connect();
  ASSERT_EQ(ea.Await("up"), "up");
  ASSERT_EQ(eb.Await("up"), "up");
  auto ex = asio::make_strand(rt_.io());
  auto rs = OpenAdmitted(ex, relay_addr_, sender);
  auto rr = OpenAdmitted(ex, relay_addr_, stuck);  // never read again
  ASSERT_TRUE(rs && rr);

  // 64 MiB towards the receiver: even of what its full queue lets through,
  // more than the sockets between hold, so its writer ends up waiting.
  std::string burst;
  // A frame is 3 + 32 + 1,280 = 1,315 bytes, so a burst is 336,640 bytes and 200 rounds make about
  // 67.3 million, a little over 64 MiB.
  for (int i = 0; i < 256; ++i) AppendPacket(burst, FrameType::kSend, PublicKeyOf(stuck), std::string(1280, 'd'));
  // Waits for each burst to be written before the next. That these writes finish shows the relay
  // goes on reading the sender while the receiver's queue is full and its frames are dropped.
  for (int round = 0; round < 200; ++round) asio::co_spawn(ex, rs->Write(burst), asio::use_future).get();
  ASSERT_TRUE(RelayUntil([&] { return relay_->Count(Counter::kQueueDrops) > 0; }));

  // The others are not held up.
  ca.Send(cb.PublicKey(), "still here");
  EXPECT_EQ(eb.Await("recv"), "recv " + KeyHex(ca.PublicKey()) + " still here");

  // No write stalls for 30 s before 30 s have passed; the receiver's writer
  // may still have moved a little before its socket filled, so the stall
  // is looked for in the steps after.
  // Between steps only the receiver's write may be in progress.
  auto step = [&] {
    clock_.Advance(5s);
    ASSERT_TRUE(RelayUntil([&] { return relay_->WritesInProgress() <= 1; }));
  };
  for (int i = 0; i < 5; ++i) step();  // 25 s
  EXPECT_EQ(relay_->Count(Counter::kWriteStalled), 0u);
  // Up to six more steps, 55 s in all, to cover a writer whose last progress came some time after
  // the clock began to move. The loop stops at the first stall, so the exact count of 1 below
  // holds.
  for (int i = 0; i < 6 && relay_->Count(Counter::kWriteStalled) == 0; ++i) step();
  EXPECT_EQ(relay_->Count(Counter::kWriteStalled), 1u);
  // The two clients and the raw sender remain; only the stuck receiver was closed.
  EXPECT_TRUE(RelayUntil([&] { return relay_->Clients() == 3; }));
  cb.Send(ca.PublicKey(), "after");
  EXPECT_EQ(ea.Await("recv"), "recv " + KeyHex(cb.PublicKey()) + " after");
}

TEST_F(RelayTest, ReconnectsBackOffOnTheClock) {
  std::mutex mu;
  std::vector<base::TimePoint> dials;
  base::WatchedCount dialled;
  // Counts what the relay has armed, before the client adds its own timers, so that the wait below
  // does not depend on that number.
  const std::size_t armed_before = clock_.ArmedTimers();
  Events& ev = events_.emplace_back();
  Client& c = NewClient(Fill(0x63), ev, "", [&](ClientOptions& o) {
    o.random_unit = [] { return 0.5; };  // no spread
    // Stands in for the network: it notes the clock's time and fails at once, so the gaps between
    // dials come from the back-off alone. It holds this test's locals by reference, so the clock
    // must not move again after the last check.
    o.dial = [&](base::Context, std::string, std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
      std::lock_guard lock(mu);
      dials.push_back(clock_.Now());
      Raise(dialled);
      co_return base::Fail("refused");
    };
  });
  const auto start = clock_.Now();
  c.Connect();
  // Doubles from 250 ms; after 16 s the next would be 32 s and is cut to the cap of 30 s, where it
  // stays.
  std::vector<std::chrono::milliseconds> gaps = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
  std::chrono::milliseconds at{0};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    ASSERT_TRUE(dialled.WaitFor(i + 1, kLimit));
    // The client's keep-alive check, the relay's sweep and the back-off.
    ASSERT_TRUE(clock_.WaitArmedTimers(armed_before + 2, kLimit));
    // Stops 1 ms short to show that no dial comes early, then moves the last millisecond to bring
    // it about. The timers must be armed first, or the back-off would count from a later time.
    clock_.Advance(gaps[i] - 1ms);
    EXPECT_EQ(dialled.Load(), i + 1);
    clock_.Advance(1ms);
    at += gaps[i];
  }
  ASSERT_TRUE(dialled.WaitFor(gaps.size() + 1, kLimit));
  std::lock_guard lock(mu);
  EXPECT_EQ(dials.front(), start);
  // The nine gaps add up to 91,750 ms, so the last dial is on time only if no delay slipped
  // between attempts.
  EXPECT_EQ(dials.back() - start, at);
}

// Two refusals first use up the 250 ms and 500 ms delays, so the next one would be 1 s. After 10 s
// up, the delay must be 250 ms again, and the two results can be told apart.
TEST_F(RelayTest, TheBackOffStartsAgainAfterTenSecondsUp) {
  const Key k = Fill(0x64);
  Events& ev = events_.emplace_back();
  Client& c = NewClient(k, ev, "", [](ClientOptions& o) { o.random_unit = [] { return 0.5; }; });
  // The relay's sweep, the client's keep-alive check and its back-off.
  auto wait_backoff = [&] { ASSERT_TRUE(clock_.WaitArmedTimers(3, kLimit)); };
  c.Connect();
  ASSERT_TRUE(ev.Await("down").starts_with("down: relay: refused (1)"));
  wait_backoff();
  clock_.Advance(250ms);
  ASSERT_TRUE(ev.Await("down").starts_with("down: relay: refused (1)"));
  wait_backoff();
  // Allowed only now that the second refusal is in and its back-off is armed, so the third
  // attempt, 500 ms later, is the first to be admitted.
  verifier_.Allow(PublicKeyOf(k));
  clock_.Advance(500ms);
  ASSERT_EQ(ev.Await("up"), "up");
  EXPECT_EQ(c.Attempts(), 3u);
  clock_.Advance(10s);

  // The relay goes away; the next try comes 250 ms later, not 1 s.
  tls_server_->Close();
  relay_->Close();
  ASSERT_TRUE(ev.Await("down").starts_with("down: "));
  ASSERT_TRUE(clock_.WaitArmedTimers(2, kLimit));  // the closed relay arms no sweep
  clock_.Advance(249ms);
  // At 249 ms no fourth attempt may have been made. The last millisecond brings it, and it fails
  // because nothing listens on that port any more; the count shows that it took place.
  EXPECT_EQ(c.Attempts(), 3u);
  clock_.Advance(1ms);
  EXPECT_TRUE(ev.Await("down").starts_with("down: "));
  EXPECT_EQ(c.Attempts(), 4u);
}
}  // namespace
}  // namespace kestramar::relay
