#pragma once
// Handlers and middleware.
//
// A handler is a coroutine. Plain functions become handlers through Plain
// (run in place on the network thread: quick, never blocking) or Blocking
// (run on the worker pool: database work, hashing, outbound calls; a pool
// that is stopping runs nothing more, and the request is answered 503).

#include <functional>
#include <optional>
#include <string>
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
// The answer to a failed body read: 413 for kBodyTooLarge, 503 for
// kBodyBudgetExhausted, 408 for kBodyTimeout, 400 otherwise.
void WriteBodyFailure(ResponseWriter& w, const base::Failure& f);
// Reads the body up to the request's BodyLimit(); when that fails, answers
// with WriteBodyFailure and gives nothing.
Task<std::optional<std::string>> ReadBodyOrAnswer(ResponseWriter& w, Request& r);
// Turns away, unread, a body that a handler taking at most `limit` bytes
// (0: none) cannot accept: answers 413 and returns true.
bool RefuseBodyOverLimit(ResponseWriter& w, Request& r, std::size_t limit);
// 404 "404 page not found".
void WriteNotFound(ResponseWriter& w);
Handler NotFoundHandler();

}  // namespace kestramar::http
