/*
 * Checks the netlink encoders and parsers on bytes in memory, without a socket. The first test
 * sends typed values through an encoder, BuildMessage, SplitMessages and the matching parser, and
 * compares the fields that come back. The second feeds the parsers hand-made payloads that must be
 * refused, then breaks the message headers themselves to test SplitMessages alone.
 */
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/netlink/dump.h"
#include "platform/netlink/message.h"
#include "platform/netlink/socket.h"
#include "platform/netlink/types.h"

namespace kestramar::netlink {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

// One message of `type` around `payload`, split again.
Message Wrap(std::uint16_t type, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& keep) {
  // The returned message points into keep, so keep must outlive it, and the next call with the
  // same vector ends the use of the earlier message. Parse each result before wrapping another.
  keep = BuildMessage(type, 0, 7, payload);
  auto m = SplitMessages(keep);
  EXPECT_TRUE(m && m->size() == 1);
  return (*m)[0];
}

TEST(NetlinkCodec, RoutesRulesAndAddressesSurviveEncodingAndParsing) {
  std::vector<std::uint8_t> keep;
  Route r;
  r.dst = P("10.1.0.0/24");
  // Too large for the one-byte table field of the route header, so the value survives only if it
  // travels as an attribute.
  r.table = 19277;
  r.oif = 4;
  r.gateway = *netip::Addr::Parse("10.1.0.9");
  auto got = ParseRoute(Wrap(RTM_NEWROUTE, EncodeRoute(r, false), keep));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dst, r.dst);
  EXPECT_EQ(got->table, 19277u);
  EXPECT_EQ(got->oif, 4);
  EXPECT_EQ(got->gateway, r.gateway);

  Rule rule;
  rule.v6 = true;
  rule.priority = 19272;
  rule.table = RT_TABLE_MAIN;
  // An IPv6 source goes with the v6 flag set above, and the flag itself is checked after parsing.
  rule.src = P("fd00::5/128");
  rule.fwmark = 0x4b0000;
  rule.fwmask = 0xff0000;
  auto gr = ParseRule(Wrap(RTM_NEWRULE, EncodeRule(rule), keep));
  ASSERT_TRUE(gr) << gr.error().message();
  EXPECT_EQ(gr->priority, 19272u);
  EXPECT_EQ(gr->src, rule.src);
  EXPECT_EQ(gr->fwmark, 0x4b0000u);
  EXPECT_EQ(gr->fwmask, 0xff0000u);
  EXPECT_TRUE(gr->v6);

  Address a{3, P("fd7a::1/128"), IFA_F_NODAD, 0};
  auto ga = ParseAddress(Wrap(RTM_NEWADDR, EncodeAddress(a), keep));
  ASSERT_TRUE(ga) << ga.error().message();
  EXPECT_EQ(ga->prefix, a.prefix);
  EXPECT_EQ(ga->index, 3);
  EXPECT_EQ(ga->flags, static_cast<std::uint32_t>(IFA_F_NODAD));
}

// Bytes of a message of `type`: a header of `header` bytes, then raw
// attribute bytes.
std::vector<std::uint8_t> Raw(std::uint16_t type, std::size_t header, std::vector<std::uint8_t> attrs,
                              std::uint8_t family = AF_INET, std::uint8_t prefix_len = 0) {
  std::vector<std::uint8_t> payload(header, 0);
  // The family is the first byte of the route, address, link and rule headers alike, which lets
  // one helper serve them all.
  if (header > 0) payload[0] = family;
  // In the route and address headers the second byte is the prefix length; for other types
  // prefix_len is ignored.
  if (type == RTM_NEWROUTE && header > 1) payload[1] = prefix_len;
  if (type == RTM_NEWADDR && header > 1) payload[1] = prefix_len;
  payload.insert(payload.end(), attrs.begin(), attrs.end());
  return BuildMessage(type, 0, 1, payload);
}

TEST(NetlinkCodec, MalformedMessagesFailWithoutReadingPastTheirBytes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint16_t type;
  };
  // Length 20 is the 4-byte attribute header plus 16 letters. An interface name has room for 16
  // bytes with its terminator, so 16 letters are one too many.
  std::vector<std::uint8_t> long_name = {20, 0, IFLA_IFNAME, 0};
  for (int i = 0; i < 16; ++i) long_name.push_back('a');
  // Attribute bytes start with length and type, low byte first. {7, 0, RTA_DST, 0, 10, 0, 0, 0}
  // thus claims a 4-byte header and 3 address bytes; the last zero is padding outside the
  // attribute. In the same way the name "eth" with length 7 has no terminator, although a zero
  // follows it.
  const Case cases[] = {
      {"route header cut short", Raw(RTM_NEWROUTE, 8, {}), RTM_NEWROUTE},
      {"attribute longer than the message", Raw(RTM_NEWROUTE, sizeof(rtmsg), {40, 0, RTA_DST, 0, 10, 0, 0, 0}),
       RTM_NEWROUTE},
      {"attribute shorter than its header", Raw(RTM_NEWROUTE, sizeof(rtmsg), {2, 0, RTA_DST, 0}), RTM_NEWROUTE},
      {"IPv4 destination of 3 bytes", Raw(RTM_NEWROUTE, sizeof(rtmsg), {7, 0, RTA_DST, 0, 10, 0, 0, 0}),
       RTM_NEWROUTE},
      {"prefix length 33", Raw(RTM_NEWROUTE, sizeof(rtmsg), {8, 0, RTA_DST, 0, 10, 0, 0, 0}, AF_INET, 33),
       RTM_NEWROUTE},
      {"unknown family", Raw(RTM_NEWROUTE, sizeof(rtmsg), {}, 99), RTM_NEWROUTE},
      {"table attribute of 2 bytes", Raw(RTM_NEWROUTE, sizeof(rtmsg), {6, 0, RTA_TABLE, 0, 1, 0, 0, 0}),
       RTM_NEWROUTE},
      {"address without an address", Raw(RTM_NEWADDR, sizeof(ifaddrmsg), {}, AF_INET, 24), RTM_NEWADDR},
      {"link name without its terminator", Raw(RTM_NEWLINK, sizeof(ifinfomsg), {7, 0, IFLA_IFNAME, 0, 'e', 't', 'h', 0}),
       RTM_NEWLINK},
      {"link name of 16 bytes", Raw(RTM_NEWLINK, sizeof(ifinfomsg), long_name), RTM_NEWLINK},
      {"rule header cut short", Raw(RTM_NEWRULE, 4, {}), RTM_NEWRULE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto split = SplitMessages(c.bytes);
    // BuildMessage wrote a true message length in every case, so the split must succeed and the
    // refusal has to come from the typed parser.
    ASSERT_TRUE(split) << split.error().message();
    ASSERT_EQ(split->size(), 1u);
    const Message& m = (*split)[0];
    bool parsed = c.type == RTM_NEWROUTE  ? ParseRoute(m).has_value()
                  : c.type == RTM_NEWADDR ? ParseAddress(m).has_value()
                  : c.type == RTM_NEWLINK ? ParseLink(m).has_value()
                                          : ParseRule(m).has_value();
    EXPECT_FALSE(parsed);
  }

  // Headers whose length runs past the buffer or below the header.
  auto whole = BuildMessage(RTM_NEWROUTE, 0, 1, std::vector<std::uint8_t>(sizeof(rtmsg)));
  auto cut = whole;
  // The header still says 28 bytes, 16 of header and 12 of rtmsg, while 24 are left.
  cut.resize(whole.size() - 4);
  EXPECT_FALSE(SplitMessages(cut));
  auto tiny = whole;
  // Overwrites the low byte of the length, turning 28 into 8, which is less than the 16-byte
  // header.
  tiny[0] = 8;
  EXPECT_FALSE(SplitMessages(tiny));
  // Two messages back to back, then stray padding: both are found.
  auto two = whole;
  two.insert(two.end(), whole.begin(), whole.end());
  // The second message ends at offset 56 of 59, and the 3 bytes left are too few for a header, so
  // the split stops without an error.
  two.insert(two.end(), {0, 0, 0});
  auto both = SplitMessages(two);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

}  // namespace
}  // namespace kestramar::netlink
