#pragma once
// Registration of the REST API's routes: HandlerWithOptions puts one route
// per operation on a router, each calling its binder of one shared
// ServerInterfaceWrapper (server_wrapper.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/failure.h"
#include "platform/http/handler.h"

namespace kestramar::http {
class Router;
}

namespace kestramar::apigen {

class ServerInterface;

// Wraps an operation's handler, per request.
using MiddlewareFunc = http::Middleware;
// Receives every binding failure (param_errors.h); it writes the answer.
using ErrorHandler = std::function<void(http::ResponseWriter&, http::Request&, const base::Failure&)>;

struct ChiServerOptions {
  // Put in front of every path template ("/api/v1").
  std::string BaseURL;
  // The router to register on; none: a new router.
  std::shared_ptr<http::Router> BaseRouter;
  // Around every operation's handler, the last one outermost.
  std::vector<MiddlewareFunc> Middlewares;
  // None: DefaultErrorHandler.
  ErrorHandler ErrorHandlerFunc;
  // The longest request body any route takes; each handler reads its body
  // with its own, smaller or equal, limit.
  std::size_t MaxBodyBytes = std::size_t{1} << 20;
};

// 400 with the failure's text and a line feed, as "text/plain;
// charset=utf-8" with "X-Content-Type-Options: nosniff".
void DefaultErrorHandler(http::ResponseWriter& w, http::Request& r, const base::Failure& failure);

// Registers a route for every operation on the options' router (GET, POST,
// PUT, PATCH and DELETE only, pattern BaseURL + template, each in a route
// group of its own that adds no middleware), grouped by area, and returns
// the router as a handler. Router-wide middleware must be on the router
// before: it refuses middleware after its first route.
http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, ChiServerOptions options);

}  // namespace kestramar::apigen
