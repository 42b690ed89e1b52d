/*
 * Checks the STUN message code, the per-source rate limiter and the UDP server, from bytes in
 * memory up to an exchange with another implementation. The message tests pass datagrams to
 * ParseBindingResponse and AnswerRequest without a socket, and the limiter test supplies its own
 * time points. The server tests bind port 0, read the chosen port from LocalAddr after Start, and
 * run queries on the same loop as the server. Two of them use a manual clock that is never
 * advanced; the coturn test needs real time.
 */
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/stun/message.h"
#include "platform/stun/query.h"
#include "platform/stun/rate_limit.h"
#include "platform/stun/server.h"

namespace kestramar::stun {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Bad hex records a failure but does not stop the test: the caller goes on with an empty vector.
Bytes Hex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// The sample responses of RFC 5769 (sections 2.2 and 2.3), each with
// SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
constexpr std::string_view kSampleV4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
constexpr std::string_view kSampleV6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9fa"
    "a5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";

TEST(StunMessage, TheSampleResponsesParse) {
  auto v4 = ParseBindingResponse(Hex(kSampleV4));
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->mapped.ToString(), "192.0.2.1:32853");
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<const char*>(v4->tx.data()), 12)),
            "b7e7a701bc34d686fa87dfae");
  auto v6 = ParseBindingResponse(Hex(kSampleV6));
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->mapped.ToString(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  // One flipped bit anywhere before the fingerprint breaks it.
  auto bad = Hex(kSampleV4);
  // Byte 30 lies in the SOFTWARE text: the header takes 20 bytes and the attribute's own header 4,
  // so the text starts at byte 24. The structure stays intact, which leaves only a checksum to
  // catch the change.
  bad[30] ^= 1;
  EXPECT_FALSE(ParseBindingResponse(bad));
  auto cut = Hex(kSampleV4);
  // Removes the CRC value but leaves the header's length at 0x3c = 60, so the message claims 80
  // bytes and has 76.
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(ParseBindingResponse(cut));
}

TEST(StunMessage, RequestsAndWhatTheServerAnswers) {
  const TxID tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = BindingRequest(tx);
  // Header, then FINGERPRINT: CRC-32 of the header XOR 0x5354554e.
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<const char*>(req.data()), 20)),
            "000100082112a442" "0102030405060708090a0b0c");
  EXPECT_TRUE(LooksLikeStun(req));

  std::array<std::uint8_t, kMaxAnswerSize> out;
  // One source of each form: IPv4, IPv6, and IPv4 mapped into IPv6, as a dual-stack socket reports
  // IPv4 clients.
  for (const char* from : {"203.0.113.7:4242", "[2001:db8::9]:65535", "[::ffff:198.51.100.2]:1"}) {
    const auto src = *netip::AddrPort::Parse(from);
    const std::size_t n = AnswerRequest(req, src, out);
    ASSERT_GT(n, 0u) << from;
    auto r = ParseBindingResponse(std::span(out).first(n));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tx, tx);
    EXPECT_EQ(r->mapped, netip::AddrPort(src.addr().Unmap(), src.port()));
  }

  const auto src = *netip::AddrPort::Parse("203.0.113.7:4242");
  // A request with attributes, its length and fingerprint made right.
  auto with = [&](const Bytes& attrs) {
    // Takes only the 20-byte header, so the FINGERPRINT of req is left out and the result holds
    // just the given attributes.
    Bytes m(req.begin(), req.begin() + 20);
    m.insert(m.end(), attrs.begin(), attrs.end());
    // The length is big-endian and does not count the header: 8 bytes of attributes give 0x00
    // 0x08.
    m[2] = static_cast<std::uint8_t>(attrs.size() >> 8);
    m[3] = static_cast<std::uint8_t>(attrs.size());
    return m;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint16_t answer_type;  // 0: no answer
  };
  Bytes response(req.begin(), req.end());
  // The type goes from 0x0001 to 0x0101, a success response; the indication below becomes 0x0011.
  response[1] = 0x01;
  response[0] = 0x01;
  Bytes indication(req.begin(), req.end());
  indication[1] = 0x11;
  Bytes bad_cookie(req.begin(), req.end());
  bad_cookie[4] ^= 0xFF;
  Bytes bad_fingerprint(req.begin(), req.end());
  // The last byte of the CRC: 20 bytes of header plus an 8-byte attribute make 28.
  bad_fingerprint[27] ^= 1;
  Bytes long_length(req.begin(), req.end());
  // Claims 12 bytes where 8 follow. 12 is still a multiple of 4, so alignment is not what rules it
  // out.
  long_length[3] = 12;
  // Attribute types below 0x8000 must be understood by the receiver, so 0x0003 draws an error
  // while 0x8022 may be skipped. In "attribute past the end" the message length of 4 is right, but
  // the attribute announces 8 bytes of value and none follow.
  const Case cases[] = {
      {"request without attributes", with({}), 0x0101},
      {"request with its fingerprint", Bytes(req.begin(), req.end()), 0x0101},
      {"software (optional) is ignored", with(Hex("8022000474657374")), 0x0101},
      {"unknown required attribute", with(Hex("0003000400000000")), 0x0111},
      {"a response", response, 0},
      {"an indication", indication, 0},
      {"bad cookie", bad_cookie, 0},
      {"bad fingerprint", bad_fingerprint, 0},
      {"length beyond the datagram", long_length, 0},
      {"attribute past the end", with(Hex("80220008")), 0},
      {"too short", Bytes(req.begin(), req.begin() + 19), 0},
  };
  for (const auto& c : cases) {
    const std::size_t n = AnswerRequest(c.datagram, src, out);
    if (c.answer_type == 0) {
      EXPECT_EQ(n, 0u) << c.name;
      continue;
    }
    ASSERT_GT(n, 20u) << c.name;
    EXPECT_EQ(out[0] << 8 | out[1], c.answer_type) << c.name;
    EXPECT_TRUE(LooksLikeStun(std::span(out).first(n))) << c.name;
    // Ties the length field to the returned size, so the answer has neither missing nor surplus
    // bytes.
    EXPECT_EQ(std::size_t(out[2] << 8 | out[3]) + 20, n) << c.name;
  }
  // The 420 lists the unknown attribute.
  const std::size_t n = AnswerRequest(with(Hex("0003000400000000")), src, out);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), n));
  // Type 0x000a, length 2, then the one unknown type 0x0003.
  EXPECT_NE(hex.find("000a00020003"), std::string::npos) << hex;
  EXPECT_NE(hex.find("00000414"), std::string::npos) << hex;  // class 4, number 20
}

TEST(StunRateLimit, BurstThenRateAndTheOldestSourceGoes) {
  base::TimePoint t0(std::chrono::seconds(1000));
  // 50 tokens a second is one every 20 ms, and a full bucket holds 100.
  SourceRateLimiter lim({.per_second = 50, .burst = 100, .max_sources = 3});
  const auto a = netip::Addr::V4(10, 0, 0, 1);
  int allowed = 0;
  // All 150 calls carry the same time, so nothing refills and only the burst passes.
  for (int i = 0; i < 150; ++i) allowed += lim.Allow(a, t0);
  EXPECT_EQ(allowed, 100);
  // 19 ms earn 0.95 of a token, which is not enough; 21 ms earn 1.05.
  EXPECT_FALSE(lim.Allow(a, t0 + std::chrono::milliseconds(19)));
  EXPECT_TRUE(lim.Allow(a, t0 + std::chrono::milliseconds(21)));  // one token in 20 ms
  // Sources 2 and 3 fill the table beside a, and 4 pushes one out. It is a that goes, since its
  // last call came before theirs, although that call carried a later time.
  for (std::uint8_t i = 2; i <= 4; ++i) EXPECT_TRUE(lim.Allow(netip::Addr::V4(10, 0, 0, i), t0));
  EXPECT_EQ(lim.Sources(), 3u);
  EXPECT_EQ(lim.Evicted(), 1u);
  // Had a been remembered, it would hold about 0.1 of a token here and be refused.
  EXPECT_TRUE(lim.Allow(a, t0 + std::chrono::milliseconds(22)));  // forgotten: a full bucket again
  // The sweep forgets sources whose buckets have refilled.
  EXPECT_TRUE(lim.Allow(netip::Addr::V4(10, 0, 0, 9), t0 + std::chrono::seconds(40)));
  // An empty bucket is full again after 100 / 50 = 2 s, so at 40 s the older sources can go
  // without changing any decision, and only the new one is left.
  EXPECT_EQ(lim.Sources(), 1u);
}

using Loop = base::testutil::IoLoop;

TEST(StunServer, AnswersQueriesOnLoopbackAndLimitsASource) {
  Loop loop;
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1000)));
  // With the clock still, a burst of 3 means exactly three answers per source address, whatever
  // the rate.
  Server server(loop.io.get_executor(), clock, base::Logger(),
                {.address = "127.0.0.1:0", .limits = {.per_second = 50, .burst = 3}});
  ASSERT_TRUE(server.Start(base::Context::Background()));
  const auto at = server.LocalAddr();
  ASSERT_NE(at.port(), 0);
  // The port is already bound by the first server, so this Start must fail.
  Server other(loop.io.get_executor(), clock, base::Logger(), {.address = at.ToString()});
  const auto taken = other.Start(base::Context::Background());
  ASSERT_FALSE(taken);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(taken.error().message().rfind("listen udp " + at.ToString() + ": ", 0), 0u) << taken.error().message();

  for (int i = 0; i < 3; ++i) {
    auto r = loop.Run(Query(base::Context::Background(), loop.io.get_executor(), at.ToString(), clock));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->addr(), netip::Addr::V4(127, 0, 0, 1));
  }
  // The burst is spent and the manual clock stands still: the next query
  // gets nothing, and gives up when its context ends.
  const base::Context ctx = base::Context::Background().WithCancel();
  // Run blocks until the query ends, so it goes on another thread and leaves this one free to
  // cancel.
  auto pending = std::async(std::launch::async, [&] {
    return loop.Run(Query(ctx, loop.io.get_executor(), at.ToString(), clock));
  });
  // An armed timer shows that the query is waiting, so the cancel hits it in progress rather than
  // before it began.
  ASSERT_TRUE(clock.WaitArmedTimers(1, std::chrono::seconds(10)));
  ctx.Cancel();
  EXPECT_FALSE(pending.get());
  // Another address is still answered. The server reads its socket in
  // order, so that answer also means it has dealt with the refused query.
  asio::io_context io;
  asio::ip::udp::socket elsewhere(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto request = BindingRequest(TxID{});
  elsewhere.send_to(asio::buffer(request), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), at.port()));
  std::array<std::uint8_t, 512> reply{};
  asio::ip::udp::endpoint from;
  const std::size_t n = elsewhere.receive_from(asio::buffer(reply), from);
  ASSERT_TRUE(ParseBindingResponse(std::span<const std::uint8_t>(reply.data(), n)));
  // Closed, the server has counted everything it did.
  server.Close();
  EXPECT_EQ(server.counters().answered.load(), 4u);
  EXPECT_GE(server.counters().limited.load(), 1u);
}

// ":port", as a relay's default listen address is written, listens on
// every address; IPv4 clients are answered on the dual-stack socket.
TEST(StunServer, AnEmptyHostListensEverywhere) {
  Loop loop;
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1000)));
  Server server(loop.io.get_executor(), clock, base::Logger(), {.address = ":0"});
  ASSERT_TRUE(server.Start(base::Context::Background()));
  const auto at = server.LocalAddr();
  ASSERT_NE(at.port(), 0);
  // The IPv6 address needs its brackets because ":port" is appended to it.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto r = loop.Run(Query(base::Context::Background(), loop.io.get_executor(),
                            host + ":" + std::to_string(at.port()), clock));
    ASSERT_TRUE(r) << host << ": " << r.error().message();
  }
  server.Close();
}

// A UDP port free on loopback now.
std::uint16_t FreeUdpPort() {
  // The socket closes on return, which releases the port so that another program can bind it.
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Against coturn in STUN-only mode: our query asks it, its client asks us.
TEST(StunInterop, CoturnAnswersOursAndOursAnswersCoturn) {
  if (base::testutil::Sh("command -v turnserver && command -v turnutils_stunclient").status != 0) {
    GTEST_SKIP() << "coturn is not installed";
  }
  const std::uint16_t port = FreeUdpPort();
  const std::string log = ::testing::TempDir() + "/turnserver-" + std::to_string(port) + ".log";
  // The trailing "&" lets the shell return at once and print the background job's process id. The
  // status is therefore that of echo and says nothing about whether turnserver came up; "timeout
  // 60" bounds its life in any case.
  const auto started = base::testutil::Sh(
      "timeout 60 turnserver --stun-only -n --no-cli --no-tls --no-dtls -L 127.0.0.1 --listening-port " +
      std::to_string(port) + " --simple-log --log-file stdout >" + log + " 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  const std::string pid = started.out.substr(0, started.out.find('\n'));
  // Stops turnserver and removes the log on every way out of the test, including a failed ASSERT.
  // Until then the log stays readable for the failure message below.
  struct Stop {
    std::string pid, log;
    ~Stop() { static_cast<void>(base::testutil::Sh("kill " + pid + " 2>/dev/null; rm -f " + log)); }
  } stop{pid, log};

  Loop loop;
  base::SystemClock clock;
  // Nothing waits for turnserver to open its port, so the query may start first; it has 20 s of
  // real time to get an answer.
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20), clock);
  auto theirs = loop.Run(Query(ctx, loop.io.get_executor(), "127.0.0.1:" + std::to_string(port), clock));
  ASSERT_TRUE(theirs) << theirs.error().message() << "\n" << base::testutil::Sh("cat " + log).out;
  EXPECT_EQ(theirs->addr(), netip::Addr::V4(127, 0, 0, 1));

  Server ours(loop.io.get_executor(), clock, base::Logger(), {.address = "127.0.0.1:0"});
  ASSERT_TRUE(ours.Start(base::Context::Background()));
  const auto asked = base::testutil::Sh("timeout 20 turnutils_stunclient -p " +
                                        std::to_string(ours.LocalAddr().port()) + " 127.0.0.1");
  EXPECT_EQ(asked.status, 0) << asked.out;
  // The client's own port is not known beforehand, so the match ends at the colon.
  EXPECT_NE(asked.out.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << asked.out;
  EXPECT_GE(ours.counters().answered.load(), 1u);
  ours.Close();
}

}  // namespace
}  // namespace kestramar::stun
