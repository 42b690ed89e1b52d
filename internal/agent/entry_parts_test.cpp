/*
 * Checks host-name normalising, the removal of identity fields and the log sink as plain function
 * calls, then drives passthrough, hand-over and reverse proxy over real HTTP servers on loopback.
 * The network tests share a fixture that owns the runtime and the servers. Coroutines run on the
 * runtime's threads while the test thread blocks on a future for their result. A test plays the
 * client by writing a raw request into a pipe or socket and matching the raw answer, so those
 * requests ask for the connection to be closed.
 */
#include "internal/agent/entry_parts.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/byte_stream.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

TEST(EntryParts, HostOnly) {
  // Brackets come off only together with a port: "[2001:DB8::1]:443" loses both, while "[::1]" has
  // no port to split off and stays as it is. "::1" must not be read as a host followed by port 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"App.Example.TEST.", "app.example.test"},
      {"app.example:8443", "app.example"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOnly(in), want) << in;
}

TEST(EntryParts, StripIdentityRemovesEveryOwnFieldInAnyCase) {
  http::Headers h;
  h.Add("X-Kestramar-User", "forged");
  h.Add("x-kestramar-groups", "admins");
  h.Add("X-KESTRAMAR-Assertion", "a");
  // The prefix includes the trailing dash, so this name does not match and has to survive, which
  // shows that the comparison is not made on the bare word.
  h.Add("X-Kestramar", "not ours: no dash after the name");
  h.Add("Cookie", "a=1");
  stripIdentity(h);
  std::vector<std::string> left;
  // Iterating yields the fields in the order they were added, so the comparison below also proves
  // that the survivors keep their order.
  for (const auto& [n, v] : h) left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{"X-Kestramar", "Cookie"}));
}

TEST(EntryParts, LogWriterWritesOneTrimmedLineAndReportsTheWholeLength) {
  std::vector<std::string> lines;
  logWriter w{[&](std::string_view l) { lines.emplace_back(l); }};
  // 48 is 2 leading spaces, 45 characters of text and the newline. The count covers the untrimmed
  // input, because a library that sees a shorter count may take it for a failed write.
  EXPECT_EQ(w.Write("  http: TLS handshake error from 1.2.3.4:5: eof\n"), 48u);
  EXPECT_EQ(lines, (std::vector<std::string>{"http: TLS handshake error from 1.2.3.4:5: eof"}));
}

class EntryPartsNet : public ::testing::Test {
 protected:
  // A plain HTTP server on loopback with `h`.
  std::string Serve(http::Handler h) {
    http::ServerOptions o;
    o.handler = std::move(h);
    // The server must exist before the listener is opened and stay in servers_ until TearDown,
    // since Serve returns at once and goes on working in the background.
    servers_.push_back(std::make_unique<http::Server>(rt_.io(), o));
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    EXPECT_TRUE(ln);
    // Port 0 lets the system pick a free port, so the address is read here, before the listener is
    // moved into the server.
    auto addr = (*ln)->Addr();
    servers_.back()->Serve(std::move(*ln), [](base::Status) {});
    return addr;
  }
  void TearDown() override {
    // Waits for each server to finish while the runtime is still running; rt_ is declared before
    // servers_ and is therefore destroyed after it.
    for (auto& s : servers_) EXPECT_TRUE(http::testing::CloseAndWait(*s));
  }
  template <class T>
  T Run(base::Task<T> t) {
    // Blocks the calling thread until the coroutine ends, so it belongs on the test's thread and
    // not on one of the runtime's. An exception thrown in the coroutine comes out of get().
    return asio::co_spawn(asio::make_strand(rt_.io()), std::move(t), asio::use_future).get();
  }

  http::Runtime rt_{2, 2};
  base::SystemClock clock_;
  std::vector<std::unique_ptr<http::Server>> servers_;
};

// Writes `request` into one end of a pipe whose other end went to `serve`,
// and reads the answer to its end.
base::Task<std::string> Exchange(http::ByteStreamPtr client, std::string request) {
  // The write's outcome is ignored on purpose: a peer that has already closed shows up below as an
  // empty answer, which is what some tests expect.
  co_await asio::async_write(*client, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with the end are kept;
    // n is 0 when there are none.
    got.append(buf, n);
    if (ec) break;
  }
  client->Close();
  co_return got;
}

TEST_F(EntryPartsNet, PassthroughJoinsTheClientToTheDialledHostAndClosesOnAFailedDial) {
  auto addr = Serve(http::Plain([](http::ResponseWriter& w, http::Request& r) { w.Write("raw " + r.Target()); }));
  auto strand = asio::make_strand(rt_.io());
  {
    // The test keeps `a` as the client's end; `b` goes to the passthrough, which closes it when
    // the splice is over and so ends the read in Exchange.
    auto [a, b] = http::MakePipe(strand);
    asio::co_spawn(strand, passthroughVia(std::move(b), passthrough(addr, clock_)), asio::detached);
    auto got = Run(Exchange(std::move(a), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("raw /x"), std::string::npos) << got;
  }
  {
    // Nothing is expected to listen on loopback port 1, so the dial is refused and the client's
    // end must simply be closed.
    auto [a, b] = http::MakePipe(strand);
    asio::co_spawn(strand, passthroughVia(std::move(b), passthrough("127.0.0.1:1", clock_)), asio::detached);
    EXPECT_EQ(Run(Exchange(std::move(a), "hello")), "");  // closed without a byte
  }
}

TEST_F(EntryPartsNet, AHandedConnectionIsServedAndAClosedListenerGivesItBack) {
  auto strand = asio::make_strand(rt_.io());
  auto ln = std::make_shared<connListener>(strand, "");
  connListener* raw = ln.get();
  http::ServerOptions o;
  o.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("handed"); });
  http::Server srv(rt_.io(), o);
  auto ended = std::make_shared<std::promise<base::Status>>();
  auto ended_f = ended->get_future();
  // The server owns only the wrapper that serving returns; the test's `ln` keeps the listener
  // itself alive, so `raw` stays valid after the server has dropped its wrapper.
  srv.Serve(connListener::serving(ln), [ended](base::Status st) { ended->set_value(std::move(st)); });

  auto [a, b] = http::MakePipe(strand);
  http::Conn c;
  c.stream = std::move(b);
  c.remote_addr = "192.0.2.1:5";
  // True means the server's accept took the connection, so the exchange that follows cannot race
  // with the hand-over.
  EXPECT_TRUE(Run(raw->handOff(std::move(c))));
  auto got = Run(Exchange(std::move(a), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(got.find("handed"), std::string::npos) << got;

  raw->Close();
  raw->Close();  // idempotent
  // Closing the listener fails the server's pending accept, and Serve reports that as a failed
  // status; get() also waits for the report.
  EXPECT_FALSE(ended_f.get());
  auto [p, q] = http::MakePipe(strand);
  http::Conn late;
  late.stream = std::move(q);
  EXPECT_FALSE(Run(raw->handOff(std::move(late))));
  // The connection that came back was closed: its peer reads the end.
  EXPECT_EQ(Run(Exchange(std::move(p), "x")), "");
  EXPECT_TRUE(http::testing::CloseAndWait(srv));
}

TEST_F(EntryPartsNet, TheReverseProxySetsForwardingFieldsAndAnswersAFailureWith502) {
  auto up = Serve(http::Plain([](http::ResponseWriter& w, http::Request& r) {
    w.Write(fmt::format("{} {} for={} host={} proto={}", r.Host(), r.Target(), r.Header().Get("X-Forwarded-For"),
                        r.Header().Get("X-Forwarded-Host"), r.Header().Get("X-Forwarded-Proto")));
  }));
  std::mutex mu;
  std::vector<std::string> logs;
  auto make = [&](std::string target) {
    upstreamSpec spec;
    spec.target = target;
    // The network and address the transport passes are ignored: the target captured here decides
    // where the connection goes, as upstreamSpec::dial asks.
    spec.dial = [this, target](base::Context, std::string, std::string) -> base::Task<base::Result<http::ByteStreamPtr>> {
      co_return co_await http::DialTcp(asio::make_strand(rt_.io()), target);
    };
    spec.logf = [&](std::string_view l) {
      // The log function runs on the runtime's threads while the test reads `logs` on its own.
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
    spec.clock = &clock_;
    return newReverseProxy(spec);
  };
  auto proxy = make(up);
  auto front = Serve([proxy](http::ResponseWriter& w, http::Request& r) { return (*proxy)(w, r); });
  auto strand = asio::make_strand(rt_.io());
  // The lambda object lives until the end of this whole expression, and Run blocks within it, so
  // the captured references stay valid for the coroutine.
  auto got = Run([&]() -> base::Task<std::string> {
    auto s = co_await http::DialTcp(strand, front);
    co_return co_await Exchange(std::move(*s),
                                "GET /p?q=1 HTTP/1.1\r\nHost: app.example\r\nX-Forwarded-For: 6.6.6.6\r\n"
                                "X-Forwarded-Proto: https\r\nConnection: close\r\n\r\n");
  }());
  EXPECT_NE(got.find("app.example /p?q=1 for=127.0.0.1 host=app.example proto=http"), std::string::npos) << got;

  auto broken = make("127.0.0.1:1");
  auto front2 = Serve([broken](http::ResponseWriter& w, http::Request& r) { return (*broken)(w, r); });
  got = Run([&]() -> base::Task<std::string> {
    auto s = co_await http::DialTcp(strand, front2);
    co_return co_await Exchange(std::move(*s), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }());
  EXPECT_EQ(got.rfind("HTTP/1.1 502", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nthe resource is not reachable\n"), std::string::npos) << got;
  std::lock_guard lock(mu);
  // Both proxies write to the same list, so a single line also proves that the successful request
  // logged nothing.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("proxy 127.0.0.1:1: ", 0), 0u) << logs[0];
}

}  // namespace
}  // namespace kestramar::agent
