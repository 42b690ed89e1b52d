// The codec against an independent one: ldns reads what we pack and we read
// what it packs, over messages captured from dig, kdig and unbound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dns/message.h"
#include "platform/dns/test_messages.h"

// Last: its C headers are not careful about C++.
#include <ldns/ldns.h>

namespace kestramar::dns {
namespace {

struct Captured {
  std::string what;
  std::vector<std::uint8_t> wire;
};

std::vector<Captured> Corpus() {
  const char* root = std::getenv("KM_SOURCE_DIR");
  std::ifstream in((root && *root ? std::string(root) + "/platform/dns/" : std::string()) + "testdata/corpus.hex");
  std::vector<Captured> out;
  std::string line;
  std::string what;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      what = line.substr(2);
      continue;
    }
    out.push_back({what, testing::FromHex(line)});
  }
  return out;
}

// ldns's text of a packet, without the lines that tell the size.
std::string LdnsText(const std::vector<std::uint8_t>& wire, std::string* error = nullptr) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    if (error) *error = "ldns refused it";
    return "";
  }
  char* text = ldns_pkt2str(pkt);
  std::string s = text ? text : "";
  std::free(text);
  ldns_pkt_free(pkt);
  std::istringstream lines(s);
  std::string out;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(";; MSG SIZE", 0) == 0 || l.rfind(";; Query time", 0) == 0 || l.rfind(";; WHEN", 0) == 0 ||
        l.rfind(";; SERVER", 0) == 0) {
      continue;
    }
    out += l + "\n";
  }
  return out;
}

// ldns's own packing of a message.
std::vector<std::uint8_t> LdnsRepack(const std::vector<std::uint8_t>& wire) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) return {};
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> out;
  if (ldns_pkt2wire(&buf, pkt, &size) == LDNS_STATUS_OK) out.assign(buf, buf + size);
  std::free(buf);
  ldns_pkt_free(pkt);
  return out;
}

TEST(Oracle, CorpusRoundTripsThroughBothCodecs) {
  const auto corpus = Corpus();
  ASSERT_GE(corpus.size(), 26u);
  for (const Captured& c : corpus) {
    SCOPED_TRACE(c.what);
    // We read the capture and pack it again; ldns sees the same message.
    Message m;
    auto st = Parse(c.wire, m);
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::uint8_t> ours;
    ASSERT_TRUE(Pack(m, ours));
    const std::string want = LdnsText(c.wire);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(LdnsText(ours), want);
    EXPECT_LE(ours.size(), c.wire.size());  // compressed at least as well as the sender

    // We read what ldns packs, and that packs again to the same message.
    const auto theirs = LdnsRepack(c.wire);
    ASSERT_FALSE(theirs.empty());
    Message back;
    ASSERT_TRUE(Parse(theirs, back));
    EXPECT_EQ(back, m);
  }
}

TEST(Oracle, LdnsReadsEveryKindWePack) {
  const Message m = testing::SampleReply();
  std::vector<std::uint8_t> ours;
  ASSERT_TRUE(Pack(m, ours));
  std::string error;
  const std::string text = LdnsText(ours, &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const char* want : {"\"v=spf1 -all\" \"\" \"second string\"", "MX\t10 mail.Example.com.",
                           "hostmaster.Example.com. 2026121501", "SRV\t1 2 5060 sip.Example.com.",
                           "HTTPS\t1 . alpn=h2", "TYPE65280\t\\# 6 6f7061717565",
                           "; EDNS: version 0; flags: do ; ext-rcode: 16 ; udp: 4096", "; OPT=65302: 01"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  const auto theirs = LdnsRepack(ours);
  Message back;
  ASSERT_TRUE(Parse(theirs, back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace kestramar::dns
