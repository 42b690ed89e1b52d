/*
 * Turns the operation table into routes on a router and returns that router as one handler. Each
 * route holds the same shared, constant wrapper and a pointer to its operation's binder, so a
 * request passes from the router through the lambda into that binder. The options are consumed
 * during registration, whereas ServeWithMiddlewares builds the middleware chain anew on each call.
 */
#include "internal/api/gen/handler_options.h"

#include <utility>

#include "internal/api/gen/operations.h"
#include "internal/api/gen/server_wrapper.h"
#include "platform/http/router.h"

namespace kestramar::apigen {

ServerInterfaceWrapper::ServerInterfaceWrapper(std::shared_ptr<ServerInterface> handler,
                                               std::vector<MiddlewareFunc> middlewares, ErrorHandler error_handler)
    : Handler(std::move(handler)),
      HandlerMiddlewares(std::move(middlewares)),
      ErrorHandlerFunc(std::move(error_handler)) {}

http::Task<void> ServerInterfaceWrapper::ServeWithMiddlewares(http::ResponseWriter& w, http::Request& r,
                                                              http::Handler core) const {
  // The first middleware wraps the core, each next one the result.
  for (const auto& mw : HandlerMiddlewares) core = mw(std::move(core));
  // With middlewares {A, B} the chain is now B(A(core)), so B is entered first. `core` is a
  // by-value parameter, so the coroutine keeps the chain alive until the awaited task ends.
  co_await core(w, r);
}

void DefaultErrorHandler(http::ResponseWriter& w, http::Request&, const base::Failure& failure) {
  http::WriteError(w, 400, failure.message());
}

http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, ChiServerOptions options) {
  auto router = options.BaseRouter ? std::move(options.BaseRouter) : std::make_shared<http::Router>();
  ErrorHandler on_error = options.ErrorHandlerFunc ? std::move(options.ErrorHandlerFunc) : DefaultErrorHandler;
  auto wrapper = std::make_shared<const ServerInterfaceWrapper>(std::move(si), std::move(options.Middlewares),
                                                                std::move(on_error));
  const auto ops = Operations();
  const auto binders = Binders();
  const http::RouteOptions route_options{.max_body_bytes = options.MaxBodyBytes};
  for (const auto i : RegistrationOrder()) {
    // One index reads both tables, so Binders() must keep the order of Operations(); a shifted
    // entry would send requests to another operation's binder.
    const OperationInfo& op = ops[i];
    const Binder binder = binders[i];
    router->Group("").Method(
        op.method, options.BaseURL + std::string(op.path),
        [wrapper, binder](http::ResponseWriter& w, http::Request& r) { return ((*wrapper).*binder)(w, r); },
        route_options);
  }
  return http::AsHandler(std::move(router));
}

}  // namespace kestramar::apigen
