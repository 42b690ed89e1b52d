// The entry proxy's request path on the manual clock, with a scripted
// server (check and redeem) and a loopback application behind a route.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/agent/entry.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "platform/base/asio_context.h"
#include "platform/base/watched_count.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/close_server.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::seconds;

// Reads the hand-off table that several tests take their expected values from. A missing file
// leaves the string empty, and json::parse throws on empty input, so the test fails instead of
// passing with no cases.
json::value Handoff() {
  std::ifstream in(std::string(KM_CORE_SOURCE_DIR) + "/testdata/entry/handoff.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Counts the scripted calls as they start; a test waits for a count.
class CallCount {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int load() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Sets the count back between cases without waking a waiter. Do it once the earlier scripted
  // calls have ended, or a late one is counted for the new case.
  void operator=(int n) {
    std::lock_guard lock(mu_);
    n_ = n;
  }
  // Returns true as soon as the count is n or more, and false after ten real seconds. An overshoot
  // also passes, so the tests compare load() afterwards where the exact number matters.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the scripted server does with a check.
enum class Mode { kAnswers, kRefuses, kUnreachable, kSlow };

// Builds a control error as the client would return it. A status that is not zero wins; otherwise
// kForbidden gives 403 and other codes give 400, so Refusal(kSessionInvalid) is a 400 and
// Refusal(kSessionInvalid, 403) a 403.
base::Failure Refusal(std::string_view code, int status = 0) {
  controlclient::StatusError e;
  e.Status = status ? status : code == controlproto::kForbidden ? 403 : 400;
  e.Err = controlproto::ToFailure(controlproto::Error{std::string(code), "refused"});
  return controlclient::ToFailure(std::move(e));
}

class EntrySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<http::Server>(rt_.io(), http::ServerOptions{.handler = http::Plain([](http::ResponseWriter& w,
                                                                                                   http::Request& r) {
      // The application echoes what reached it, so a test can compare one string. Has() tells an
      // absent groups field ("unset:") from one that is present but empty ("set:"), which Get()
      // alone would not show.
      w.Write(fmt::format("user={}|email={}|groups={}:{}|assertion={}|cookie={}|path={}",
                          r.Header().Get("X-Kestramar-User"), r.Header().Get("X-Kestramar-Email"),
                          r.Header().Has("X-Kestramar-Groups") ? "set" : "unset", r.Header().Get("X-Kestramar-Groups"),
                          r.Header().Get("X-Kestramar-Assertion"), r.Header().Get("Cookie"), r.Target()));
    })});
    // Port 0 lets the system pick a free port. The address is read back before the listener is
    // moved into Serve, and Make() hands it to the routes.
    auto ln = http::ListenTcp(rt_.io(), "127.0.0.1:0");
    ASSERT_TRUE(ln);
    appAddr_ = (*ln)->Addr();
    app_->Serve(std::move(*ln), [](base::Status) {});
  }
  void TearDown() override {
    // Scripted calls still waiting end with the clock's jump.
    clock_.Advance(std::chrono::hours(2));
    // Running scripted checks use the fixture's clock, mode and counters through the captured
    // this. The count must therefore reach zero before the proxy and then the application are
    // taken down.
    EXPECT_TRUE(ended_.WaitFor(0, std::chrono::milliseconds(10'000)));
    p_.reset();
    EXPECT_TRUE(http::testing::CloseAndWait(*app_));
  }

  std::shared_ptr<entryProxy> Make(bool strict = false, bool inject = true) {
    entryEnv env;
    env.logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    env.clock = &clock_;
    env.executor = asio::make_strand(rt_.io());
    env.checkInterval = seconds(60);
    env.checkSession = [this](base::Context ctx, std::string, std::string) -> base::Task<base::Result<controlproto::EntrySession>> {
      // The call is entered in ended_ before calls_ is raised. A test that has seen the call
      // counted can then wait for ended_ to reach zero without catching the zero from before the
      // call.
      ended_.TryAdd(1'000'000);
      calls_.Add();
      // The destructor takes the call out of ended_ on each co_return path below, so no mode can
      // leave the count up and stall TearDown.
      struct Done {
        base::WatchedCount& c;
        ~Done() { c.Sub(); }
      } done{ended_};
      switch (mode_.load()) {
        case Mode::kAnswers: co_return Session("tok");
        case Mode::kRefuses: {
          std::lock_guard lock(mu_);
          co_return base::Fail(Refusal(refusal_, refusalStatus_));
        }
        case Mode::kUnreachable: co_return base::Fail("dial control: connection refused");
        // Gives no answer for an hour of manual time. The request therefore sits in its own wait
        // until the test advances the clock or the call's context ends.
        case Mode::kSlow:
          base::IgnoreFailure(co_await base::Sleep(ctx, clock_, std::chrono::hours(1)), "ends with its context");
          co_return base::Fail(*ctx.Err());
      }
      co_return base::Fail("unreachable");
    };
    // The code in the callback query scripts the outcome. "code:" plus a name is refused with that
    // name and status 403, "down" and "noclient" fail without an answer from the server, and other
    // codes succeed, so "c1" gives the token "tok-c1".
    env.redeem = [this](base::Context, std::string code, std::string) -> base::Task<base::Result<controlproto::EntrySession>> {
      ++redeems_;
      if (code == "refused") co_return base::Fail(Refusal(controlproto::kForbidden));
      if (code.starts_with("code:")) co_return base::Fail(Refusal(code.substr(5), 403));
      if (code == "down") co_return base::Fail("dial control: connection refused");
      if (code == "noclient") co_return base::Fail(kNotConnected);
      co_return Session("tok-" + code);
    };
    auto p = std::make_shared<entryProxy>(env);
    p->server.store(std::make_shared<const std::string>("https://ctl.example"));
    controlproto::EntryDomain dom;
    dom.id = "d1";
    dom.fqdn = "app.example";
    dom.strict = strict;
    dom.injectHeaders = inject;
    dom.publicPaths = {"/pub/*", "", "*"};
    auto route = std::make_shared<entryRoute>();
    route->dom = dom;
    upstreamSpec up;
    up.target = appAddr_;
    // Ignores the address it is given and connects to the loopback application, so the made-up
    // host names never need to resolve.
    up.dial = [this](base::Context, std::string, std::string) -> base::Task<base::Result<http::ByteStreamPtr>> {
      co_return co_await http::DialTcp(asio::make_strand(rt_.io()), appAddr_);
    };
    // The upstream side runs on the real clock. Jumps of the manual clock then do not disturb
    // proxied requests, and the armed timers the tests count on clock_ do not include the
    // upstream's.
    up.clock = &realClock_;
    up.logf = env.logf;
    route->proxy = newReverseProxy(up);
    p->routes["app.example"] = route;
    // A second host with the same settings and application, differing only in its name. It shows
    // whether a session checked for one host is taken for another.
    auto other = std::make_shared<entryRoute>(*route);
    other->dom.fqdn = "other.example";
    p->routes["other.example"] = other;
    return p;
  }

  // The expiry counts from the manual clock at the moment of the call. A session made with a life
  // of 30 s and used after an advance of 40 s is thus 10 s past its end.
  controlproto::EntrySession Session(std::string token, std::chrono::seconds life = seconds(3600)) {
    controlproto::EntrySession s;
    s.token = std::move(token);
    s.user = {.id = "u1", .email = "u1@example.com"};
    s.assertion = "signed";
    s.expires = clock_.Now() + life;
    return s;
  }

  struct Answer {
    int status;
    http::Headers headers;
    std::string body;
  };
  // Runs one request through the proxy in process and returns when the answer is complete. Under
  // Mode::kSlow that can block until the clock moves, so such tests call it from another thread
  // and advance the clock themselves. The local copy of p_ keeps the proxy alive for the handler.
  Answer Do(std::string method, std::string target, http::Headers h = {}, std::string host = "app.example") {
    auto p = p_;
    http::Request r(method, target, std::move(h));
    r.SetHost(host);
    r.SetRemoteAddr("192.0.2.7:4000");
    http::Recorder w;
    http::ServeRecorded([p](http::ResponseWriter& w, http::Request& r) { return p->ServeHTTP(w, r); }, r, w);
    return {w.status(), w.headers(), w.body()};
  }
  // The same with the session cookie.
  Answer WithSession(std::string token = "tok", std::string host = "app.example") {
    http::Headers h;
    h.Add("Cookie", std::string(kEntryCookie) + "=" + token);
    return Do("GET", "/x", std::move(h), std::move(host));
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> Grace() {
    std::vector<std::string> out;
    for (auto& l : Logs()) {
      if (l.starts_with("entry: login service unreachable")) out.push_back(l);
    }
    return out;
  }

  // Declared first and so destroyed last, after the server, the clock and the proxy that run on
  // it.
  http::Runtime rt_{2, 2};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  base::SystemClock realClock_;
  std::unique_ptr<http::Server> app_;
  std::string appAddr_;
  std::shared_ptr<entryProxy> p_;
  std::atomic<Mode> mode_{Mode::kAnswers};
  CallCount calls_;
  std::atomic<int> redeems_{0};
  // The number of scripted checks still running, despite the name: zero means that each one
  // started has ended.
  base::WatchedCount ended_;
  // Guards logs_, refusal_ and refusalStatus_, which the test's thread and the runtime's threads
  // both touch.
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::string refusal_{controlproto::kSessionInvalid};
  int refusalStatus_ = 0;
};

// Returns the whole first Set-Cookie value for the name, attributes included, or an empty string
// if there is none. The added "=" keeps a cookie whose name merely begins the same from matching.
std::string SetCookieFor(const http::Headers& h, std::string_view name) {
  for (auto v : h.Values("Set-Cookie")) {
    if (v.starts_with(std::string(name) + "=")) return std::string(v);
  }
  return "";
}

TEST(EntrySession, TheSavedURIReturnsOnlyToALocalPath) {
  const auto table = Handoff();
  for (const auto& c : table.at("savedURI").at("cases").as_array()) {
    const std::string part(c.at("cookieUriPart").as_string());
    EXPECT_EQ(returnTarget(part), std::string(c.at("redirect").as_string())) << c.at("why").as_string();
  }
}

TEST(EntrySession, WorkerPageLoadsAndOwnCookies) {
  // hasMode separates a missing Sec-Fetch-Mode from an empty one. A worker's page load needs the
  // upgrade field at "1" and a mode that is present, not empty and not "navigate"; of the five
  // cases only the first has all of that.
  struct Case {
    std::string upgrade, mode;
    bool hasMode, want;
  };
  for (const auto& c : std::vector<Case>{{"1", "no-cors", true, true},
                                         {"1", "navigate", true, false},
                                         {"1", "", true, false},
                                         {"1", "", false, false},
                                         {"0", "cors", true, false}}) {
    http::Request r("GET", "/");
    if (!c.upgrade.empty()) r.MutableHeader().Set("Upgrade-Insecure-Requests", c.upgrade);
    if (c.hasMode) r.MutableHeader().Set("Sec-Fetch-Mode", c.mode);
    EXPECT_EQ(workerPageLoad(r), c.want) << c.mode;
  }
  http::Request r("GET", "/");
  r.MutableHeader().Add("Cookie", "a=1; __Host-kestramar_entry=t; b=\"2\"");
  r.MutableHeader().Add("Cookie", "__Host-kestramar_state=s.x; bad name=3; c=");
  stripOwnCookies(r);
  // The two Cookie fields come out as one. Both of our cookies are gone, the quotes around 2 are
  // dropped, the pair whose name holds a space is left out, and "c=" stays although its value is
  // empty.
  EXPECT_EQ(r.Header().Values("Cookie"), (std::vector<std::string_view>{"a=1; b=2; c="}));
  // With nothing but our own cookie the whole field must go; an empty Cookie field would not pass
  // the check below.
  http::Request only("GET", "/");
  only.MutableHeader().Add("Cookie", "__Host-kestramar_entry=t");
  stripOwnCookies(only);
  EXPECT_FALSE(only.Header().Has("Cookie"));
}

TEST_F(EntrySessionTest, ASignInRoundStartsOnlyForGetAndHeadAndReturnsToThePathAndQuery) {
  p_ = Make();
  const auto start = Handoff().at("start");
  auto a = Do("GET", "/p?q=1");
  EXPECT_EQ(a.status, start.at("status").as_int64());
  EXPECT_EQ(a.headers.Get("Cache-Control"), start.at("cacheControl").as_string());
  const std::string loc(a.headers.Get("Location"));
  ASSERT_TRUE(loc.starts_with("https://ctl.example/auth/entry?domain=app.example&state=")) << loc;
  // The state is the last query parameter, so the text after the last "=" is the whole of it.
  const std::string state = loc.substr(loc.rfind('=') + 1);
  EXPECT_EQ(state.size(), 32u);
  const auto sc = SetCookieFor(a.headers, kStateCookie);
  // The cookie holds the same state as the redirect, then a dot and the saved request URI. The
  // callback later compares the first part and redirects to the second, so no record of the round
  // is needed in the proxy.
  EXPECT_EQ(sc, fmt::format("{}={}.L3A_cT0x; Path=/; Max-Age=600; Secure; HttpOnly; SameSite=Lax", kStateCookie, state));
  // The same answer deletes an old session cookie: an empty value with Max-Age=0 makes the browser
  // drop it.
  EXPECT_EQ(SetCookieFor(a.headers, kEntryCookie),
            fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", kEntryCookie));

  // Other methods: 401 and no cookie.
  auto post = Do("POST", "/form");
  EXPECT_EQ(post.status, start.at("otherMethods").at("status").as_int64());
  EXPECT_EQ(post.body, std::string(start.at("otherMethods").at("body").as_string()) + "\n");
  EXPECT_FALSE(post.headers.Has("Set-Cookie"));

  // A service worker's page load gets a page, with the same cookies.
  http::Headers wh;
  wh.Set("Upgrade-Insecure-Requests", "1");
  wh.Set("Sec-Fetch-Mode", "no-cors");
  auto page = Do("GET", "/p", wh);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  // The address stands inside an HTML attribute here, so its "&" has to appear as "&amp;", unlike
  // in the Location field above.
  EXPECT_NE(page.body.find("http-equiv=\"refresh\" content=\"0;url=https://ctl.example/auth/entry?domain=app.example&amp;state="),
            std::string::npos)
      << page.body;
  EXPECT_FALSE(SetCookieFor(page.headers, kStateCookie).empty());

  // The callback with that state signs in and returns to "/p?q=1".
  http::Headers ch;
  // Cuts the Set-Cookie value at the first ";" to get the bare name and value, which is what a
  // browser sends back.
  ch.Add("Cookie", sc.substr(0, sc.find(';')));
  auto cb = Do("GET", fmt::format("/.kestramar/callback?code=c1&state={}", state), ch);
  EXPECT_EQ(cb.status, 303);
  EXPECT_EQ(cb.headers.Get("Location"), "/p?q=1");
  EXPECT_EQ(cb.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(SetCookieFor(cb.headers, kStateCookie),
            fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", kStateCookie));
  const auto session = SetCookieFor(cb.headers, kEntryCookie);
  EXPECT_TRUE(session.starts_with(fmt::format("{}=tok-c1; Path=/; Expires=", kEntryCookie))) << session;
  EXPECT_TRUE(session.ends_with(" GMT; Secure; HttpOnly; SameSite=Lax")) << session;
  // Remembered: the next request costs no check.
  auto served = WithSession("tok-c1");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(calls_.load(), 0);

  // A request URI too long for the state cookie is saved as "/".
  auto longer = Do("GET", "/" + std::string(4000, 'x'));
  const auto lsc = SetCookieFor(longer.headers, kStateCookie);
  EXPECT_NE(lsc.find(".Lw;"), std::string::npos) << lsc.substr(0, 80);
}

TEST_F(EntrySessionTest, CallbackRefusalsAndFailures) {
  p_ = Make();
  // An invented state, 32 characters long like a real one, which the proxy never issued. The cases
  // that get past the comparison show that a match between cookie and query is what counts.
  const std::string state = "Zx9_-Zx9_-Zx9_-Zx9_-Zx9_-Zx9_-Zx";
  auto cookie = [&](std::string v) {
    http::Headers h;
    if (!v.empty()) h.Add("Cookie", std::string(kStateCookie) + "=" + v);
    return h;
  };
  const std::string mismatch = std::string(kStateMismatchText) + "\n";
  struct Case {
    std::string name, cookie, query;
    int status;
    std::string body;
  };
  // Same length as the state, with only the last character changed from "x" to "y", so a
  // comparison that stopped early would let it through.
  std::string oneOff = state;
  oneOff.back() = 'y';
  // In the empty case cookie and query agree, both being empty, and the callback is still a
  // mismatch: equality alone is not enough. The last two cases have a matching state and fail at
  // the redeem.
  for (const auto& c : std::vector<Case>{
           {"no cookie", "", "code=c&state=" + state, 400, mismatch},
           {"empty state part", ".Lw", "code=c&state=", 400, mismatch},
           {"one character differs", oneOff + ".Lw", "code=c&state=" + state, 400, mismatch},
           {"no control client", state + ".Lw", "code=noclient&state=" + state, 502,
            std::string(kLoginUnreachableText) + "\n"},
           {"server unreachable", state + ".Lw", "code=down&state=" + state, 502,
            std::string(kLoginUnreachableText) + "\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", "/.kestramar/callback?" + c.query, cookie(c.cookie));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Only the unreachable server is logged.
  std::vector<std::string> redeemLogs;
  for (auto& l : Logs()) {
    if (l.starts_with("entry: redeem: ")) redeemLogs.push_back(l);
  }
  EXPECT_EQ(redeemLogs, (std::vector<std::string>{"entry: redeem: dial control: connection refused"}));

  // A refused code starts a new round from the callback itself.
  auto again = Do("GET", "/.kestramar/callback?code=refused&state=" + state, cookie(state + ".Lw"));
  EXPECT_EQ(again.status, 303);
  EXPECT_TRUE(std::string(again.headers.Get("Location")).starts_with("https://ctl.example/auth/entry?"));
}

// The control errors of the hand-off table: the restart codes start a new
// round (at a check and at a redeem), any other refusal is a 502.
TEST_F(EntrySessionTest, ControlErrorsRestartOrFailAsTheTableSays) {
  p_ = Make();
  const auto table = Handoff();
  std::vector<std::string> restartOn;
  for (const auto& c : table.at("callback").at("restartOn").as_array()) restartOn.emplace_back(c.as_string());
  const std::string state = "Zx9_-Zx9_-Zx9_-Zx9_-Zx9_-Zx9_-Zx";
  for (const auto& c : table.at("controlErrors").as_array()) {
    const std::string code(c.at("code").as_string());
    SCOPED_TRACE(code);
    const bool restarts = std::find(restartOn.begin(), restartOn.end(), code) != restartOn.end();
    {
      // The refusal is set under the lock before the mode changes, since the scripted check reads
      // both values on another thread.
      std::lock_guard lock(mu_);
      refusal_ = code;
      refusalStatus_ = static_cast<int>(c.at("status").as_int64());
    }
    mode_ = Mode::kRefuses;
    // Each code gets a token of its own, so the request finds no cached session and has to ask the
    // server.
    EXPECT_EQ(WithSession("t-" + code).status, restarts ? 303 : 502);
    http::Headers h;
    h.Add("Cookie", std::string(kStateCookie) + "=" + state + ".Lw");
    // The redeem script strips the five characters of "code:" and refuses with the rest. It uses
    // 403 whatever status the table lists for that code.
    auto cb = Do("GET", "/.kestramar/callback?code=code:" + code + "&state=" + state, h);
    EXPECT_EQ(cb.status, restarts ? 303 : 502);
    if (restarts) {
      EXPECT_TRUE(std::string(cb.headers.Get("Location")).starts_with("https://ctl.example/auth/entry?"));
    }
  }
}

TEST_F(EntrySessionTest, IdentityHeadersAreOursAndOwnCookiesNeverReachTheApplication) {
  p_ = Make();
  // Seeds the cache directly, so the requests below are served without a check, as the zero count
  // at the end of the test confirms.
  p_->remember("tok", "app.example", std::make_shared<const controlproto::EntrySession>(Session("tok")));
  http::Headers h;
  h.Add("Cookie", "theme=dark; " + std::string(kEntryCookie) + "=tok; " + std::string(kStateCookie) + "=s.x");
  h.Add("X-Kestramar-User", "forged");
  h.Add("x-kestramar-groups", "admins");
  auto a = Do("GET", "/x?y=1", h);
  EXPECT_EQ(a.status, 200);
  // The forged user is replaced. The session has no groups, so the groups field arrives set but
  // empty instead of carrying "admins", and the lower-case spelling made no difference. Of the
  // cookies only the application's own is left.
  EXPECT_EQ(a.body, "user=u1|email=u1@example.com|groups=set:|assertion=signed|cookie=theme=dark|path=/x?y=1");

  // Public paths: no session needed, no identity, forged fields still gone.
  http::Headers pub;
  pub.Add("X-Kestramar-User", "forged");
  for (const std::string path : {"/pub/", "/pub/a/b"}) {
    auto p = Do("GET", path, pub);
    EXPECT_EQ(p.body, "user=|email=|groups=unset:|assertion=|cookie=|path=" + path) << path;
  }
  // Neither the empty pattern nor "*" alone opens anything.
  EXPECT_EQ(Do("GET", "/other").status, 303);

  // Unknown host.
  auto none = Do("GET", "/", {}, "nowhere.example");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, std::string(kNotServedText) + "\n");

  // Logout deletes only the cookie: the same token is still served.
  auto out = Do("POST", "/.kestramar/logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers.Get("Location"), "/");
  EXPECT_EQ(SetCookieFor(out.headers, kEntryCookie),
            fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", kEntryCookie));
  EXPECT_EQ(WithSession().status, 200);
  EXPECT_EQ(calls_.load(), 0);
}

// Every state of a cached session against every answer of the server.
TEST_F(EntrySessionTest, SessionStatesAgainstTheServersAnswers) {
  enum Want { kServed, kLogin, k502 };
  struct State {
    std::string name;
    bool seeded;
    std::chrono::seconds life;   // of the seeded session
    std::chrono::seconds later;  // from the seeding to the request
    bool strict;
  };
  // The check interval is 60 s. At 10 s the cached session is used as it is; at 50 s it is still
  // served at once, with one check behind it. At 90 s the request waits for the check, and if the
  // server gives no answer only the state that is not strict is still served. At 301 s, or past
  // the session's own expiry, there is no such grace.
  const std::vector<State> states = {
      {"absent", false, seconds(3600), seconds(0), false},
      {"fresh", true, seconds(3600), seconds(10), false},
      {"last quarter", true, seconds(3600), seconds(50), false},
      {"stale in grace", true, seconds(3600), seconds(90), false},
      {"strict", true, seconds(3600), seconds(90), true},
      {"beyond grace", true, seconds(3600), seconds(301), false},
      {"expires before the interval", true, seconds(30), seconds(40), false},
  };
  const std::vector<std::pair<Mode, std::string>> modes = {
      {Mode::kAnswers, "answers"}, {Mode::kRefuses, "refuses"}, {Mode::kUnreachable, "unreachable"}, {Mode::kSlow, "slow"}};
  // want[state][mode], calls[state] (every mode makes the same calls).
  const std::vector<std::vector<Want>> want = {
      {kServed, kLogin, k502, k502},        {kServed, kServed, kServed, kServed},
      {kServed, kServed, kServed, kServed}, {kServed, kLogin, kServed, kServed},
      {kServed, kLogin, k502, k502},        {kServed, kLogin, k502, k502},
      {kServed, kLogin, k502, k502},
  };
  const std::vector<int> calls = {1, 0, 1, 1, 1, 1, 1};
  for (std::size_t si = 0; si < states.size(); ++si) {
    for (std::size_t mi = 0; mi < modes.size(); ++mi) {
      const auto& st = states[si];
      SCOPED_TRACE(st.name + " / " + modes[mi].second);
      clock_.Advance(std::chrono::hours(2));  // ends what the last case left waiting
      ASSERT_TRUE(ended_.WaitFor(0, std::chrono::milliseconds(10'000)));
      // A new proxy for each case, so neither cached sessions nor a remembered failure carries
      // over.
      p_ = Make(st.strict);
      {
        std::lock_guard lock(mu_);
        logs_.clear();
      }
      calls_ = 0;
      mode_ = modes[mi].first;
      if (st.seeded) p_->remember("tok", "app.example", std::make_shared<const controlproto::EntrySession>(Session("tok", st.life)));
      clock_.Advance(st.later);
      // Counted before the request starts, so the wait below looks only for the three timers that
      // the request adds.
      const auto armed = clock_.ArmedTimers();
      // The request runs on its own thread because it may block until this one advances the clock.
      auto fut = std::async(std::launch::async, [&] { return WithSession(); });
      // By index in states: the absent session and those from "stale in grace" on wait for the
      // server. "Fresh" and "last quarter", 1 and 2, are answered from the cache, so there is no
      // wait to end.
      const bool waits = si == 0 || si >= 3;
      if (modes[mi].first == Mode::kSlow && waits) {
        // The wait's timer, the call's time-out and the scripted sleep.
        ASSERT_TRUE(clock_.WaitArmedTimers(armed + 3, seconds(10)));
        clock_.Advance(kCheckWait);
      }
      auto a = fut.get();
      const int wantStatus = want[si][mi] == kServed ? 200 : want[si][mi] == kLogin ? 303 : 502;
      EXPECT_EQ(a.status, wantStatus) << a.body;
      // In the last quarter the check runs behind the answer and may start after it, so the count
      // is waited for before it is compared exactly.
      ASSERT_TRUE(calls_.WaitFor(calls[si]));
      // The slow check of the last quarter is the exception: nothing has moved the clock since it
      // started, so it is still asleep. The two-hour jump of the next case, or of TearDown, ends
      // it.
      if (modes[mi].first != Mode::kSlow || si != 2) {
        ASSERT_TRUE(ended_.WaitFor(0, std::chrono::milliseconds(10'000)));
      }
      EXPECT_EQ(calls_.load(), calls[si]);
      // The grace line belongs to a stale session served because the server gave no answer. A
      // refusal is an answer and leads to the login instead.
      const bool grace = si == 3 && (modes[mi].first == Mode::kUnreachable || modes[mi].first == Mode::kSlow);
      EXPECT_EQ(Grace().size(), grace ? 1u : 0u);
      if (wantStatus == 502) {
        auto logs = Logs();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                                [](const std::string& l) { return l.starts_with("entry: session check: "); }));
      }
    }
  }
}

TEST_F(EntrySessionTest, ConcurrentStaleRequestsShareOneCallAndAFailureSparesTheNextWaits) {
  p_ = Make();
  mode_ = Mode::kSlow;
  p_->remember("tok", "app.example", std::make_shared<const controlproto::EntrySession>(Session("tok")));
  // Far enough past the last check that the cached session cannot be served in grace, so both
  // requests have to wait for the server.
  clock_.Advance(seconds(301));
  const auto armed = clock_.ArmedTimers();
  auto a = std::async(std::launch::async, [&] { return WithSession(); });
  auto b = std::async(std::launch::async, [&] { return WithSession(); });
  // Two waits, one call with its time-out and its sleep.
  ASSERT_TRUE(clock_.WaitArmedTimers(armed + 4, seconds(10)));
  clock_.Advance(kCheckWait);
  EXPECT_EQ(a.get().status, 502);
  EXPECT_EQ(b.get().status, 502);
  EXPECT_EQ(calls_.load(), 1);

  // In grace, a failed check spares the requests of the next 5 s their
  // wait; one that comes after 1 s also starts one background check.
  ASSERT_TRUE(ended_.WaitFor(0, std::chrono::milliseconds(10'000)));
  p_ = Make();
  mode_ = Mode::kUnreachable;
  calls_ = 0;
  p_->remember("tok", "app.example", std::make_shared<const controlproto::EntrySession>(Session("tok")));
  clock_.Advance(seconds(90));
  // This request waits for the check, sees it fail and is served in grace. That failure starts the
  // 1 s and 5 s periods that the next two requests fall into.
  EXPECT_EQ(WithSession().status, 200);
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(WithSession().status, 200);  // at once, within 1 s: no call
  EXPECT_EQ(calls_.load(), 1);
  // Two seconds after the failure is past 1 s but within 5 s: the request is served without
  // waiting and a second check starts behind it.
  clock_.Advance(seconds(2));
  EXPECT_EQ(WithSession().status, 200);
  ASSERT_TRUE(calls_.WaitFor(2));
  ASSERT_TRUE(ended_.WaitFor(0, std::chrono::milliseconds(10'000)));
  EXPECT_EQ(calls_.load(), 2);
  // One grace line for the three requests (30 s between lines).
  EXPECT_EQ(Grace(), (std::vector<std::string>{
                         "entry: login service unreachable; served 1 requests on checked sessions (grace), the last "
                         "for app.example"}));

  // The host is part of the key.
  mode_ = Mode::kAnswers;
  calls_ = 0;
  EXPECT_EQ(WithSession("tok", "other.example").status, 200);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(EntrySessionTest, TheCacheIsSweptAboveTenThousandAndNeverPassesItsCap) {
  p_ = Make();
  auto s = std::make_shared<const controlproto::EntrySession>(Session("t"));
  // The bound is inclusive, so this stores 10,001 sessions. That is above the sweep's threshold,
  // but none is past its grace yet and all of them stay.
  for (int i = 0; i <= 10'000; ++i) p_->remember(fmt::format("t{}", i), "app.example", s);
  EXPECT_EQ(p_->cachedSessions(), 10'001u);
  clock_.Advance(kGrace + seconds(1));
  p_->remember("new", "app.example", s);
  EXPECT_EQ(p_->cachedSessions(), 1u);

  // At the cap the entry checked longest ago goes (the sweep finds none
  // past its grace).
  p_->remember("first", "app.example", s);
  clock_.Advance(seconds(1));
  // Starts at the two entries already held, "new" and "first", and fills up to exactly
  // kMaxSessions. The fillers are one second younger than those two.
  for (std::size_t i = p_->cachedSessions(); i < kMaxSessions; ++i) p_->remember(fmt::format("c{}", i), "app.example", s);
  EXPECT_EQ(p_->cachedSessions(), kMaxSessions);
  p_->remember("one more", "app.example", s);
  EXPECT_EQ(p_->cachedSessions(), kMaxSessions);
  EXPECT_TRUE(p_->cached("one more", "app.example"));
  // "new" and "first" were stored at the same clock time, so either may be the one that goes. The
  // check only demands that not both are left.
  EXPECT_FALSE(p_->cached("new", "app.example") && p_->cached("first", "app.example"));
}

}  // namespace
}  // namespace kestramar::agent
