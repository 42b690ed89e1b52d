#include "internal/control/wire_json.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/controlproto/proto.h"
#include "internal/core/errors.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/request.h"

namespace kestramar::control {
namespace {

base::Failure Control(std::string_view code, std::string_view message = "m") {
  return controlproto::ToFailure({std::string(code), std::string(message)});
}

TEST(WriteErr, StatusAndBodyByKind) {
  struct Case {
    const char* name;
    base::Failure failure;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"domain 404 without its field", core::ErrNotFound("device"), 404,
       R"({"code":"not_found","message":"device not found"})"},
      {"domain 400 drops the field", core::ErrBadRequest("invalid_name", "name", "bad name"), 400,
       R"({"code":"invalid_name","message":"bad name"})"},
      {"registration_expired", Control("registration_expired", "no pending registration"), 410,
       R"({"code":"registration_expired","message":"no pending registration"})"},
      {"unsupported_version", Control("unsupported_version"), 400, R"({"code":"unsupported_version","message":"m"})"},
      {"not_registered", Control("not_registered"), 401, R"({"code":"not_registered","message":"m"})"},
      {"node_key_in_use", Control("node_key_in_use"), 409, R"({"code":"node_key_in_use","message":"m"})"},
      {"invalid_auth_key", Control("invalid_auth_key"), 403, R"({"code":"invalid_auth_key","message":"m"})"},
      {"registration_denied", Control("registration_denied"), 403, R"({"code":"registration_denied","message":"m"})"},
      {"unknown control code", Control("something_else"), 400, R"({"code":"something_else","message":"m"})"},
      // The catalogue's gateway-enrolment answer is kept: 409, not 400.
      {"machine_in_use of a gateway", Control("machine_in_use", std::string(controlproto::kMsgMachineOtherGateway)),
       409, R"({"code":"machine_in_use","message":"this machine is already enrolled as another gateway"})"},
      {"machine_in_use of a device", Control("machine_in_use", std::string(controlproto::kMsgMachineOtherDevice)),
       400, R"({"code":"machine_in_use","message":"this machine is registered as another device"})"},
      {"wrapped control error", Control("registration_expired").Wrap("register"), 410,
       R"({"code":"registration_expired","message":"m"})"},
      {"plain failure", base::Failure("database is locked"), 500,
       R"({"code":"internal","message":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::MemoryLogSink>();
    http::Recorder w;
    writeErr(w, base::Logger(sink, base::LogLevel::kDebug), c.failure);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body + "\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    const auto lines = sink->Lines();
    if (c.status == 500) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("control request failed"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("database is locked"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(WriteErr, ACallerThatWentAwayIsNoServerError) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  http::Recorder w;
  writeErr(w, base::Logger(sink, base::LogLevel::kDebug),
           base::Failure::Of(base::kCanceled).Wrap("control: gateway of machine"));
  EXPECT_EQ(w.status(), 500);
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ended by its caller"), std::string::npos) << lines[0];
}

TEST(ReadJSON, OneValueThroughTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
    std::int64_t version = 0;
  };
  const std::string padded = R"({"version":7,"pad":")" + std::string(kMaxBody, 'x') + R"("})";
  const std::string at_limit =
      R"({"version":5,"p":")" + std::string(kMaxBody - std::string(R"({"version":5,"p":""})").size(), 'y') + R"("})";
  const Case cases[] = {
      {"plain", R"({"version":3})", "", 3},
      {"unknown members ignored", R"({"version":4,"someday":{"x":[1,2]}})", "", 4},
      {"trailing bytes ignored", R"({"version":6} this is not json)", "", 6},
      {"exactly the limit", at_limit, "", 5},
      {"one byte over the limit", std::string(kMaxBody + 1, ' '), "invalid_request: http: request body too large"},
      {"far over the limit", padded, "invalid_request: http: request body too large"},
      {"not JSON", "hello", "invalid_request:"},
      {"empty", "", "invalid_request:"},
      {"wrong member type", R"({"version":"three"})", "invalid_request:"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r("POST", "/machine/register", {}, c.body);
    controlproto::RegisterRequest out;
    auto fut = boost::asio::co_spawn(io, readJSON(r, out), boost::asio::use_future);
    io.restart();
    io.run();
    base::Status st = fut.get();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(out.version, c.version);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    const controlproto::Error* e = controlproto::AsError(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "invalid_request");
  }
}

}  // namespace
}  // namespace kestramar::control
