#include "platform/dns/types.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/dns/server.h"

namespace kestramar::dns {
namespace {

TEST(TypesTest, MnemonicsRoundTripAndUnknownNumbersAreGeneric) {
  for (std::uint32_t t = 0; t <= 0xffff; ++t) {
    const std::string name = TypeName(static_cast<std::uint16_t>(t));
    auto back = TypeFromName(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, t) << name;
  }
  EXPECT_EQ(TypeName(28), "AAAA");
  EXPECT_EQ(TypeName(54), "TYPE54");
  EXPECT_EQ(TypeFromName("NSEC3PARAM"), 51);
  EXPECT_EQ(TypeFromName("aaaa"), std::nullopt);  // callers upper-case
  EXPECT_EQ(TypeFromName("FOO"), std::nullopt);
  EXPECT_EQ(TypeFromName("TYPE"), std::nullopt);
  EXPECT_EQ(TypeFromName("TYPE65536"), std::nullopt);
  EXPECT_EQ(TypeFromName("TYPE1x"), std::nullopt);
}

Record With(std::string name, std::uint16_t type, std::function<void(Rdata&)> fill) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = 300;
  fill(r.rdata);
  return r;
}

// Every field of each record, as the tests write them.
std::vector<Record> SampleRecords() {
  return {
      MakeA("a.example.", 60, {192, 0, 2, 1}),
      MakeAAAA("aaaa.example.", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      MakeName("ns.example.", kTypeNS, 5, "ns1.example."),
      MakeName("w.example.", kTypeCNAME, 5, "a.example."),
      MakeName("1.2.0.192.in-addr.arpa.", kTypePTR, 5, "a.example."),
      With("mx.example.", kTypeMX, [](Rdata& d) { d.preference = 10, d.target = "mail.example."; }),
      MakeTXT("t.example.", 1, {"v=1 x", "q\"b\\", std::string_view("\x01", 1)}),
      With("soa.example.", kTypeSOA,
           [](Rdata& d) {
             d.target = "ns.example.", d.mailbox = "host\\.master.example.";
             d.serial = 7, d.refresh = 3600, d.retry = 600, d.expire = 86400, d.minimum = 60;
           }),
      With("_s._tcp.example.", kTypeSRV, [](Rdata& d) { d.priority = 1, d.weight = 2, d.port = 443, d.target = "a.example."; }),
      With("caa.example.", kTypeCAA, [](Rdata& d) { d.raw = std::string("\x80\x05issueca.example", 17); }),
      With("unknown.example.", 4660, [](Rdata& d) { d.raw = std::string("\x0a\x00\x00\x01", 4); }),
  };
}

std::string Collapsed(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The answer section as dig prints it, one record a line.
std::string Dig(std::uint16_t port, const Record& r) {
  const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +noall +answer +tries=1 +time=5 " +
                          r.name + " " + TypeName(r.type) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TypesTest, RecordTextAgreesWithDig) {
  if (std::system("dig -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "dig is not installed";
  std::map<std::pair<std::string, std::uint16_t>, Record> zone;
  for (const Record& r : SampleRecords()) zone[{r.name, r.type}] = r;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  base::SystemClock clock;
  Server srv(io, clock, base::Logger(),
             [&zone](const base::Context&, Message& q, Message& reply) -> base::Task<bool> {
               StartReply(q, reply);
               reply.qr = true;
               reply.aa = true;
               if (q.question.size() == 1) {
                 auto it = zone.find({q.question[0].name, q.question[0].type});
                 if (it != zone.end()) reply.answer.Add(it->second);
               }
               co_return true;
             },
             ServerOptions{.udp_loops = 1});
  ASSERT_TRUE(srv.Start(base::Context::Background()));
  std::thread loop([&] { io.run(); });
  for (const Record& r : SampleRecords()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Collapsed(Dig(srv.Port(), r)), Collapsed(RecordText(r)));
  }
  srv.Close();
  guard.reset();
  io.stop();
  loop.join();
}

TEST(TypesTest, RecordTextOfEachForm) {
  struct Case {
    Record rec;
    std::string want;
  } cases[] = {
      {MakeA("a.example.", 60, {192, 0, 2, 1}), "a.example.\t60\tIN\tA\t192.0.2.1"},
      {MakeAAAA("a.example", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "a.example.\t60\tIN\tAAAA\t2001:db8::1"},
      {MakeName("w.example.", kTypeCNAME, 5, "a.example"), "w.example.\t5\tIN\tCNAME\ta.example."},
      {With("example.", kTypeMX, [](Rdata& d) { d.preference = 10, d.target = "mx.example."; }),
       "example.\t300\tIN\tMX\t10 mx.example."},
      {MakeTXT("t.example.", 1, {"v=1 x", "q\"b\\", std::string_view("\x01", 1)}),
       "t.example.\t1\tIN\tTXT\t\"v=1 x\" \"q\\\"b\\\\\" \"\\001\""},
      {With("example.", kTypeSOA,
            [](Rdata& d) {
              d.target = "ns.example.", d.mailbox = "host\\.master.example.";
              d.serial = 7, d.refresh = 3600, d.retry = 600, d.expire = 86400, d.minimum = 60;
            }),
       "example.\t300\tIN\tSOA\tns.example. host\\.master.example. 7 3600 600 86400 60"},
      {With("_s._tcp.example.", kTypeSRV, [](Rdata& d) { d.priority = 1, d.weight = 2, d.port = 443, d.target = "."; }),
       "_s._tcp.example.\t300\tIN\tSRV\t1 2 443 ."},
      {With("example.", kTypeCAA, [](Rdata& d) { d.raw = std::string("\x00\x05issueca.example", 17); }),
       "example.\t300\tIN\tCAA\t0 issue \"ca.example\""},
      {With("example.", 4660, [](Rdata& d) { d.raw = std::string("\x0a\x00\x00\x01", 4); }),
       "example.\t300\tIN\tTYPE4660\t\\# 4 0A000001"},
      {With("example.", 10, [](Rdata&) {}), "example.\t300\tIN\tNULL\t\\# 0"},
      {With("example.", kTypeHTTPS, [](Rdata& d) { d.priority = 1, d.target = "a.b."; }),
       "example.\t300\tIN\tHTTPS\t\\# 7 00010161016200"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordText(c.rec), c.want);
}

}  // namespace
}  // namespace kestramar::dns
