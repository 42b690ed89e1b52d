#include "platform/http/handler.h"

#include "platform/http/status.h"

#include <memory>

namespace kestramar::http {
namespace {

Task<void> RunPlain(std::shared_ptr<const PlainFunc> fn, ResponseWriter& w, Request& r) {
  (*fn)(w, r);
  co_return;
}

Task<void> RunBlockingFunc(std::shared_ptr<const PlainFunc> fn, ResponseWriter& w, Request& r) {
  auto ran = co_await r.RunBlocking([&] { (*fn)(w, r); });
  // Only a stopping pool refuses work: the server is going down.
  if (!ran && !w.HeaderWritten()) WriteError(w, 503, "server shutting down");
}

Task<void> ServeNotFound(ResponseWriter& w, Request&) {
  WriteNotFound(w);
  co_return;
}

}  // namespace

Handler Plain(PlainFunc fn) {
  auto shared = std::make_shared<const PlainFunc>(std::move(fn));
  return [shared](ResponseWriter& w, Request& r) { return RunPlain(shared, w, r); };
}

Handler Blocking(PlainFunc fn) {
  auto shared = std::make_shared<const PlainFunc>(std::move(fn));
  return [shared](ResponseWriter& w, Request& r) { return RunBlockingFunc(shared, w, r); };
}

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::string_view StatusText(int status) { return ReasonPhrase(status); }

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

bool RefuseBodyOverLimit(ResponseWriter& w, Request& r, std::size_t limit) {
  if (!r.HasBody()) return false;
  auto declared = r.DeclaredBodyLength();
  if (limit != 0 && (!declared || *declared <= limit)) return false;
  r.RefuseBody();
  WriteError(w, 413, limit == 0 ? "this request takes no body" : "request body too large");
  return true;
}

void WriteBodyFailure(ResponseWriter& w, const base::Failure& f) {
  if (w.HeaderWritten()) return;
  if (f.Is(kBodyTooLarge)) {
    WriteError(w, 413, "request body too large");
  } else if (f.Is(kBodyBudgetExhausted)) {
    w.Header().Set("Retry-After", "1");
    WriteError(w, 503, "server busy, try again");
  } else if (f.Is(kBodyTimeout)) {
    WriteError(w, 408, "request body timed out");
  } else {
    WriteError(w, 400, "malformed request body");
  }
}

Task<std::optional<std::string>> ReadBodyOrAnswer(ResponseWriter& w, Request& r) {
  auto body = co_await r.ReadBody();
  if (!body) {
    WriteBodyFailure(w, body.error());
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

void WriteNotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

Handler NotFoundHandler() { return ServeNotFound; }

}  // namespace kestramar::http
