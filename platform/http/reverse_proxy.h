#pragma once
// A reverse proxy as a handler: each request is rebuilt by a rewrite hook
// into an outbound request, sent over a Transport, and the answer streamed
// back. Hop-by-hop fields (those of RFC 9110 section 7.6.1 and those named
// in Connection) are removed both ways. HTTP/2 clients reach HTTP/1.1
// upstreams. An HTTP/1.1 Upgrade request (WebSocket) is passed on; when the
// upstream answers 101 the client's connection is taken over and the two
// connections are joined.

#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/task.h"
#include "platform/http/transport.h"

namespace kestramar::http {

struct ReverseProxyOptions {
  std::shared_ptr<Transport> transport;
  // Fills in where the request goes (scheme, authority, target, host) and
  // any fields to add or change. It starts as a copy of the inbound
  // request: method, target, Host, the end-to-end fields and the body.
  std::function<void(OutboundRequest& out, const Request& in)> rewrite;
  // Answers a failed exchange; none: 502 "bad gateway".
  std::function<void(ResponseWriter& w, Request& r, const base::Failure& f)> error;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions options);
  // An http::Handler.
  Task<void> operator()(ResponseWriter& w, Request& r) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Removes the hop-by-hop fields from `h`: the fixed ones and those that
// its Connection fields name.
void RemoveHopByHop(Headers& h);

}  // namespace kestramar::http
