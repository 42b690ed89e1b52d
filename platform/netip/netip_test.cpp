/*
 * Checks Addr, Prefix, AddrPort and the socket address conversion against tables of literal inputs
 * and expected results. The helpers A and P turn literals into values, so most expectations rest
 * on Parse as well as on the operation under test. Parsing is tested in both directions: accepted
 * text must come back in one canonical form, and rejected text must be quoted in the error
 * message. The later tests cover order, hashing, stepping, classification, masking and the trip
 * through sockaddr_storage, with a default-constructed Addr standing for "no address" throughout.
 */
#include "platform/netip/netip.h"
#include "platform/netip/addr_text.h"
#include "platform/netip/sockaddr.h"

#include <netinet/in.h>

#include <unordered_set>

#include <gtest/gtest.h>

namespace kestramar::netip {
namespace {

// A bad literal is reported without stopping the test, since gtest's ASSERT macros need a function
// returning void. The caller then goes on with an invalid Addr, so later failures in the same test
// may only follow from this one.
Addr A(std::string_view s) {
  auto r = Addr::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(Addr());
}
Prefix P(std::string_view s) {
  auto r = Prefix::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(Prefix());
}

TEST(Addr, ParseFormatsCanonically) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.1.254", "192.168.1.254"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
      {"fd7a:115c:a1e0::53", "fd7a:115c:a1e0::53"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->ToString(), c.out) << c.in;
    // The canonical text must parse back to an equal value, so formatting loses nothing.
    EXPECT_EQ(Addr::Parse(a->ToString()).value_or(Addr()), *a) << c.in;
    // Appending writes the same text after what the buffer already holds.
    std::string bracketed = "[";
    AppendAddr(bracketed, *a);
    EXPECT_EQ(bracketed, "[" + std::string(c.out)) << c.in;
  }
}

TEST(Addr, ParseRejectsMalformedText) {
  for (std::string_view s :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "1.2.3.",
        ":", ":::", "1:::2", "::1::2", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "1:2:3:4:5:6:7:8::",
        "::1:", ":1::", "g::", "fe80::1%eth0", "[::1]", "::ffff:1.2.3", "1.2.3.4::", "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4"}) {
    auto a = Addr::Parse(s);
    EXPECT_FALSE(a.has_value()) << s;
    // The message repeats the input unchanged, even when it is empty. error() is read only after a
    // failed parse, because a successful result holds no error.
    if (!a) { EXPECT_EQ(a.error().message(), "invalid IP address \"" + std::string(s) + "\""); }
  }
}

TEST(Addr, FamiliesAndMapping) {
  Addr v4 = A("1.2.3.4"), mapped = A("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // The same four bytes in plain and mapped form are different addresses, and Unmap() is what
  // makes them equal. On an address that is already IPv4 it changes nothing.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(v4.Bytes(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(Addr::FromBytes(v4.Bytes()), v4);
  EXPECT_EQ(Addr::FromBytes(mapped.Bytes()), mapped);
  // The integer is read with its high byte first: 0x7f is the leading 127.
  EXPECT_EQ(Addr::V4(0x7f000001u), A("127.0.0.1"));
  Addr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.ToString(), "invalid IP");
  // Three bytes fit neither the 4-byte nor the 16-byte form, and the result is an invalid Addr
  // rather than an error.
  EXPECT_FALSE(Addr::FromBytes("abc").IsValid());
}

TEST(Addr, OrderAndHash) {
  // Listed in the expected order: the invalid address, then IPv4, then IPv6, each family by
  // numeric value. ::8000:0:0:0 sets bit 63 and 0:0:0:1:: sets bit 64, so comparing the 64-bit
  // halves as signed numbers, or the low half first, would break the order here.
  std::vector<Addr> sorted = {Addr(),         A("0.0.0.0"),        A("1.2.3.4"),      A("1.2.3.5"),
                              A("255.255.255.255"), A("::"),        A("::1"),          A("::ffff:0.0.0.1"),
                              A("::8000:0:0:0"),    A("0:0:0:1::"), A("0:0:0:8000::"), A("2001:db8::1"),
                              A("ffff::")};
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1], sorted[i]) << i;
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(A("2001:db8::1")));
}

TEST(Addr, NextAndPrev) {
  EXPECT_EQ(A("10.0.0.255").Next(), A("10.0.1.0"));
  EXPECT_EQ(A("10.0.1.0").Prev(), A("10.0.0.255"));
  // Stepping past either end of a family gives an invalid address. It neither wraps around nor
  // runs on from the last IPv4 address into IPv6.
  EXPECT_FALSE(A("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(A("0.0.0.0").Prev().IsValid());
  EXPECT_EQ(A("::ffff").Next(), A("::1:0"));
  EXPECT_FALSE(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().IsValid());
}

TEST(Addr, Classification) {
  constexpr unsigned kUnspec = 1, kLoop = 2, kMulti = 4, kLLU = 8, kLLM = 16, kILM = 32, kPriv = 64, kGlobal = 128;
  struct Case {
    std::string_view addr;
    unsigned flags;
  };
  const Case cases[] = {
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"127.0.0.1", kLoop},
      {"127.255.0.9", kLoop},
      {"::1", kLoop},
      {"224.0.0.1", kMulti | kLLM},
      {"239.1.1.1", kMulti},
      {"ff02::1", kMulti | kLLM},
      {"ff01::1", kMulti | kILM},
      {"ff0e::1", kMulti},
      {"169.254.1.1", kLLU},
      {"fe80::1", kLLU},
      {"febf::1", kLLU},
      {"10.0.0.1", kPriv | kGlobal},
      {"172.16.0.1", kPriv | kGlobal},
      {"172.31.255.255", kPriv | kGlobal},
      {"172.32.0.1", kGlobal},
      {"192.168.0.1", kPriv | kGlobal},
      {"fc00::1", kPriv | kGlobal},
      {"fdff::1", kPriv | kGlobal},
      {"255.255.255.255", 0},
      {"8.8.8.8", kGlobal},
      {"2001:db8::1", kGlobal},
      {"::ffff:127.0.0.1", kGlobal},  // mapped addresses are classified as IPv6
  };
  for (const auto& c : cases) {
    Addr a = A(c.addr);
    unsigned got = (a.IsUnspecified() ? kUnspec : 0) | (a.IsLoopback() ? kLoop : 0) |
                   (a.IsMulticast() ? kMulti : 0) | (a.IsLinkLocalUnicast() ? kLLU : 0) |
                   (a.IsLinkLocalMulticast() ? kLLM : 0) | (a.IsInterfaceLocalMulticast() ? kILM : 0) |
                   (a.IsPrivate() ? kPriv : 0) | (a.IsGlobalUnicast() ? kGlobal : 0);
    EXPECT_EQ(got, c.flags) << c.addr;
  }
  // An invalid address has no class, and in particular is not the unspecified address.
  EXPECT_FALSE(Addr().IsGlobalUnicast());
  EXPECT_FALSE(Addr().IsUnspecified());
}

TEST(Prefix, ParseFormatAndMask) {
  Prefix p = P("10.1.2.3/24");
  EXPECT_EQ(p.addr(), A("10.1.2.3"));
  EXPECT_EQ(p.bits(), 24);
  EXPECT_EQ(p.ToString(), "10.1.2.3/24");
  EXPECT_EQ(p.Masked().ToString(), "10.1.2.0/24");
  EXPECT_EQ(p.First(), A("10.1.2.0"));
  EXPECT_EQ(p.Last(), A("10.1.2.255"));
  // A /21 leaves three host bits in the third octet. Masking clears them, taking 2 to 0, and
  // Last() sets them, giving 7.
  EXPECT_EQ(P("10.1.2.3/21").Masked().ToString(), "10.1.0.0/21");
  EXPECT_EQ(P("10.1.2.3/21").Last(), A("10.1.7.255"));
  EXPECT_EQ(P("1.2.3.4/0").Masked().ToString(), "0.0.0.0/0");
  EXPECT_EQ(P("1.2.3.4/32").Masked().ToString(), "1.2.3.4/32");
  EXPECT_TRUE(P("1.2.3.4/32").IsSingleIP());
  EXPECT_EQ(P("2001:DB8::ff/120").Masked().ToString(), "2001:db8::/120");
  EXPECT_EQ(P("2001:db8::/120").Last(), A("2001:db8::ff"));
  // A /61 ends inside the fourth group, whose low three bits are cleared: 0xab12 & 0xfff8 =
  // 0xab10.
  EXPECT_EQ(P("fd7a:115c:a1e0:ab12::1/61").Masked().ToString(), "fd7a:115c:a1e0:ab10::/61");
  EXPECT_EQ(P("::/0").Last(), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  // Lengths on a mapped address count from the top of all 128 bits, so 104 is 96 plus the first
  // IPv4 octet.
  EXPECT_EQ(P("::ffff:1.2.3.4/104").Masked().ToString(), "::ffff:1.0.0.0/104");
  EXPECT_EQ(Prefix().ToString(), "invalid Prefix");

  for (std::string_view s : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08",
                             "::/129", "10.0.0.0/24/1", "/24", "10.0.0.0/ 24", "fe80::1%lo/64"}) {
    auto r = Prefix::Parse(s);
    EXPECT_FALSE(r.has_value()) << s;
    if (!r) { EXPECT_EQ(r.error().message(), "invalid prefix \"" + std::string(s) + "\""); }
  }
  EXPECT_FALSE(Prefix::Make(Addr(), 0).has_value());
  EXPECT_EQ(Prefix::Make(A("10.0.0.0"), 33).error().message(), "invalid prefix length 33 for 10.0.0.0");
}

TEST(Prefix, ContainsAndOverlaps) {
  Prefix p = P("10.1.2.3/24");  // host bits set: still the /24
  EXPECT_TRUE(p.Contains(A("10.1.2.0")));
  EXPECT_TRUE(p.Contains(A("10.1.2.255")));
  EXPECT_FALSE(p.Contains(A("10.1.3.0")));
  EXPECT_FALSE(p.Contains(A("::ffff:10.1.2.9")));  // other family
  EXPECT_FALSE(p.Contains(Addr()));
  EXPECT_TRUE(P("0.0.0.0/0").Contains(A("255.255.255.255")));
  EXPECT_FALSE(P("0.0.0.0/0").Contains(A("::")));
  // The second octet has two fixed bits, 01, so the prefix spans 64 to 127 there and 128 falls
  // outside.
  EXPECT_TRUE(P("100.64.0.0/10").Contains(A("100.127.255.255")));
  EXPECT_FALSE(P("100.64.0.0/10").Contains(A("100.128.0.0")));
  EXPECT_TRUE(P("fe80::/10").Contains(A("febf:ffff::1")));
  EXPECT_FALSE(P("fe80::/10").Contains(A("fec0::")));

  // Overlap must not depend on which side is the shorter prefix, hence both orders.
  EXPECT_TRUE(P("10.0.0.0/8").Overlaps(P("10.200.0.0/16")));
  EXPECT_TRUE(P("10.200.0.0/16").Overlaps(P("10.0.0.0/8")));
  EXPECT_FALSE(P("10.0.0.0/16").Overlaps(P("10.1.0.0/16")));
  EXPECT_TRUE(P("0.0.0.0/0").Overlaps(P("1.2.3.4/32")));
  EXPECT_FALSE(P("0.0.0.0/0").Overlaps(P("::/0")));
  EXPECT_TRUE(P("2001:db8::/32").Overlaps(P("2001:db8:1::/48")));
}

TEST(AddrPort, ParseAndFormat) {
  auto ap = AddrPort::Parse("1.2.3.4:80");
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->addr(), A("1.2.3.4"));
  EXPECT_EQ(ap->port(), 80);
  EXPECT_EQ(ap->ToString(), "1.2.3.4:80");
  auto ap6 = AddrPort::Parse("[2001:DB8::1]:65535");
  ASSERT_TRUE(ap6.has_value());
  EXPECT_EQ(ap6->ToString(), "[2001:db8::1]:65535");
  EXPECT_EQ(AddrPort(A("::ffff:1.2.3.4"), 0).ToString(), "[::ffff:1.2.3.4]:0");
  EXPECT_EQ(AddrPort().ToString(), "invalid AddrPort");
  // Without brackets ::1:80 is itself an IPv6 address, so no port can be told apart. Brackets
  // around IPv4 are refused, as are signs and 65536, one more than 16 bits hold.
  for (std::string_view s : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1", "1.2.3.4:-1",
                             "::1:80", "[1.2.3.4]:80", "[::1]", "[::1]:x", "host:80", "[::1%lo]:80"}) {
    auto r = AddrPort::Parse(s);
    EXPECT_FALSE(r.has_value()) << s;
    if (!r) { EXPECT_EQ(r.error().message(), "invalid address and port \"" + std::string(s) + "\""); }
  }
  // The first and third entries differ in port alone, so the port must take part in equality; the
  // next check shows it also breaks ties in order.
  std::unordered_set<AddrPort> set{*ap, *ap6, AddrPort(A("1.2.3.4"), 81)};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_LT(*ap, AddrPort(A("1.2.3.4"), 81));
}

// To the socket call's form and back: the family written, and what comes
// back, for each kind of address and socket.
TEST(Sockaddr, RoundTrips) {
  struct Case {
    const char* addr;
    bool v6_socket;
    sa_family_t family;
    const char* back;
  };
  // A mapped address is written as AF_INET when the socket is not IPv6, and an IPv4 address is
  // written as AF_INET6 for an IPv6 socket. Both come back as plain IPv4, so callers see one form
  // whichever socket was used.
  for (const Case& c : {Case{"192.0.2.1", false, AF_INET, "192.0.2.1"},
                        Case{"::ffff:192.0.2.1", false, AF_INET, "192.0.2.1"},
                        Case{"192.0.2.1", true, AF_INET6, "192.0.2.1"},
                        Case{"2001:db8::1", false, AF_INET6, "2001:db8::1"},
                        Case{"2001:db8::1", true, AF_INET6, "2001:db8::1"}}) {
    SCOPED_TRACE(c.addr);
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(AddrPort(A(c.addr), 4242), ss, c.v6_socket);
    EXPECT_EQ(ss.ss_family, c.family);
    // The length is that of the concrete structure for the family, not of the larger
    // sockaddr_storage.
    EXPECT_EQ(len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(FromSockaddr(ss), AddrPort(A(c.back), 4242));
  }
  // A family that is not IP yields an invalid address instead of an attempt to read the bytes as
  // one.
  sockaddr_storage unix_name{};
  unix_name.ss_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(unix_name).addr().IsValid());
}

}  // namespace
}  // namespace kestramar::netip
