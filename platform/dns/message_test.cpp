#include "platform/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/dns/test_messages.h"

namespace kestramar::dns {
namespace {

using testing::FromHex;
using testing::SampleReply;

// How many times `needle` appears in `text`.
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Pack, parse, pack again: the message comes back equal and the second
// packing is byte for byte the first.
TEST(Message, RoundTripsEveryRecordKind) {
  Message m = SampleReply();
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(Pack(m, wire)) << Pack(m, wire).error().message();
  Message back;
  auto st = Parse(wire, back);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(back, m);
  std::vector<std::uint8_t> again;
  ASSERT_TRUE(Pack(back, again));
  EXPECT_EQ(again, wire);
  EXPECT_EQ(PackedLength(m), wire.size());
  // The extended RCODE travels in the OPT record.
  EXPECT_EQ(back.rcode, 16);
  EXPECT_EQ(RcodeName(back.rcode), "BADVERS");
}

TEST(Message, CompressesOwnerAndRdataNamesButNotSrvTargets) {
  Message m;
  m.qr = true;
  m.question.Add() = Question{"www.example.com.", kTypeCNAME, kClassIN};
  m.answer.Add(MakeName("www.example.com.", kTypeCNAME, 60, "web.example.com."));
  m.answer.Add(MakeName("example.com.", kTypeNS, 60, "ns.example.com."));
  Record& srv = m.answer.Add();
  srv.name = "_sip._tcp.example.com.";
  srv.type = kTypeSRV;
  srv.rdata.target = "sip.example.com.";
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(Pack(m, wire));
  const std::string text(wire.begin(), wire.end());
  // "example" appears once in full; every other mention is a pointer,
  // except inside the SRV target, which RFC 2782 keeps uncompressed.
  EXPECT_EQ(Occurrences(text, "\7example"), 2u);
  EXPECT_NE(text.find(std::string("\3sip\7example\3com\0", 17)), std::string::npos);
  Message back;
  ASSERT_TRUE(Parse(wire, back));
  EXPECT_EQ(back, m);
}

// Names pointing into names that are themselves partly pointers, a name
// given without its final dot, one in other case, one with escapes, and a
// message longer than the packer's room on the stack.
TEST(Message, CompressesNamesBuiltOnEarlierOnes) {
  Message m;
  m.qr = true;
  m.question.Add() = Question{"a.b.example", kTypeA, kClassIN};
  m.answer.Add(MakeName("x.b.example.", kTypeCNAME, 60, "y.x.b.example."));
  m.answer.Add(MakeTXT("b.example.", 60, {std::string(255, 't'), std::string(255, 'u')}));
  m.answer.Add(MakeName("z.y.x.b.example.", kTypeNS, 60, "B.example."));
  m.answer.Add(MakeA("q\\.r.b.example.", 60, {1, 2, 3, 4}));
  m.answer.Add(MakeA("a.b.example.", 60, {1, 2, 3, 5}));
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(Pack(m, wire));
  const std::string text(wire.begin(), wire.end());
  // "example" is written out by the question and by the escaped name only.
  EXPECT_EQ(Occurrences(text, "\7example"), 2u);
  Message back;
  ASSERT_TRUE(Parse(wire, back));
  EXPECT_EQ(back.question[0].name, "a.b.example.");
  const char* owners[] = {"x.b.example.", "b.example.", "z.y.x.b.example.", "q\\.r.b.example.", "a.b.example."};
  ASSERT_EQ(back.answer.size(), std::size(owners));
  for (std::size_t i = 0; i < std::size(owners); ++i) EXPECT_EQ(back.answer[i].name, owners[i]);
  EXPECT_EQ(back.answer[0].rdata.target, "y.x.b.example.");
  EXPECT_EQ(back.answer[1].rdata.strings[1], std::string(255, 'u'));
  EXPECT_EQ(back.answer[2].rdata.target, "B.example.");
  EXPECT_EQ(PackedLength(back), wire.size());
}

TEST(Message, CaseAndEscapesSurvive) {
  Message m;
  m.question.Add() = Question{"WwW.ExAmple.COM.", kTypeA, kClassIN};
  m.answer.Add(MakeA("www.example.com.", 5, {1, 2, 3, 4}));  // other case: not compressed into the first
  m.answer.Add(MakeA("a\\.b\\\\c\\000.example.com.", 5, {1, 2, 3, 5}));
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(Pack(m, wire));
  Message back;
  ASSERT_TRUE(Parse(wire, back));
  EXPECT_EQ(back.question[0].name, "WwW.ExAmple.COM.");
  EXPECT_EQ(back.answer[0].name, "www.example.com.");
  EXPECT_EQ(back.answer[1].name, "a\\.b\\\\c\\000.example.com.");

  // The longest name, every byte escaped: 255 bytes on the wire, four
  // characters a byte in presentation form.
  std::string longest;
  for (const int n : {63, 63, 63, 61}) {
    for (int i = 0; i < n; ++i) longest += "\\000";
    longest += '.';
  }
  Message l;
  l.question.Add() = Question{longest, kTypeA, kClassIN};
  ASSERT_TRUE(Pack(l, wire));
  ASSERT_TRUE(Parse(wire, back));
  EXPECT_EQ(back.question[0].name, longest);
}

TEST(Message, RefusesMalformedInputNamingTheFault) {
  struct Case {
    const char* what;
    std::string hex;
    const char* want;
  };
  const std::string hdr1q = "1234 0100 0001 0000 0000 0000";  // one question
  const std::string hdr1a = "1234 8100 0001 0001 0000 0000";  // one question, one answer
  const std::string q = "03777777 07 6578616d706c65 03636f6d 00 0001 0001";
  const Case cases[] = {
      {"short header", "1234 0100 0001", "shorter than its header"},
      {"pointer to itself", "1234 0100 0001 0000 0000 0000 c00c 0001 0001", "points forward"},
      {"pointer forward", "1234 0100 0001 0000 0000 0000 c00e 0001 0001 00", "points forward"},
      {"pointer loop", "1234 0100 0001 0000 0000 0000 0161 c00c 0001 0001", "compression loop"},
      {"pointer past end", "1234 0100 0001 0000 0000 0000 c0", "runs past the end"},
      {"label over 63", "1234 0100 0001 0000 0000 0000 40", "label over 63"},
      {"unknown label type", "1234 0100 0001 0000 0000 0000 80", "unknown label type"},
      {"label past end", "1234 0100 0001 0000 0000 0000 0561 62", "runs past the end"},
      {"question count beyond data", hdr1q.substr(0, 10) + "0002 0000 0000 0000 " + q, "question 2"},
      {"answer count beyond data", hdr1a + q, "answer record 1 is beyond the data"},
      {"rdata length past the end", hdr1a + q + " c00c 0001 0001 00000010 0004 0102", "rdata length 4 runs past"},
      {"A of 5 bytes", hdr1a + q + " c00c 0001 0001 00000010 0005 0102030405", "length 5, want 4"},
      {"AAAA of 4 bytes", hdr1a + q + " c00c 001c 0001 00000010 0004 01020304", "length 4, want 16"},
      {"MX name past rdata", hdr1a + q + " c00c 000f 0001 00000010 0003 0001 03", "runs past the end"},
      {"CNAME with bytes after", hdr1a + q + " c00c 0005 0001 00000010 0003 c00c 00", "bytes after the name"},
      {"SOA counters short", hdr1a + q + " c00c 0006 0001 00000010 0008 c00c c00c 00000001", "counters"},
      {"TXT string past rdata", hdr1a + q + " c00c 0010 0001 00000010 0002 0561", "character string"},
      {"OPT option past rdata", hdr1q.substr(0, 25) + "0001 " + q + " 00 0029 1000 00000000 0005 fde9 0004 01",
       "option runs past"},
      {"OPT in answer", hdr1a + q + " 00 0029 1000 00000000 0000", "OPT record in the answer"},
  };
  for (const Case& c : cases) {
    Message m;
    auto st = Parse(FromHex(c.hex), m);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.what << ": " << st.error().message();
    EXPECT_NE(st.error().message().find("dns: "), std::string::npos) << c.what;
  }
  // A name of 256 bytes on the wire: four labels of 63 and the root.
  std::string longname;
  for (int i = 0; i < 4; ++i) longname += "3f" + std::string(126, '6');
  Message m;
  auto st = Parse(FromHex(hdr1q + longname + "00 0001 0001"), m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("over 255 bytes"), std::string::npos) << st.error().message();
}

TEST(Message, PackRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    std::string name;
    const char* want;
  };
  const Case cases[] = {
      {"label over 63", std::string(64, 'a') + ".com.", "label over 63"},
      {"name over 255", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                            std::string(63, 'd') + ".", "over 255"},
      {"empty label", "a..com.", "empty label"},
  };
  for (const Case& c : cases) {
    // Alone, and after a name whose suffix it could point to.
    for (const bool after_sound_name : {false, true}) {
      Message m;
      if (after_sound_name) m.question.Add() = Question{"x.com.", kTypeA, kClassIN};
      m.question.Add() = Question{c.name, kTypeA, kClassIN};
      // A kept buffer that held an earlier message is left empty.
      std::vector<std::uint8_t> wire(600, 0xff);
      auto st = Pack(m, wire);
      ASSERT_FALSE(st) << c.what << " " << after_sound_name;
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.what << ": " << st.error().message();
      EXPECT_TRUE(wire.empty()) << c.what;
    }
  }
  Message m;
  m.rcode = 16;
  std::vector<std::uint8_t> wire;
  EXPECT_FALSE(Pack(m, wire));  // an extended RCODE needs an OPT record
}

TEST(Message, KeptMessageAndBufferForgetTheOldOne) {
  std::vector<std::uint8_t> big;
  ASSERT_TRUE(Pack(SampleReply(), big));
  Message small;
  small.id = 7;
  small.rd = true;
  small.question.Add() = Question{"a.", kTypeA, kClassIN};
  std::vector<std::uint8_t> small_wire;
  ASSERT_TRUE(Pack(small, small_wire));
  Message kept;
  ASSERT_TRUE(Parse(big, kept));
  ASSERT_TRUE(Parse(small_wire, kept));
  EXPECT_EQ(kept, small);
  // Packing into a buffer that held a longer message gives exactly the new one.
  std::vector<std::uint8_t> reused = big;
  ASSERT_TRUE(Pack(small, reused));
  EXPECT_EQ(reused, small_wire);
  // A copy is deep: changing it leaves the original alone.
  Message copy = kept;
  copy.question[0].name = "b.";
  EXPECT_EQ(kept.question[0].name, "a.");
}

TEST(Message, WalkSkipsOpt) {
  Message m = SampleReply();
  std::size_t seen = 0;
  ForEachRecord(m, [&](Record& r) {
    EXPECT_NE(r.type, kTypeOPT);
    ++seen;
  });
  EXPECT_EQ(seen, m.answer.size() + m.authority.size() + m.additional.size() - 1);
}

TEST(Names, Helpers) {
  EXPECT_TRUE(EqualNames("WWW.example.COM", "www.Example.com."));
  EXPECT_FALSE(EqualNames("www.example.com", "ww.example.com"));
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  EXPECT_EQ(Fqdn(""), ".");
  EXPECT_EQ(Lower("A.b-C."), "a.b-c.");
  struct Sub {
    const char* name;
    const char* zone;
    bool want;
  };
  const Sub subs[] = {{"a.Example.com.", "example.COM", true}, {"example.com", "example.com.", true},
                      {"badexample.com", "example.com", false}, {"com", "example.com", false},
                      {"x.y", ".", true}};
  for (const Sub& s : subs) EXPECT_EQ(IsSubdomain(s.name, s.zone), s.want) << s.name << " " << s.zone;
  EXPECT_EQ(RcodeName(kNXDomain), "NXDOMAIN");
  EXPECT_EQ(RcodeName(kServFail), "SERVFAIL");
  EXPECT_EQ(RcodeName(kRefused), "REFUSED");
  EXPECT_EQ(RcodeName(4000), "RCODE4000");
}

// Names are compared and lower-cased several bytes at a time: every length
// and every position of the byte that differs, with the neighbours of the
// capitals ('@', '[', '`', '{') and bytes above ASCII that differ from
// each other only where case would.
TEST(Names, CaseFoldingAtEveryLengthAndPosition) {
  const std::pair<char, char> folds[] = {{'A', 'a'}, {'Z', 'z'}, {'M', 'm'}};
  const std::pair<char, char> differ[] = {{'@', '`'}, {'[', '{'}, {'\xC1', '\xE1'}, {'a', 'b'}, {'.', 'n'}};
  for (std::size_t n = 1; n <= 40; ++n) {
    const std::string base(n, 'q');
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [x, y] : folds) {
        std::string a = base, b = base;
        a[i] = x;
        b[i] = y;
        EXPECT_TRUE(EqualNames(a, b)) << n << " " << i;
        EXPECT_EQ(Lower(a), b) << n << " " << i;
      }
      for (const auto& [x, y] : differ) {
        std::string a = base, b = base;
        a[i] = x;
        b[i] = y;
        EXPECT_FALSE(EqualNames(a, b)) << n << " " << i << " " << int(x);
        EXPECT_EQ(Lower(a), a) << n << " " << i << " " << int(x);
      }
    }
  }
}

}  // namespace
}  // namespace kestramar::dns
