/*
 * Pins down the JSON that the records write and accept, mostly by comparing whole texts. One test
 * sends all the listed record cases through a round trip; the others take single records to fix
 * one rule each, such as absent members, times, escapes or failure messages. Some run the
 * low-level text writers over many lengths and positions, because those copy in chunks and could
 * go wrong at a chunk's edge. The last two cover string enumerations, whose values are checked on
 * request and not while decoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/api/gen/json.h"
#include "internal/api/gen/record_cases.h"
#include "internal/api/gen/records/authkeys_networks.h"
#include "internal/api/gen/records/devices.h"
#include "internal/api/gen/records/enums.h"
#include "internal/api/gen/records/openapi.h"
#include "internal/api/gen/records/org.h"
#include "internal/api/gen/records/shared.h"
#include "internal/api/gen/records/users.h"

namespace kestramar::apigen {
namespace {

using ::testing::StartsWith;

TEST(Records, EveryRecordDecodesWhatItEncodes) {
  // EXPECT lets the loop go on after a mismatch, so one run reports all the records that fail, by
  // schema name.
  for (const auto& c : testing::RecordCases()) EXPECT_EQ(testing::RoundTrip(c), "") << c.schema;
}

TEST(Records, AbsentOptionalsAreLeftOutAndCommasFollow) {
  EXPECT_EQ(EncodeJson(Error{.Code = "not_found", .Message = "no such device"}),
            R"({"code":"not_found","message":"no such device"})");
  EXPECT_EQ(EncodeJson(Error{.Code = "invalid", .Field = "name", .Message = "m"}),
            R"({"code":"invalid","field":"name","message":"m"})");
  // Only optional members: the first one written has no comma before it.
  struct Case {
    WireGuardFlagConfig in;
    std::string_view out;
  };
  // The Endpoint = "" row shows that a member is left out when it is unset, not when it is empty.
  const Case cases[] = {
      {{}, "{}"},
      {{.Port = 51820}, R"({"port":51820})"},
      {{.MaxDevices = 3, .Port = 51820}, R"({"maxDevices":3,"port":51820})"},
      {{.Endpoint = "", .Port = 1}, R"({"endpoint":"","port":1})"},
      {{.Endpoint = "gw.example.com"}, R"({"endpoint":"gw.example.com"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.in), c.out);
}

TEST(Records, AllOfIsOneFlatRecord) {
  // These seconds since the epoch are 2024-05-01T12:00:00Z, the time in the expected text.
  const Time t = Time(std::chrono::seconds(1'714'564'800));
  // The zero count and the two empty lists must still be written, as 0 and [], because these
  // members are not optional.
  const NetworkDetail d{.CanManage = true,
                        .CreatedAt = t,
                        .Description = "home",
                        .DeviceCount = 0,
                        .Devices = {},
                        .Id = "n1",
                        .Managers = {},
                        .Name = "Home"};
  EXPECT_EQ(EncodeJson(d),
            R"({"canManage":true,"createdAt":"2024-05-01T12:00:00Z","description":"home","deviceCount":0,)"
            R"("devices":[],"id":"n1","managers":[],"name":"Home"})");
}

TEST(Records, TimesReadAnyOffsetAndWriteUtcWithTheShortestFraction) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The offset is subtracted: 14:00:00.5+02:00 is 12:00:00.5Z, and 23:30 at -12:30 is noon UTC of
  // the next day. Trailing zeros of the fraction go, so .120 becomes .12 and .000 vanishes with
  // its point.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.120Z", "2024-05-01T12:00:00.12Z"},
      {"2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T14:00:00.5+02:00", "2024-05-01T12:00:00.5Z"},
      {"2024-04-30T23:30:00-12:30", "2024-05-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Just one member is given, and the check looks for a substring, so the record's other members
    // do not matter.
    auto k = DecodeJson<SigningKey>(R"({"createdAt":")" + std::string(c.in) + R"("})");
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_THAT(EncodeJson(*k), ::testing::HasSubstr(R"("createdAt":")" + std::string(c.out) + '"'));
  }
}

TEST(Records, EmailMembersKeepTheBareAddress) {
  // The display name is accepted on input but lost: the bare address is what gets stored and
  // written.
  auto inv = DecodeJson<InvitationCreate>(R"({"email":"Ann <ann@example.com>","orgRole":"user"})");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Email.address(), "ann@example.com");
  EXPECT_EQ(EncodeJson(*inv), R"({"email":"ann@example.com","orgRole":"user"})");

  auto bad = DecodeJson<InvitationCreate>(R"({"email":"not an address","orgRole":"user"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidEmail));
  // The first "email" is the path of the member, the second begins the text of the address
  // parser's own failure.
  EXPECT_EQ(bad.error().message(), "json: email: email: failed to pass regex validation");
}

TEST(Records, AbsentEmptyNullAndUnknownMembers) {
  auto none = DecodeJson<DeviceUpdate>("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Flags);
  EXPECT_FALSE(none->Name);

  // Present but empty or false members must end up set, and the unknown "bogus" is skipped along
  // with its nested value.
  auto empty = DecodeJson<DeviceUpdate>(R"({"flags":[],"name":"","bogus":{"x":[1]},"approved":false})");
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_TRUE(empty->Flags);
  EXPECT_TRUE(empty->Flags->empty());
  EXPECT_EQ(empty->Name, "");
  EXPECT_EQ(empty->Approved, false);
  // Members come out in the record's own order, not in the order received, which began with
  // "flags".
  EXPECT_EQ(EncodeJson(*empty), R"({"approved":false,"flags":[],"name":""})");

  // A null leaves an optional unset, so the result equals a record that was never filled.
  auto nulls = DecodeJson<DeviceUpdate>(R"({"flags":null,"name":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, DeviceUpdate{});
}

TEST(Records, MapsKeepAnyValueAndWriteSortedByKey) {
  auto k = DecodeJson<SigningKey>(R"({"jwk":{"z":1.5,"a":{"y":[true,null,-3],"x":"s\n"},"m":null}})");
  ASSERT_TRUE(k) << k.error().message();
  // Checked before the lookups below, because operator[] would add a missing key and hide its
  // absence.
  ASSERT_EQ(k->Jwk.size(), 3u);
  EXPECT_EQ(k->Jwk["a"].text, R"({"y":[true,null,-3],"x":"s\n"})");
  EXPECT_EQ(k->Jwk["m"].text, "null");
  // Sorting applies to the map's own keys alone: "a", "m", "z" are reordered, while "y" stays
  // ahead of "x" inside the kept text.
  EXPECT_THAT(EncodeJson(*k), ::testing::HasSubstr(R"("jwk":{"a":{"y":[true,null,-3],"x":"s\n"},"m":null,"z":1.5})"));
}

TEST(Records, StringsAreEscapedAndAlwaysValidUtf8) {
  const Error e{.Code = "q\"b\\n\n\t\x01\x7f", .Message = "caf\xc3\xa9 \xff \xe2\x82 \xed\xa0\x80 \xf0\x9f\x98\x80"};
  // Raw literals hold the backslashes that must appear in the output, and the ordinary ones
  // between them hold real bytes. \x7f needs no escape in JSON, whereas \x01 does.
  EXPECT_EQ(EncodeJson(e), R"({"code":"q\"b\\n\n\t\u0001)"
                           "\x7f"
                           R"(","message":"caf)"
                           "\xc3\xa9"
                           R"( \ufffd \ufffd\ufffd \ufffd\ufffd\ufffd )"
                           "\xf0\x9f\x98\x80"
                           R"("})");
}

TEST(Records, EachByteThatNeedsCareIsFoundAnywhereInALongText) {
  struct Case {
    std::string_view in, out;
  };
  // \x7f, the blank and the two-byte character must pass through untouched. They guard against a
  // check that flags too much, the others against one that misses something.
  const Case cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"},
                        {"\x7f", "\x7f"}, {" ", " "}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}};
  // Every length from none to past the longest copied word by word, with
  // the byte at every place: the short texts are checked and copied a
  // word at a time, overlapping.
  for (const Case& c : cases) {
    for (std::size_t len = 0; len <= 70; ++len) {
      // `at` may equal `len`, which puts the byte after the last letter; with len = 0 it stands
      // alone.
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string before(at, 'a'), after(len - at, 'b');
        std::string got;
        AppendJson(got, before + std::string(c.in) + after);
        // ASSERT ends the test at the first mismatch, as one fault would otherwise repeat over
        // thousands of positions.
        ASSERT_EQ(got, "\"" + before + std::string(c.out) + after + "\"") << c.out << " at " << at << " of " << len;
      }
    }
  }
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string text;
    // Cycling letters, unlike a run of one letter, show when a chunk is copied from or to the
    // wrong place.
    for (std::size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    // The writer has to append, so the "[" already in the buffer must survive.
    std::string got = "[";
    AppendJson(got, text);
    EXPECT_EQ(got, "[\"" + text + "\"") << len;
  }
}

// Members written together come out as written one by one, whichever of
// them needs an escape.
TEST(Records, TextMembersWriteAsTheirMembersOneByOne) {
  // Lengths 0, 1, 4, 10 and 37, so that empty, short and long texts stand next to each other in
  // one call.
  const std::vector<std::string> texts = {"", "a", "user", "seed.event", "0123456789abcdef0123-456789abcdef0123"};
  // Goes one past the last index: in that final round no value gets an escape.
  for (std::size_t bad = 0; bad <= texts.size(); ++bad) {
    std::vector<std::string> values = texts;
    if (bad < values.size()) values[bad] += "\"\n";
    const TextMember members[] = {{"{\"a\":", values[0]}, {",\"bb\":", values[1]}, {",\"ccc\":", values[2]},
                                  {",\"targetType\":", values[3]}, {",\"e\":", values[4]}};
    // Both start with "x" to show that earlier content is kept; `want` is built by the plain
    // one-by-one route.
    std::string want = "x", got = "x";
    for (const TextMember& m : members) {
      want.append(m.lead);
      AppendJson(want, m.text);
    }
    AppendTextMembers(got, members);
    EXPECT_EQ(got, want) << bad;
  }
}

TEST(Records, NumbersAndTheirTypes) {
  ConnectionTest t{.LatencyMs = 12.5f, .Reachable = true};
  EXPECT_EQ(EncodeJson(t), R"({"latencyMs":12.5,"reachable":true})");
  // As a float, 0.1 must be written with the fewest digits that identify it, not with the longer
  // digits of its value as a double.
  t.LatencyMs = 0.1f;
  EXPECT_EQ(EncodeJson(t), R"({"latencyMs":0.1,"reachable":true})");
  // A number without a fraction is accepted for a floating-point member.
  auto back = DecodeJson<ConnectionTest>(R"({"latencyMs":3,"reachable":true})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LatencyMs, 3.0f);
}

TEST(Records, FailuresNameTheMember) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // Each message gives the path to the value, with list indexes from 0, so [1].flags[1] is the
  // second flag of the second device. 1.5 is refused as not an integer, while 18446744073709551615
  // is an integer that does not fit. The last two rows fail above any member, so their paths are
  // shorter or absent.
  const Case devices[] = {
      {R"([{"name":1}])", "json: [0].name: want string, got number"},
      {R"([{},{"flags":["exit",7]}])", "json: [1].flags[1]: want string, got number"},
      {R"([{"network":{"id":false}}])", "json: [0].network.id: want string, got boolean"},
      {R"([{"homeRelay":1.5}])", "json: [0].homeRelay: want integer, got number 1.5"},
      {R"([{"homeRelay":18446744073709551615}])", "json: [0].homeRelay: integer 18446744073709551615 out of range"},
      {R"([{"createdAt":"yesterday"}])", R"(json: [0].createdAt: invalid time "yesterday")"},
      {R"([{"online":"yes"}])", "json: [0].online: want boolean, got string"},
      {R"({"name":"x"})", "json: want array, got object"},
      {R"([[]])", "json: [0]: want object, got array"},
  };
  for (const auto& c : devices) {
    std::vector<Device> out;
    auto st = DecodeJson(c.json, out);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.message);
  }
  auto nested = DecodeJson<NetworkDetail>(R"({"devices":[{},{"kind":5}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "json: devices[1].kind: want string, got number");
  // An unclosed object, text after the value, no text at all, and a bad escape: in the raw
  // literal, \xff is a backslash and letters, not a byte. Just the start of the message is
  // compared, since the rest depends on where parsing stopped.
  for (std::string_view bad : {R"({"id":"x")", "{} x", "", R"({"id":"\xff"})"}) {
    auto r = DecodeJson<Error>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("json: invalid JSON at offset "));
  }
}

TEST(Enumerations, ValidIsByteForByte) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  // Near misses matter most here: another case, a trailing blank, one letter short.
  const Case kinds[] = {{"stationary_network", true}, {"Stationary_network", false}, {"stationary_network ", false},
                        {"", false},                  {"otg_user", true},            {"gateway_stack", true},
                        {"stationary_networ", false}};
  for (const auto& c : kinds) EXPECT_EQ(DeviceKind(c.value).Valid(), c.valid) << c.value;
  const Case subjects[] = {{"team_role", true}, {"everyone", true}, {"team-role", false}, {"Team_role", false}};
  for (const auto& c : subjects) EXPECT_EQ(SubjectType(c.value).Valid(), c.valid) << c.value;
  // The constant is valid, but its lower-case spelling is not.
  EXPECT_TRUE(SigningKeyAlg(SigningKeyAlg::kRS256).Valid());
  EXPECT_FALSE(SigningKeyAlg("rs256").Valid());
}

TEST(Enumerations, ValuesOutsideTheListSurviveDecoding) {
  // Neither value is in its list, yet decoding succeeds and both are written back as received.
  // Code that needs a listed value has to call Valid() itself.
  auto u = DecodeJson<UserUpdate>(R"({"status":"frozen","orgRole":"Owner"})");
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_TRUE(u->Status);
  EXPECT_EQ(*u->Status, "frozen");
  EXPECT_FALSE(u->Status->Valid());
  EXPECT_EQ(EncodeJson(*u), R"({"orgRole":"Owner","status":"frozen"})");
  EXPECT_EQ(UserUpdateStatus(UserUpdateStatus::kSuspended), "suspended");
}

}  // namespace
}  // namespace kestramar::apigen
