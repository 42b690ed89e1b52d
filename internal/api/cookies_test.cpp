#include "internal/api/cookies.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "__Host-kestramar_session=kmr_ses_x_y; Path=/; Secure; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace kestramar::api
