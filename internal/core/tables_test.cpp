#include "internal/core/tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/core/limiter.h"

namespace kestramar::core {
namespace {

TEST(Tables, PatternsAcceptTheirEdgesAndRefuseOneStepBeyond) {
  const std::string l63(63, 'a');
  struct Case {
    const char* table;
    std::function<bool(std::string_view)> match;
    std::string text;
    bool want;
  } cases[] = {
      {"slug", MatchesSlug, "ab", true},
      {"slug", MatchesSlug, std::string(40, 'a'), true},
      {"slug", MatchesSlug, std::string(41, 'a'), false},
      {"slug", MatchesSlug, "a", false},
      {"slug", MatchesSlug, "-ab", false},
      {"slug", MatchesSlug, "a-", true},
      {"slug", MatchesSlug, "a_b", false},
      {"slug", MatchesSlug, "Ab", false},
      {"color", MatchesColor, "#a1B2c3", true},
      {"color", MatchesColor, "#abc", false},
      {"color", MatchesColor, "a1b2c3f", false},
      {"color", MatchesColor, "#a1b2cg", false},
      {"dns name", MatchesDNSName, "a", true},
      {"dns name", MatchesDNSName, "acme.internal", true},
      {"dns name", MatchesDNSName, l63 + ".x", true},
      {"dns name", MatchesDNSName, l63 + "a.x", false},
      {"dns name", MatchesDNSName, "a-.x", false},
      {"dns name", MatchesDNSName, "a..x", false},
      {"dns name", MatchesDNSName, "a.x.", false},
      {"dns name", MatchesDNSName, "", false},
      {"dns name", MatchesDNSName, "A.x", false},
      {"public domain", MatchesPublicDomain, "example.com", true},
      {"public domain", MatchesPublicDomain, "a.b.example.co", true},
      {"public domain", MatchesPublicDomain, "example", false},
      {"public domain", MatchesPublicDomain, "example.c", false},
      {"public domain", MatchesPublicDomain, "example.c0m", false},
      {"public domain", MatchesPublicDomain, "example." + std::string(64, 'c'), false},
      {"container", MatchesContainerName, "Web_1.app-x", true},
      {"container", MatchesContainerName, std::string(128, 'a'), true},
      {"container", MatchesContainerName, std::string(129, 'a'), false},
      {"container", MatchesContainerName, "_web", false},
      {"ssh user", MatchesSSHUser, "_svc.x-1", true},
      {"ssh user", MatchesSSHUser, "machine$", true},
      {"ssh user", MatchesSSHUser, std::string(32, 'a') + "$", true},
      {"ssh user", MatchesSSHUser, std::string(33, 'a'), false},
      {"ssh user", MatchesSSHUser, "1root", false},
      {"ssh user", MatchesSSHUser, "a$b", false},
      {"scheme", MatchesHandlerScheme, "ms-rd+x.1", true},
      {"scheme", MatchesHandlerScheme, std::string(33, 'a'), false},
      {"scheme", MatchesHandlerScheme, "1ssh", false},
      {"icon name", MatchesIconName, "app_1", true},
      {"icon name", MatchesIconName, "app-1", false},
      {"icon slug", MatchesIconSlug, "app-1", true},
      {"icon slug", MatchesIconSlug, std::string(65, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match(c.text), c.want) << c.table << ": " << c.text;
}

TEST(Tables, SchemesPortsRanksAndStackNames) {
  EXPECT_TRUE(RefusedHandlerScheme("javascript"));
  EXPECT_FALSE(RefusedHandlerScheme("rdp"));
  // Every row of the link table both ways; "sftp" shares port 22 with
  // "ssh", which the port names.
  const struct {
    std::string_view scheme;
    std::uint16_t port;
  } links[] = {{"ftp", 21}, {"ssh", 22}, {"sftp", 22}, {"telnet", 23}, {"smb", 445}, {"rdp", 3389}, {"vnc", 5900}};
  for (const auto& l : links) {
    EXPECT_EQ(WellKnownPort(l.scheme), std::optional<std::uint16_t>(l.port)) << l.scheme;
    EXPECT_EQ(SchemeOfPort(l.port), std::optional<std::string_view>(l.scheme == "sftp" ? "ssh" : l.scheme))
        << l.port;
  }
  EXPECT_EQ(WellKnownPort("http"), std::nullopt);
  EXPECT_EQ(SchemeOfPort(80), std::nullopt);
  EXPECT_GT(AccessStateRank("granted"), AccessStateRank("blocked"));
  EXPECT_GT(AccessStateRank("pending"), AccessStateRank("scheduled"));
  EXPECT_EQ(AccessStateRank("other"), 0);
  EXPECT_EQ(ReplaceStackNameChars("Lab Exit #2 (eu)", "-"), "-ab-xit-2-eu-");
  EXPECT_TRUE(AcceptedIconType("image/svg+xml"));
  EXPECT_FALSE(AcceptedIconType("IMAGE/PNG"));
}

TEST(Limiter, AdmitsUpToTheMaximumPerWindowAndForgetsRefusals) {
  limiter l(std::chrono::seconds(60), 2);
  const auto t0 = base::FromUnixMillis(1'700'000'000'000);
  EXPECT_TRUE(l.allow("k", t0));
  EXPECT_TRUE(l.allow("k", t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(l.allow("k", t0 + std::chrono::seconds(20)));
  EXPECT_TRUE(l.allow("other", t0 + std::chrono::seconds(20)));
  // Exactly one window after the first attempt it no longer counts; the
  // refused attempt was never remembered.
  EXPECT_TRUE(l.allow("k", t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(l.allow("k", t0 + std::chrono::seconds(69)));
  EXPECT_TRUE(l.allow("k", t0 + std::chrono::seconds(70)));
}

}  // namespace
}  // namespace kestramar::core
