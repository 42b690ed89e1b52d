#include "internal/core/signin_cookies.h"

#include <gtest/gtest.h>

#include "internal/core/browser.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::core {
namespace {

TEST(SigninCookies, SessionCookieAttributes) {
  http::Recorder w;
  SetSessionCookie(w, "kmr_ses_x_y");
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "__Host-kestramar_session=kmr_ses_x_y; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST(SigninCookies, BrowserReusesOrSetsTheBinding) {
  {
    http::Headers h;
    h.Add("Cookie", "a=1; __Host-kestramar_browser=b1");
    http::Request r("GET", "/", h);
    http::Recorder w;
    EXPECT_EQ(BrowserBinding(r), "b1");
    EXPECT_EQ(browserBinding(Browser(w, r)), "b1");
    EXPECT_FALSE(w.headers().Has("Set-Cookie"));
  }
  http::Request r("GET", "/");
  http::Recorder w;
  const std::string binding(browserBinding(Browser(w, r)));
  EXPECT_EQ(binding.size(), 52u);
  EXPECT_EQ(binding.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(w.headers().Get("Set-Cookie"),
            "__Host-kestramar_browser=" + binding + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace kestramar::core
