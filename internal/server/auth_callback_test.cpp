#include "internal/server/auth_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/logger.h"

namespace kestramar::server {
namespace {

TEST(AuthCallback, RedirectsEveryOutcome) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  const base::Logger log(sink, base::LogLevel::kDebug);
  auto ok = [](std::string return_to, std::string request = "", bool denied = false) {
    return base::Result<core::LoginResult>(core::LoginResult{.OrgSlug = "zulu",
                                                             .SessionToken = request.empty() ? "tok" : "",
                                                             .ReturnTo = std::move(return_to),
                                                             .UserID = "u-1",
                                                             .OIDCRequestID = std::move(request),
                                                             .OIDCDenied = denied});
  };
  auto refused = [](std::string code, std::string slug) {
    return base::Result<core::LoginResult>(base::Fail(core::LoginError{std::move(code), std::move(slug)}.ToFailure()));
  };
  struct Case {
    std::string name;
    base::Result<core::LoginResult> outcome;
    CallbackAnswer want;
  };
  const std::vector<Case> cases = {
      {"refusal with slug", refused("upstream_denied", "zulu"), {"/o/zulu/login?error=upstream_denied", ""}},
      {"refusal without slug", refused("login_expired", ""), {"/login-error?error=login_expired", ""}},
      {"internal failure", base::Fail("database is locked"), {"/login-error?error=internal", ""}},
      {"OIDC request", ok("", "areq-1 x/y"), {"/o/zulu/oauth/login?id=areq-1+x%2Fy", ""}},
      {"OIDC request denied", ok("", "r1", true), {"/o/zulu/oauth/login?id=r1&error=access_denied", ""}},
      {"return path", ok("/o/zulu/devices?x=1"), {"/o/zulu/devices?x=1", "tok"}},
      {"no return path", ok(""), {"/o/zulu/", "tok"}},
      {"root", ok("/"), {"/o/zulu/", "tok"}},
      {"another host", ok("//evil.example"), {"/o/zulu/", "tok"}},
      {"backslash host", ok("/\\evil.example"), {"/o/zulu/", "tok"}},
      {"line break", ok("/o/zulu/x\r\nSet-Cookie: a=b"), {"/o/zulu/", "tok"}},
      {"expired with slug", refused("login_expired", "zulu"), {"/o/zulu/login?error=login_expired", ""}},
      {"code with a blank", refused("odd code", ""), {"/login-error?error=odd+code", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(callbackAnswer(c.outcome, log), c.want) << c.name;
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u) << "only the internal failure is logged";
  EXPECT_THAT(lines[0], ::testing::HasSubstr("login callback failed"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("database is locked"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("level=ERROR"));
}

}  // namespace
}  // namespace kestramar::server
