#include "internal/api/cookies.h"

#include <gtest/gtest.h>

#include "internal/core/browser.h"
#include "platform/http/recorder.h"

namespace kestramar::api {
namespace {

TEST(Cookies, FindsTheNamedCookieAmongFields) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a=1; __Host-kestramar_browser=b1; c=3"}, "b1"},
      {{"a=1", " __Host-kestramar_browser = \"b2\" "}, "b2"},
      {{"x__Host-kestramar_browser=no; __Host-kestramar_browser_x=no"}, ""},
      {{"__Host-kestramar_browser"}, ""},
      {{"__Host-kestramar_browser="}, ""},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& f : c.fields) h.Add("Cookie", f);
    http::Request r("GET", "/", h);
    EXPECT_EQ(BrowserBinding(r), c.want) << (c.fields.empty() ? "" : c.fields.front());
  }
}

TEST(Cookies, ClientAddressIsTheHostPart) {
  for (const auto& [peer, want] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.100.7:4431", "198.51.100.7"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
           {"198.51.100.7", "198.51.100.7"}, {"", ""}}) {
    http::Request r("GET", "/");
    r.SetRemoteAddr(peer);
    EXPECT_EQ(ClientAddress(r), want) << peer;
  }
}

TEST(Cookies, SessionCookieAttributes) {
  http::Recorder w;
  SetSessionCookie(w, "kmr_ses_x_y");
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "__Host-kestramar_session=kmr_ses_x_y; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST(Cookies, ClearedCookieAttributes) {
  http::Recorder w;
  ClearCookie(w, kAdminCookie);
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "__Host-kestramar_admin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(Cookies, BrowserReusesOrSetsTheBinding) {
  {
    http::Headers h;
    h.Add("Cookie", "__Host-kestramar_browser=b1");
    http::Request r("GET", "/", h);
    http::Recorder w;
    EXPECT_EQ(core::browserBinding(Browser(w, r)), "b1");
    EXPECT_FALSE(w.headers().Has("Set-Cookie"));
  }
  http::Request r("GET", "/");
  http::Recorder w;
  const std::string binding(core::browserBinding(Browser(w, r)));
  EXPECT_EQ(binding.size(), 52u);
  EXPECT_EQ(binding.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(w.headers().Get("Set-Cookie"),
            "__Host-kestramar_browser=" + binding + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace kestramar::api
