#pragma once
// A request router over path templates.
//
// Patterns are split at "/" into segments: a literal segment, "{name}"
// (one non-empty segment, read back with Request::PathValue) or a final
// "*" (the rest of the path, possibly empty, read back as PathValue("*")).
// Literal segments win over "{name}", which wins over "*". A path that has
// routes, but none for the request's method, is answered 405 with one Allow
// header per method the path has and an empty body; a path with no route
// goes to the not-found handler (404 "404 page not found" by default).
//
// Routes and middleware are registered before the router serves; after
// that it is only read, from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace kestramar::http {

class Router;

// Routes under a common prefix with middleware of their own, which runs
// only for the group's routes, after the router's middleware.
class RouteGroup {
 public:
  // Middleware must come before the group's routes (a later Use throws
  // std::logic_error).
  RouteGroup& Use(Middleware mw);
  RouteGroup& Handle(std::string_view pattern, Handler h);  // any method
  RouteGroup& Method(std::string_view method, std::string_view pattern, Handler h);
  RouteGroup& Get(std::string_view pattern, Handler h) { return Method("GET", pattern, std::move(h)); }
  RouteGroup& Post(std::string_view pattern, Handler h) { return Method("POST", pattern, std::move(h)); }
  RouteGroup& Put(std::string_view pattern, Handler h) { return Method("PUT", pattern, std::move(h)); }
  RouteGroup& Patch(std::string_view pattern, Handler h) { return Method("PATCH", pattern, std::move(h)); }
  RouteGroup& Delete(std::string_view pattern, Handler h) { return Method("DELETE", pattern, std::move(h)); }
  // A nested group: prefix and middleware add to this group's.
  RouteGroup Group(std::string_view prefix);
  RouteGroup& Route(std::string_view prefix, const std::function<void(RouteGroup&)>& fn);

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mws)
      : router_(router), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mws_;
  bool has_routes_ = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around everything the router answers, including not-found
  // and 405 answers; it must come before the routes.
  Router& Use(Middleware mw);
  Router& Handle(std::string_view pattern, Handler h) { return Method("", pattern, std::move(h)); }
  // `method` empty means any method.
  Router& Method(std::string_view method, std::string_view pattern, Handler h);
  Router& Get(std::string_view pattern, Handler h) { return Method("GET", pattern, std::move(h)); }
  Router& Post(std::string_view pattern, Handler h) { return Method("POST", pattern, std::move(h)); }
  Router& Put(std::string_view pattern, Handler h) { return Method("PUT", pattern, std::move(h)); }
  Router& Patch(std::string_view pattern, Handler h) { return Method("PATCH", pattern, std::move(h)); }
  Router& Delete(std::string_view pattern, Handler h) { return Method("DELETE", pattern, std::move(h)); }
  RouteGroup Group(std::string_view prefix);
  Router& Route(std::string_view prefix, const std::function<void(RouteGroup&)>& fn);
  Router& NotFound(Handler h);

  Task<void> Serve(ResponseWriter& w, Request& r) const;

  struct Impl;

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
};

// A handler that serves through `router`, keeping it alive.
Handler AsHandler(std::shared_ptr<const Router> router);

}  // namespace kestramar::http
