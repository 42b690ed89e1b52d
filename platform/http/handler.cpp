#include "platform/http/handler.h"

#include <memory>

namespace kestramar::http {
namespace {

Task<void> RunPlain(std::shared_ptr<const PlainFunc> fn, ResponseWriter& w, Request& r) {
  (*fn)(w, r);
  co_return;
}

Task<void> RunBlockingFunc(std::shared_ptr<const PlainFunc> fn, ResponseWriter& w, Request& r) {
  co_await r.RunBlocking([&] { (*fn)(w, r); });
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

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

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

void WriteNotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

Handler NotFoundHandler() { return ServeNotFound; }

}  // namespace kestramar::http
