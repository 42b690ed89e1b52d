#pragma once
// A request router over path templates.
//
// Patterns are split at "/" into segments: a literal segment, "{name}"
// (one non-empty segment, read back with Request::PathValue) or a final
// "*" (the rest of the path, possibly empty, read back as PathValue("*")).
// Literal segments win over "{name}", which wins over "*". A path that has
// routes, but none for the request's method, is answered 405 with one Allow
// header per method the path has and an empty body, unless a
// method-not-allowed handler is installed; a path with no route goes to the
// not-found handler (404 "404 page not found" by default).
// HEAD is served by the GET route wherever the path has no HEAD route of
// its own (the server drops the body), and Allow lists it beside GET.
//
// A route takes no request body unless registered with a body limit
// (RouteOptions): a request with a body to one that takes none is answered
// 413 without the body being read; a body declared longer than the limit
// likewise. The limit becomes the request's BodyLimit().
//
// Each "{name}" value is percent-decoded from its own raw segment, so an
// escaped "/" stays inside it. A segment that does not decode (a "%" not
// followed by two hexadecimal digits) is set as received and marked, so
// that a handler that must have a decoded value can refuse it
// (DecodedPathValue); the same holds for the rest of the path under "*".
//
// Routes and middleware are registered before the router serves; after
// that it is only read, from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace kestramar::http {

class Router;
class RouteGroup;

struct RouteOptions {
  // The longest request body the route reads; 0 takes none.
  std::size_t max_body_bytes = 0;
};

// The registration calls that Router and RouteGroup share, each in terms of
// the class's own Method and Group.
template <class Self>
class RouteRegistrar {
 public:
  // Any method.
  Self& Handle(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("", pattern, std::move(h), o);
  }
  Self& Get(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("GET", pattern, std::move(h), o);
  }
  Self& Post(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("POST", pattern, std::move(h), o);
  }
  Self& Put(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("PUT", pattern, std::move(h), o);
  }
  Self& Patch(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("PATCH", pattern, std::move(h), o);
  }
  Self& Delete(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return self().Method("DELETE", pattern, std::move(h), o);
  }
  // Registers the routes `fn` adds to Group(prefix).
  Self& Route(std::string_view prefix, const std::function<void(RouteGroup&)>& fn) {
    auto g = self().Group(prefix);
    fn(g);
    return self();
  }

 protected:
  RouteRegistrar() = default;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Routes under a common prefix with middleware of their own, which runs
// only for the group's routes, after the router's middleware.
class RouteGroup : public RouteRegistrar<RouteGroup> {
 public:
  // Middleware must come before the group's routes (a later Use throws
  // std::logic_error).
  RouteGroup& Use(Middleware mw);
  // `method` empty means any method.
  RouteGroup& Method(std::string_view method, std::string_view pattern, Handler h, RouteOptions o = {});
  // A nested group: prefix and middleware add to this group's.
  RouteGroup Group(std::string_view prefix);

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mws)
      : router_(router), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mws_;
  bool has_routes_ = false;
};

class Router : public RouteRegistrar<Router> {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around everything the router answers, including not-found
  // and 405 answers; it must come before the routes.
  Router& Use(Middleware mw);
  // `method` empty means any method.
  Router& Method(std::string_view method, std::string_view pattern, Handler h, RouteOptions o = {});
  RouteGroup Group(std::string_view prefix);
  Router& NotFound(Handler h);
  // Answers a path that has routes, but none for the request's method, in
  // place of the 405 with Allow headers.
  Router& MethodNotAllowed(Handler h);

  // Every route, in the order first registered.
  struct RouteInfo {
    std::string method;  // empty: any method
    std::string pattern;
  };
  const std::vector<RouteInfo>& Routes() const;

  Task<void> Serve(ResponseWriter& w, Request& r) const;

  struct Impl;

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
};

// The value of "{name}" (or "*") that the matched route set, as
// Request::PathValue gives it; fails with the decoding failure when the
// router marked the value as one that did not percent-decode.
base::Result<std::string_view> DecodedPathValue(const Request& r, std::string_view name);

// A handler that serves through `router`, keeping it alive.
Handler AsHandler(std::shared_ptr<const Router> router);

}  // namespace kestramar::http
