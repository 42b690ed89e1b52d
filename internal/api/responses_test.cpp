#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/api/convert.h"
#include "internal/api/gen/records/openapi.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api {
namespace {

TEST(Responses, ErrorBodies) {
  http::Recorder w;
  writeError(w, core::Error{409, "taken", "name taken", ""});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "{\"code\":\"taken\",\"message\":\"name taken\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  http::Recorder f;
  writeError(f, core::Error{400, "bad", "bad name", "name"});
  EXPECT_EQ(f.body(), "{\"code\":\"bad\",\"field\":\"name\",\"message\":\"bad name\"}\n");
}

TEST(Responses, FailLogsWhatIsNotADomainError) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  API api;
  api.Log = base::Logger(sink, base::LogLevel::kDebug);
  http::Request r("GET", "/api/v1/org/x?q=1");
  http::Recorder w;
  api.fail(w, r, base::Failure("disk on fire"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"code\":\"internal\",\"message\":\"internal error\"}\n");
  std::string logged;
  for (const auto& line : sink->Lines()) logged += line + "\n";
  EXPECT_NE(logged.find("request failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("path=/api/v1/org/x "), std::string::npos) << logged;
  EXPECT_NE(logged.find("disk on fire"), std::string::npos) << logged;
  http::Recorder d;
  api.fail(d, r, core::ErrNotFound("device").Wrap("layer"));
  EXPECT_EQ(d.status(), 404);
}

// decode through a request built with its body, on a private loop.
base::Status Decode(std::string body, apigen::Error& out) {
  http::Request r("POST", "/", {}, std::move(body));
  base::Status st = base::Ok();
  http::Recorder w;
  http::ServeRecorded(
      [&](http::ResponseWriter&, http::Request& req) -> http::Task<void> { st = co_await decode(req, out); },
      r, w);
  return st;
}

TEST(Responses, Decode) {
  apigen::Error e;
  EXPECT_TRUE(Decode(R"({"code":"a","message":"m","other":1} trailing junk)", e));
  EXPECT_EQ(e.Code, "a");
  const std::string big = R"({"code":")" + std::string(2 << 20, 'x') + R"("})";
  for (std::string bad : {std::string(), std::string("{"), std::string(R"({"code":3})"), big}) {
    auto st = Decode(bad, e);
    ASSERT_FALSE(st) << bad.substr(0, 20);
    const core::Error* err = core::AsError(st.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, "invalid_json");
    EXPECT_EQ(err->Message, "invalid JSON body");
  }
}

TEST(Responses, Cursors) {
  EXPECT_EQ(encodeCursor(1700000000123, "abc"), base::Base64Encode("1700000000123:abc", base::Base64::kUrlRaw));
  for (const auto& [plain, ts, id] : std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::string>>{
           {"12:a:b", 12, "a:b"}, {"-5:x", -5, "x"}, {"7:", 7, ""}, {"x:1", std::nullopt, ""}, {"123", std::nullopt, ""},
           {":id", std::nullopt, ""}}) {
    const auto [got_ts, got_id] = decodeCursor(base::Base64Encode(plain, base::Base64::kUrlRaw));
    EXPECT_EQ(got_ts, ts) << plain;
    EXPECT_EQ(got_id, id) << plain;
  }
  EXPECT_EQ(decodeCursor(std::nullopt).first, std::nullopt);
  EXPECT_EQ(decodeCursor("not base64!").first, std::nullopt);
  EXPECT_EQ(decodeCursor(encodeCursor(-9, "a:b")), (std::pair<std::optional<std::int64_t>, std::string>{-9, "a:b"}));
}

TEST(Conversions, Audit) {
  sqlcgen::AuditEvent row{.ID = "e1", .OrgID = "o", .Ts = 1500, .ActorType = "user", .ActorID = "u",
                          .ActorName = "n", .Action = "a.b", .TargetType = "t", .TargetID = "ti",
                          .Details = R"({"n":{"x":[1,true]}})", .IP = "192.0.2.1"};
  EXPECT_EQ(apigen::EncodeJson(auditJSON(row)),
            R"({"action":"a.b","actorId":"u","actorName":"n","actorType":"user","details":{"n":{"x":[1,true]}},)"
            R"("id":"e1","ip":"192.0.2.1","targetId":"ti","targetType":"t","ts":"1970-01-01T00:00:01.5Z"})");
  for (const char* details : {"{}", "not json", "[1]"}) {
    row.Details = details;
    EXPECT_TRUE(auditJSON(row).Details.empty()) << details;
  }
  // The page writer's record is the record's JSON, escapes included.
  row.ActorName = "a \"b\"\n\xff";
  for (const char* details : {R"({"n":{"x":[1,true]}})", R"({"b":1,"a":2})", "", "[1]"}) {
    row.Details = details;
    std::string direct;
    appendAuditJSON(direct, row);
    EXPECT_EQ(direct, apigen::EncodeJson(auditJSON(row))) << details;
  }
}

TEST(Conversions, AuditPageRecordWithOddBytesInAnyText) {
  // Texts of the lengths the writer copies differently (short, one word
  // and a bit, one block, blocks with an overlapping tail), plain or with
  // a byte that needs care at the start, in the middle or last.
  const std::string id = "01a2858f-8d8e-720d-83a8-ec80cd196b4a";
  std::vector<std::string> texts = {"", "u", "user", "192.0.2.1", std::string(16, 'x'), std::string(17, 'y'), id};
  for (const std::string& odd : {std::string("\""), std::string("\\"), std::string("\n"), std::string(1, '\x1f'),
                                 std::string("\x7f"), std::string("\xff"), std::string("caf\xc3\xa9"),
                                 std::string("\xed\xa0\x80")}) {
    for (const std::size_t len : {std::size_t{3}, std::size_t{9}, std::size_t{15}, std::size_t{16},
                                  std::size_t{31}, std::size_t{36}}) {
      for (const std::size_t at : {std::size_t{0}, len / 2, len}) {
        std::string t(len, 'a');
        t.insert(at, odd);
        texts.push_back(std::move(t));
      }
    }
  }
  sqlcgen::AuditEvent base{.ID = id, .OrgID = "o", .Ts = 1797537107341, .ActorType = "user", .ActorID = "user-alpha",
                           .ActorName = "Owner alpha", .Action = "access_token.create", .TargetType = "access_token",
                           .TargetID = id, .Details = R"({"expires_at":"2026-12-18T19:51:47Z","name":"b"})",
                           .IP = "192.0.2.1"};
  std::string sqlcgen::AuditEvent::*const fields[] = {
      &sqlcgen::AuditEvent::ID,       &sqlcgen::AuditEvent::ActorType,  &sqlcgen::AuditEvent::ActorID,
      &sqlcgen::AuditEvent::ActorName, &sqlcgen::AuditEvent::Action,    &sqlcgen::AuditEvent::TargetType,
      &sqlcgen::AuditEvent::TargetID, &sqlcgen::AuditEvent::IP};
  for (const auto field : fields) {
    for (const std::string& text : texts) {
      for (const char* details : {R"({"expires_at":"2026-12-18T19:51:47Z","name":"b"})", "{}", R"({"b":1,"a":2})"}) {
        sqlcgen::AuditEvent row = base;
        row.*field = text;
        row.Details = details;
        std::string direct = "[";  // written after what is there already
        appendAuditJSON(direct, row);
        ASSERT_EQ(direct, "[" + apigen::EncodeJson(auditJSON(row))) << ::testing::PrintToString(text) << details;
      }
    }
  }
}

// The details as a JSON library reads them and writes each member back.
apigen::JsonMap ReferenceDetails(std::string_view text) {
  apigen::JsonMap out;
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& m : v.get_object()) out[std::string(m.key())] = apigen::RawJson{boost::json::serialize(m.value())};
  return out;
}

TEST(Conversions, AuditDetailsAsAJSONLibraryReadsThem) {
  // The stored compact form, and texts off it that take the general path.
  for (const char* text : {
           R"({"a":1,"b":"x y","c":[1,{"d":null,"e":[]}],"f":{},"g":-12,"h":true,"i":false})",
           R"({"n":0,"support_access_id":"0f6c-11"})",
           R"({ "a" : 1 })", R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":"\u0041\n"})", R"({"a":1.5})",
           R"({"a":-0})", R"({"a":01})", R"({"a":12345678901234567890})", R"({"a":{"y":1,"x":2}})",
           R"({"a":{"x":1,"x":2}})", "{\"a\":\"caf\xc3\xa9\"}", "{\"a\":\"\xff\"}", R"({"a":[1,]})",
           R"({"a":1}x)", R"({"a":1})" " ", R"({"a":tru})", R"({"a")", R"({"a":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]})",
       }) {
    EXPECT_EQ(detailsJSON(text), ReferenceDetails(text)) << text;
    std::string written;
    appendDetailsJSON(written, text);
    EXPECT_EQ(written, apigen::EncodeJson(ReferenceDetails(text))) << text;
  }
}

}  // namespace
}  // namespace kestramar::api
