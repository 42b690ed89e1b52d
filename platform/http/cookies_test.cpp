#include "platform/http/cookies.h"

#include <gtest/gtest.h>

#include "platform/http/client_address.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::http {
namespace {

TEST(Cookies, FindsTheNamedCookieAmongFields) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a=1; sid=b1; c=3"}, "b1"},
      {{"a=1", " sid = \"b2\" "}, "b2"},
      {{"xsid=no; sid_x=no"}, ""},
      {{"sid"}, ""},
      {{"sid="}, ""},
      {{"sid=first; sid=second"}, "first"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& f : c.fields) h.Add("Cookie", f);
    Request r("GET", "/", h);
    EXPECT_EQ(CookieValue(r, "sid"), c.want) << (c.fields.empty() ? "" : c.fields.front());
  }
}

TEST(Cookies, SetAndClearedCookieAttributes) {
  Recorder w;
  SetCookie(w, "sid", "v1");
  ClearCookie(w, "old");
  const auto set = w.headers().Values("Set-Cookie");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "sid=v1; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(set[1], "old=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(Cookies, ClientAddressIsTheHostPart) {
  for (const auto& [peer, want] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.100.7:4431", "198.51.100.7"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
           {"198.51.100.7", "198.51.100.7"}, {"", ""}}) {
    Request r("GET", "/");
    r.SetRemoteAddr(peer);
    EXPECT_EQ(ClientAddress(r), want) << peer;
  }
}

}  // namespace
}  // namespace kestramar::http
