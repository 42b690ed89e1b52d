#include "internal/server/front.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace kestramar::server {
namespace {

using http::Recorder;
using http::Request;

class FrontTest : public ::testing::Test {
 protected:
  void Build(bool with_console = true, bool with_components = true) {
    auto files = std::make_shared<http::MemoryFileSystem>();
    files->Add("index.html", "<!doctype html><title>Kestramar</title><div id=\"root\"></div>");
    files->Add("favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    files->Add("assets/index-AbC_12-x.js", "console.log(1)");
    files->Add("assets/app-icons-1/selfhst/app.svg", "<svg/>");
    FrontComponents c;
    if (with_console) c.console = files;
    if (with_components) {
      c.api = http::Plain([](http::ResponseWriter& w, Request& r) { w.Write("api " + r.Path()); });
      c.scim = [](http::RouteGroup& g) {
        g.Get("/Users", http::Plain([](http::ResponseWriter& w, Request& r) {
          w.Write("scim users " + std::string(r.PathValue("slug")));
        }));
      };
      c.authCallback = http::Plain([](http::ResponseWriter& w, Request&) { w.Write("callback"); });
      c.oidc = http::Plain([](http::ResponseWriter& w, Request& r) { w.Write("oidc " + r.Path()); });
      c.ctrl = http::Plain([](http::ResponseWriter& w, Request& r) { w.Write("ctrl " + r.Path()); });
    }
    handler_ = FrontHandler(base::Logger(sink_, base::LogLevel::kDebug), c);
  }

  Recorder Do(std::string method, std::string target, http::Headers h = {}) {
    Request r(std::move(method), std::move(target), std::move(h));
    Recorder w;
    http::ServeRecorded(handler_, r, w);
    return w;
  }

  static void ExpectSecurityHeaders(const Recorder& w, const std::string& what) {
    EXPECT_EQ(w.headers().Get("Strict-Transport-Security"), "max-age=31536000") << what;
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(w.headers().Get("Referrer-Policy"), "same-origin") << what;
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY") << what;
  }

  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  http::Handler handler_;
};

TEST_F(FrontTest, RouteTable) {
  Build();
  const std::string nf = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "INDEX" for the console's index page
  } cases[] = {
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/api/v1/orgs", 200, "api /api/v1/orgs"},
      {"GET", "/api/v1", 404, nf},
      {"GET", "/api/v2/x", 404, nf},
      {"GET", "/scim/v2/acme/Users", 200, "scim users acme"},
      {"GET", "/scim/", 404, nf},
      {"GET", "/scim/v2/acme/Nope", 404, nf},
      {"GET", "/auth/callback?code=1", 200, "callback"},
      {"GET", "/auth/other", 404, nf},
      {"GET", "/auth/entry", 404, nf},  // no entry hand-off in this build
      {"POST", "/o/acme/oauth/token", 200, "oidc /o/acme/oauth/token"},
      {"GET", "/o/acme/.well-known/openid-configuration", 200, "oidc /o/acme/.well-known/openid-configuration"},
      {"GET", "/ctrl/v1/key", 200, "ctrl /ctrl/v1/key"},
      {"GET", "/relay", 404, nf},  // no built-in gateway
      {"GET", "/generate_204", 404, nf},
      {"POST", "/nowhere", 404, nf},
      {"GET", "/", 200, "INDEX"},
      {"GET", "/orgs/acme/devices/42", 200, "INDEX"},
      {"GET", "/assets/", 200, "INDEX"},
      {"GET", "/index.html", 200, "INDEX"},
      {"GET", "/api", 200, "INDEX"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(w.status(), c.status) << what;
    if (c.body == "INDEX") {
      EXPECT_EQ(w.body(), "<!doctype html><title>Kestramar</title><div id=\"root\"></div>") << what;
      EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache") << what;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8") << what;
      EXPECT_EQ(w.headers().Get("Content-Security-Policy"), kConsolePolicy) << what;
    } else {
      EXPECT_EQ(w.body(), c.body) << what;
    }
    ExpectSecurityHeaders(w, what);
  }

  auto w = Do("POST", "/healthz");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Values("Allow"), (std::vector<std::string_view>{"GET", "HEAD"}));
  EXPECT_EQ(w.body(), "");
  ExpectSecurityHeaders(w, "405");
  w = Do("POST", "/ctrl/v1");
  EXPECT_EQ(w.status(), 405);
}

TEST_F(FrontTest, ConsoleFilesCachingAndPolicies) {
  Build();
  auto js = Do("GET", "/assets/index-AbC_12-x.js");
  EXPECT_EQ(js.status(), 200);
  EXPECT_EQ(js.body(), "console.log(1)");
  EXPECT_EQ(js.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers().Get("Content-Security-Policy"), kConsolePolicy);

  auto icon = Do("GET", "/favicon.svg");
  EXPECT_EQ(icon.headers().Get("Content-Security-Policy"), kSvgPolicy);
  EXPECT_FALSE(icon.headers().Has("Cache-Control"));
  auto app = Do("GET", "/assets/app-icons-1/selfhst/app.svg");
  EXPECT_EQ(app.headers().Get("Content-Security-Policy"), kSvgPolicy);
  EXPECT_EQ(app.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");

  // Dot segments are resolved before the prefix checks.
  EXPECT_EQ(Do("GET", "/x/../api/v1").status(), 404);
  EXPECT_EQ(Do("GET", "/assets/../favicon.svg").headers().Get("Content-Security-Policy"), kSvgPolicy);

  http::Headers range;
  range.Add("Range", "bytes=0-6");
  auto part = Do("GET", "/assets/index-AbC_12-x.js", range);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "console");
  http::Headers inm;
  inm.Add("If-None-Match", std::string(js.headers().Get("ETag")));
  EXPECT_EQ(Do("GET", "/assets/index-AbC_12-x.js", inm).status(), 304);
  EXPECT_EQ(Do("HEAD", "/favicon.svg").body(), "");
}

TEST_F(FrontTest, PlaceholderWithoutConsoleAndAbsentComponents) {
  Build(false, false);
  for (const char* p : {"/", "/orgs/x", "/favicon.svg"}) {
    auto w = Do("GET", p);
    EXPECT_EQ(w.status(), 200) << p;
    EXPECT_NE(w.body().find("<title>Kestramar</title>"), std::string::npos) << p;
    EXPECT_NE(w.body().find("web console was not built"), std::string::npos) << p;
  }
  for (const char* p : {"/api/v1/orgs", "/scim/v2/acme/Users", "/auth/callback", "/o/acme/oauth/token", "/ctrl/v1",
                        "/ctrl/v1/key", "/relay/probe"}) {
    auto w = Do("GET", p);
    EXPECT_EQ(w.status(), 404) << p;
    EXPECT_EQ(w.body(), "404 page not found\n") << p;
  }
}

struct Boom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(FrontFaults, GuardLogsAndAnswers500) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::LogLevel::kDebug);
  auto inner = http::Blocking([](http::ResponseWriter& w, Request& r) {
    if (r.Path() == "/late") w.Write("partial ");
    if (r.Path() != "/fine") throw Boom("store: empty org id");
    w.Write("fine");
  });
  auto h = http::Chain({requestID(), recoverer(log), securityHeaders()}, inner);
  auto run = [&](std::string target, http::Headers hd = {}) {
    Request r("GET", std::move(target), std::move(hd));
    Recorder w;
    http::ServeRecorded(h, r, w);
    return w;
  };
  http::Headers id;
  id.Add("X-Request-Id", "req-42");
  auto w = run("/boom", id);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "internal error\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"panic in handler\" path=/boom panic=\"store: empty org id\" "
                          "request_id=req-42"),
            std::string::npos)
      << lines[0];

  // A response already begun keeps its status; the text is appended.
  w = run("/late");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "partial internal error\n");
  // A generated id has a prefix, "-" and at least six digits.
  lines = sink->Lines();
  auto pos = lines.back().find("request_id=");
  ASSERT_NE(pos, std::string::npos);
  std::string gen = lines.back().substr(pos + 11);
  auto dash = gen.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_GE(gen.size() - dash - 1, 6u) << gen;

  EXPECT_EQ(run("/fine").body(), "fine");

  // The server's own abort signal passes through untouched.
  auto abort = http::Chain({recoverer(log)}, http::Plain([](http::ResponseWriter&, Request&) {
                             throw http::AbortResponse();
                           }));
  Request r("GET", "/x");
  Recorder rec;
  EXPECT_THROW(http::ServeRecorded(abort, r, rec), http::AbortResponse);
}

TEST(PlainListener, RedirectAndEntryHandOver) {
  std::string url = "https://Access.Example.test/";
  auto redirect = redirectHTTPS([&] { return url; });
  std::vector<std::string> offered;
  EntryOffer offer = [&](http::ResponseWriter& w, Request& r) -> http::Task<bool> {
    offered.push_back(r.Host());
    w.Write("entry");
    co_return true;
  };
  auto with_gw = plainHTTP([&] { return url; }, offer, redirect);
  auto without_gw = plainHTTP([&] { return url; }, nullptr, redirect);
  auto run = [](const http::Handler& h, std::string host, std::string target) {
    http::Headers hd;
    hd.Add("Host", host);
    Request r("GET", std::move(target), std::move(hd));
    Recorder w;
    http::ServeRecorded(h, r, w);
    return w;
  };
  // Origin form as received; absolute form by its path and query only;
  // every other form would put text between the public host and the path.
  const struct {
    const char* target;
    const char* location;  // nullptr: refused with 400
  } targets[] = {
      {"/a/b?c=d", "https://Access.Example.test/a/b?c=d"},
      {"//evil.example/x", "https://Access.Example.test//evil.example/x"},
      {"http://evil.example/a/b?c=d", "https://Access.Example.test/a/b?c=d"},
      {"HTTPS://u@evil.example:81", "https://Access.Example.test/"},
      {"http://evil.example?q", "https://Access.Example.test/?q"},
      {"@evil.example/", nullptr},
      {".evil.example/", nullptr},
      {"evil.example:80", nullptr},
      {"*", nullptr},
      {"ftp://evil.example/x", nullptr},
      {"http:evil", nullptr},
      {"", nullptr},
  };
  for (const auto& t : targets) {
    auto w = run(without_gw, "app.example.test", t.target);
    if (t.location) {
      EXPECT_EQ(w.status(), 308) << t.target;
      EXPECT_EQ(w.headers().Get("Location"), t.location) << t.target;
    } else {
      EXPECT_EQ(w.status(), 400) << t.target;
      EXPECT_EQ(w.headers().Get("Location"), "") << t.target;
    }
  }
  for (const char* host : {"access.example.test", "ACCESS.example.test:80", "access.example.test.", "localhost",
                           "127.0.0.1:80", "[::1]:80", ""}) {
    EXPECT_EQ(run(with_gw, host, "/").status(), 308) << host;
  }
  EXPECT_TRUE(offered.empty());
  auto w = run(with_gw, "app.example.test:80", "/");
  EXPECT_EQ(w.body(), "entry");
  EXPECT_EQ(offered, std::vector<std::string>{"app.example.test:80"});
}

}  // namespace
}  // namespace kestramar::server
