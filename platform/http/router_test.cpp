#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/base/worker_pool.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::http {
namespace {

Handler Text(std::string text) {
  return Plain([text](ResponseWriter& w, Request& r) {
    std::string body = text;
    for (auto name : {"slug", "id", "*"}) {
      if (!r.PathValue(name).empty()) body += std::string(" ") + name + "=" + std::string(r.PathValue(name));
    }
    w.Write(body);
  });
}

Recorder Dispatch(const Router& router, std::string method, std::string target) {
  Request r(std::move(method), std::move(target));
  Recorder w;
  ServeRecorded([&](ResponseWriter& rw, Request& rr) { return router.Serve(rw, rr); }, r, w);
  return w;
}

TEST(Router, MatchesTemplatesByPrecedence) {
  Router router;
  router.Get("/healthz", Text("health"));
  router.Get("/users/me", Text("me"));
  router.Get("/users/{id}", Text("user"));
  router.Handle("/o/{slug}/oauth/*", Text("oauth"));
  router.Get("/files/*", Text("files"));
  router.Get("/", Text("root"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/users/me", 200, "me"},
      {"GET", "/users/alice", 200, "user id=alice"},
      {"GET", "/users/a%20b", 200, "user id=a b"},
      {"GET", "/users/", 404, "404 page not found\n"},
      {"POST", "/o/acme/oauth/token", 200, "oauth slug=acme *=token"},
      {"GET", "/o/acme/oauth/", 200, "oauth slug=acme"},
      {"GET", "/o/acme/oauth", 404, "404 page not found\n"},
      {"GET", "/files/a/b/c.txt?x=1", 200, "files *=a/b/c.txt"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Dispatch(router, c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
}

TEST(Router, MethodNotAllowedListsEachMethodOnce) {
  Router router;
  router.Get("/healthz", Text("ok"));
  router.Get("/items/{id}", Text("get"));
  router.Put("/items/{id}", Text("put"));
  router.Delete("/items/special", Text("delete"));

  auto w = Dispatch(router, "POST", "/healthz");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.headers().Values("Allow"), (std::vector<std::string_view>{"GET", "HEAD"}));

  // Both the literal and the template route match: their methods merge,
  // and a method of the less specific route is still served.
  w = Dispatch(router, "POST", "/items/special");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Values("Allow"), (std::vector<std::string_view>{"DELETE", "GET", "HEAD", "PUT"}));
  w = Dispatch(router, "GET", "/items/special");
  EXPECT_EQ(w.body(), "get id=special");
  // HEAD is served by the GET route (the server drops the body).
  w = Dispatch(router, "HEAD", "/items/special");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "get id=special");
}

// A route takes a body only when registered with a limit; the body is read
// by the handler, up to that limit.
TEST(Router, BodiesNeedARouteLimit) {
  Router router;
  Handler echo = [](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadBodyOrAnswer(w, r);
    if (body) w.Write("got " + *body);
  };
  router.Post("/none", echo);
  router.Post("/small", echo, RouteOptions{.max_body_bytes = 8});
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/none", "", 200, "got "},
      {"/none", "x", 413, "this request takes no body\n"},
      {"/small", "12345678", 200, "got 12345678"},
      {"/small", "123456789", 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    Request r("POST", c.target, {}, c.body);
    Recorder w;
    ServeRecorded([&](ResponseWriter& rw, Request& rr) { return router.Serve(rw, rr); }, r, w);
    EXPECT_EQ(w.status(), c.status) << c.target << " " << c.body;
    EXPECT_EQ(w.body(), c.answer) << c.target << " " << c.body;
  }
}

Middleware Tag(std::string name, std::vector<std::string>* trace) {
  return [name, trace](Handler next) -> Handler {
    return [name, trace, next](ResponseWriter& w, Request& r) -> Task<void> {
      trace->push_back(name);
      w.Header().Add("X-Trace", name);
      co_await next(w, r);
    };
  };
}

TEST(Router, MiddlewareOrderAndGroups) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("outer", &trace));
  router.Use(Tag("inner", &trace));
  router.Route("/scim/v2/{slug}", [&](RouteGroup& g) {
    g.Use(Tag("auth", &trace));
    g.Get("/Users", Text("users"));
    g.Group("/Groups").Use(Tag("groups", &trace)).Get("/{id}", Text("group"));
  });
  router.Get("/plain", Text("plain"));

  auto w = Dispatch(router, "GET", "/scim/v2/acme/Groups/7");
  EXPECT_EQ(w.body(), "group slug=acme id=7");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "auth", "groups"}));

  trace.clear();
  w = Dispatch(router, "GET", "/plain");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));

  // Router middleware also wraps the not-found and 405 answers; group
  // middleware does not.
  trace.clear();
  w = Dispatch(router, "POST", "/scim/v2/acme/Users");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  trace.clear();
  w = Dispatch(router, "GET", "/missing");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().Values("X-Trace"), (std::vector<std::string_view>{"outer", "inner"}));

  EXPECT_THROW(router.Use(Tag("late", &trace)), std::logic_error);
}

TEST(Router, CustomNotFoundAndBlockingHandlers) {
  base::WorkerPool pool(2);
  Router router;
  router.NotFound(Plain([](ResponseWriter& w, Request& r) { w.Write("spa " + r.Path()); }));
  router.Get("/slow", Blocking([](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.Write("from pool");
  }));
  router.Get("/boom", Blocking([](ResponseWriter&, Request&) { throw std::runtime_error("bad"); }));

  auto w = Dispatch(router, "GET", "/some/page");
  EXPECT_EQ(w.body(), "spa /some/page");

  Request r("GET", "/slow");
  r.SetPool(&pool);
  Recorder rec;
  ServeRecorded([&](ResponseWriter& rw, Request& rr) { return router.Serve(rw, rr); }, r, rec);
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.body(), "from pool");

  // A fault on the pool comes back to the awaiting coroutine.
  Request boom("GET", "/boom");
  boom.SetPool(&pool);
  Recorder rec2;
  EXPECT_THROW(ServeRecorded([&](ResponseWriter& rw, Request& rr) { return router.Serve(rw, rr); }, boom, rec2),
               std::runtime_error);
}

// A literal segment beats a template parameter whichever was registered
// first; each value is decoded from its own raw segment, so an escaped "/"
// stays inside one value.
TEST(Router, LiteralsBeatParametersInEitherOrderAndValuesKeepEscapedSlashes) {
  for (bool literal_first : {true, false}) {
    Router router;
    auto icon = Plain([](ResponseWriter& w, Request& r) { w.Write("selfhst " + std::string(r.PathValue("file"))); });
    auto app = Plain([](ResponseWriter& w, Request& r) { w.Write("app " + std::string(r.PathValue("slug"))); });
    if (literal_first) {
      router.Get("/public/app-icons/selfhst/{file}", icon);
      router.Get("/public/app-icons/{slug}", app);
    } else {
      router.Get("/public/app-icons/{slug}", app);
      router.Get("/public/app-icons/selfhst/{file}", icon);
    }
    struct Case {
      std::string target, body;
      int status;
    } cases[] = {
        {"/public/app-icons/selfhst/home.png", "selfhst home.png", 200},
        {"/public/app-icons/selfhst", "app selfhst", 200},
        {"/public/app-icons/grafana", "app grafana", 200},
        {"/public/app-icons/a%2Fb", "app a/b", 200},
        {"/public/app-icons/selfhst/x%2F..%2Fy.svg", "selfhst x/../y.svg", 200},
        {"/public/app-icons/a/b", "404 page not found\n", 404},
    };
    for (const auto& c : cases) {
      auto w = Dispatch(router, "GET", c.target);
      EXPECT_EQ(w.status(), c.status) << c.target << " literal first " << literal_first;
      EXPECT_EQ(w.body(), c.body) << c.target << " literal first " << literal_first;
    }
    EXPECT_THROW(router.Use([](Handler next) { return next; }), std::logic_error);
    ASSERT_EQ(router.Routes().size(), 2u);
    EXPECT_EQ(router.Routes()[0].pattern,
              literal_first ? "/public/app-icons/selfhst/{file}" : "/public/app-icons/{slug}");
  }
}

// A value whose segment does not percent-decode is set as received and
// marked: DecodedPathValue refuses it, while the same text decoded from a
// valid escape passes.
TEST(Router, MarksValuesThatDoNotDecode) {
  auto show = Plain([](ResponseWriter& w, Request& r) {
    std::string body;
    for (auto name : {"id", "x", "*"}) {
      if (r.PathValue(name).empty()) continue;
      auto d = DecodedPathValue(r, name);
      body += std::string(name) + "=" + std::string(r.PathValue(name)) + (d ? " " : "(" + d.error().message() + ") ");
    }
    w.Write(body);
  });
  Router router;
  router.Get("/items/{id}", show);
  router.Get("/items/{id}/files/*", show);
  // A router serving through another: the inner match decides the marks of
  // the values it sets and keeps the others.
  auto inner = std::make_shared<Router>();
  inner->Get("/nested/{x}/{id}", show);
  inner->Get("/nested/{x}/{id}/{y}", show);
  router.Get("/nested/{id}/{x}", AsHandler(inner));
  router.Get("/nested/{id}/{x}/*", AsHandler(inner));

  struct Case {
    std::string target, body;
  } cases[] = {
      {"/items/a%20b", "id=a b "},
      {"/items/%zz", "id=%zz(invalid URL escape) "},
      {"/items/%4", "id=%4(invalid URL escape) "},
      {"/items/a%", "id=a%(invalid URL escape) "},
      {"/items/%25zz", "id=%zz "},
      {"/items/7/files/a%zz/b", "id=7 *=a%zz/b(invalid URL escape) "},
      {"/items/%zz/files/a%2Fb", "id=%zz(invalid URL escape) *=a/b "},
      {"/nested/%zz/ok", "id=ok x=%zz(invalid URL escape) "},
      {"/nested/ok/%zz", "id=%zz(invalid URL escape) x=ok "},
      {"/nested/a/b/%zz", "id=b x=a *=%zz(invalid URL escape) "},
  };
  for (const auto& c : cases) {
    auto w = Dispatch(router, "GET", c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

// An installed method-not-allowed handler replaces the 405, inside the
// router's middleware; paths without routes still go to not-found.
TEST(Router, MethodNotAllowedHandlerReplacesThe405) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Tag("mw", &trace));
  router.NotFound(Plain([](ResponseWriter& w, Request&) { WriteError(w, 404, "no such path"); }));
  router.MethodNotAllowed(Plain([](ResponseWriter& w, Request& r) { WriteError(w, 404, "no " + r.Method()); }));
  router.Get("/items/{id}", Text("get"));
  router.Route("/g", [](RouteGroup& g) { g.Post("/x", Text("post")); });

  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/items/7", "get id=7", 200},
      {"HEAD", "/items/7", "get id=7", 200},
      {"DELETE", "/items/7", "no DELETE\n", 404},
      {"GET", "/g/x", "no GET\n", 404},
      {"GET", "/nothing", "no such path\n", 404},
  };
  for (const auto& c : cases) {
    trace.clear();
    auto w = Dispatch(router, c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    EXPECT_TRUE(w.headers().Values("Allow").empty()) << c.method << " " << c.target;
    EXPECT_EQ(trace, std::vector<std::string>{"mw"}) << c.method << " " << c.target;
  }
  ASSERT_EQ(router.Routes().size(), 2u);
  EXPECT_EQ(router.Routes()[1].method, "POST");
  EXPECT_EQ(router.Routes()[1].pattern, "/g/x");
}

TEST(Request, TargetsAndQueries) {
  Request r("GET", "http://example.test/a%2Fb/c?x=1&y=a+b%21&flag&x=2");
  EXPECT_EQ(r.RawPath(), "/a%2Fb/c");
  EXPECT_EQ(r.Path(), "/a/b/c");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("y"), "a b!");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("z"), std::nullopt);
  EXPECT_FALSE(DecodePath("/bad%zz").has_value());
  EXPECT_FALSE(DecodePath("/bad%4").has_value());
}

}  // namespace
}  // namespace kestramar::http
