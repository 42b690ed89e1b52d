#pragma once
// The HTTPS front: the outer chain (request id, fault guard, security
// headers), the split to the REST API, the route table with the console
// as its last resort, and the plain listener's handlers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/http/file_server.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace kestramar::server {

// The request id in a request's context (the HTTP layer's key, so that its
// own records name the request too).
using http::kRequestIDKey;
std::string_view RequestID(const base::Context& ctx);

// The components behind the route table. An empty handler is a component
// that is not part of this build or not running: its routes answer 404.
struct FrontComponents {
  http::Handler api;                               // everything under "/api/v1/"
  std::function<void(http::RouteGroup&)> scim;     // routes under "/scim/v2/{slug}"
  http::Handler authCallback;                      // GET "/auth/callback"
  http::Handler authEntry;                         // GET "/auth/entry"
  http::Handler oidc;                              // "/o/{slug}/.well-known/..." and "/o/{slug}/oauth/*"
  http::Handler ctrl;                              // GET "/ctrl/v1/key" and "/ctrl/v1"
  http::Handler serveRelay;                        // "/relay", "/relay/probe", "/relay/latency-check", "/generate_204"
  std::shared_ptr<const http::FileSystem> console;  // the console's files (see ConsoleFiles)
};

// The outer chain's middleware, outermost first.
http::Middleware requestID();
http::Middleware recoverer(base::Logger log);
http::Middleware securityHeaders();

// The console: files of the set with their caching and content security
// policy, the index page for everything else.
http::Handler spa(std::shared_ptr<const http::FileSystem> files);

// The whole HTTPS handler.
http::Handler FrontHandler(const base::Logger& log, FrontComponents c);

// 308 to the public URL (trailing slashes removed) plus the request's path
// and query (RedirectPath); 400 for a target of any other form.
http::Handler redirectHTTPS(std::function<std::string()> public_url);
// The path and query that a redirect appends to the public URL: an
// origin-form target ("/p?q") as received, the path and query of an
// absolute-form one ("http://h/p?q"); nothing for any other form
// ("@evil.example/", "h:80", "*").
std::optional<std::string> RedirectPath(std::string_view target);

// Offers a plain request for a name the server does not own to the
// built-in gateway's entry proxy; `offer` resolves to true when it took the
// request. Without a gateway (`offer` empty) every request goes to `next`.
using EntryOffer = std::function<http::Task<bool>(http::ResponseWriter&, http::Request&)>;
http::Handler plainHTTP(std::function<std::string()> public_url, EntryOffer offer, http::Handler next);

// The console's file set: `built` when it holds "index.html", otherwise a
// set of one placeholder page saying that the console was not built.
std::shared_ptr<const http::FileSystem> ConsoleFiles(std::shared_ptr<const http::FileSystem> built);

inline constexpr std::string_view kConsolePolicy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
inline constexpr std::string_view kSvgPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

}  // namespace kestramar::server
