#pragma once
// Handlers and middleware.
//
// A handler is a coroutine. Plain functions become handlers through Plain
// (run in place on the network thread: quick, never blocking) or Blocking
// (run on the worker pool: database work, hashing, outbound calls).

#include <functional>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/task.h"

namespace kestramar::http {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;
using PlainFunc = std::function<void(ResponseWriter&, Request&)>;

Handler Plain(PlainFunc fn);
Handler Blocking(PlainFunc fn);

// Wraps `h` in `mws`, the first one outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

// The reason phrase of a status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// A plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the text and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void WriteNotFound(ResponseWriter& w);
Handler NotFoundHandler();

}  // namespace kestramar::http
