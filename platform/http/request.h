#pragma once
// One HTTP request as a handler sees it, whatever protocol carried it.
//
// The body is not read before the handler runs: the handler reads it when it
// wants it (ReadBody, ReadSomeBody), or leaves it, and the server then drains
// a small remainder or closes the connection. The context ends when the
// client goes away (HTTP/2 stream reset or connection loss) or the server
// closes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/headers.h"
#include "platform/http/task.h"

namespace kestramar::base {
class WorkerPool;
}

namespace kestramar::http {

// The id a front end gives each request, kept in the request's context; the
// server's own records about a request (a handler that threw) name it.
inline const base::ContextKey<std::string> kRequestIDKey;

// What TLS negotiated for the connection that carried a request.
struct TlsState {
  std::string server_name;  // as the client sent it (SNI), may be empty
  std::string alpn;         // the negotiated application protocol, may be empty
  std::string version;      // "TLSv1.2", "TLSv1.3"
};

// Splits a request-target into its raw path and raw query. Accepts the
// origin form ("/p?q"), the absolute form ("http://h/p?q") and "*".
void SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query);
// Percent-decodes a path; fails on a malformed escape.
base::Result<std::string> DecodePath(std::string_view raw);
// Percent-decodes a query component, "+" standing for a blank.
base::Result<std::string> DecodeQueryComponent(std::string_view raw);

class Request {
 public:
  Request() = default;
  // A request as a server would build it; the path is decoded from the
  // target (a malformed escape leaves the raw path). A request built with
  // a body reads that body.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});
  // The same in the context `ctx` from the start (a server's request, which
  // then builds no background context only to replace it).
  Request(base::Context ctx, std::string method, std::string target, Headers headers, std::string body = {});
  // Gives back the body bytes it took from the budget.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The request-target exactly as received (path and query).
  const std::string& Target() const { return target_; }
  // The percent-decoded path and the path as received.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;

  const Headers& Header() const { return headers_; }
  Headers& MutableHeader() { return headers_; }
  // The Host header (HTTP/1.1) or the :authority (HTTP/2).
  const std::string& Host() const { return host_; }

  // Whether a body comes with the request (a declared length above 0,
  // chunked, or an HTTP/2 stream the client left open), read or not.
  bool HasBody() const;
  // The length the client declared for what is left of the body, if any.
  std::optional<std::uint64_t> DeclaredBodyLength() const;
  // Reads the whole body, at most `limit` bytes. Fails with kBodyTooLarge
  // when it is longer (without reading it when its length was declared),
  // kBodyBudgetExhausted when the process buffers as many body bytes as it
  // may, kBodyTimeout or kBodyBroken. The bytes count against the budget
  // until the request ends.
  Task<base::Result<std::string>> ReadBody(std::size_t limit);
  // The same up to BodyLimit().
  Task<base::Result<std::string>> ReadBody() { return ReadBody(body_limit_); }
  // ReadBody's outcome when it needs no wait (a body built in, one already
  // read to its end, or one the protocol holds whole); nothing when the body
  // is still arriving and only ReadBody can take it. A handler that calls
  // this first spares the coroutine of ReadBody on its common path.
  std::optional<base::Result<std::string>> ReadBodyNow(std::size_t limit);
  // Reads at least one byte of the body into [buf, buf + size); 0 at its
  // end. For handlers that stream the body elsewhere.
  Task<base::Result<std::size_t>> ReadSomeBody(char* buf, std::size_t size);
  // The body limit of the matched route (0: the route takes no body).
  std::size_t BodyLimit() const { return body_limit_; }
  void SetBodyLimit(std::size_t limit) { body_limit_ = limit; }
  // Turns the body away unread: the protocol will not wait for it (an
  // HTTP/1.1 connection closes after the response).
  void RefuseBody() { body_refused_ = true; }
  bool BodyRefused() const { return body_refused_; }
  // The body the request was built with (requests made in tests); a
  // server's request reads its body with ReadBody.
  const std::string& Body() const { return body_; }
  // Puts back a body that a middleware read whole (a validator that may
  // also have re-encoded it): handlers then read these bytes.
  void ReplaceBody(std::string body) {
    body_ = std::move(body);
    body_off_ = 0;
    body_source_ = nullptr;
  }
  // Replaces the raw query (a middleware that writes in default values).
  void SetRawQuery(std::string raw_query) { raw_query_ = std::move(raw_query); }

  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
  const std::string& Proto() const { return proto_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Present on connections that arrived over TLS.
  const TlsState* Tls() const { return tls_ ? &*tls_ : nullptr; }

  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // A value captured by a "{name}" segment of the matched route ("*" for
  // the rest of the path under a catch-all); empty when absent.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Runs `fn` on the server's worker pool (base::Offload) and resumes when
  // it has returned, rethrowing what it threw; waits for room while the
  // pool's queue is full. Fails, without running `fn`, when the pool is
  // stopping. Without a pool it runs in place.
  Task<base::Status> RunBlocking(std::move_only_function<void()> fn) const;
  base::WorkerPool* Pool() const { return pool_; }

  // Set by the server while it builds the request.
  void SetProto(std::string proto) { proto_ = std::move(proto); }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetTls(std::optional<TlsState> tls) { tls_ = std::move(tls); }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPool(base::WorkerPool* pool) { pool_ = pool; }
  // Where the body comes from (set only when there is one), and the
  // budget ReadBody takes from; both outlive the request.
  void SetBodySource(BodySource* source, BodyBudget* budget) {
    body_source_ = source;
    budget_ = budget;
  }

 private:
  // Takes `n` more bytes from the budget; false when it has no room.
  bool ReserveBody(std::size_t n);

  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
  std::string host_;
  std::string body_;
  std::size_t body_off_ = 0;  // how much of body_ was read
  BodySource* body_source_ = nullptr;
  BodyBudget* budget_ = nullptr;
  std::size_t reserved_ = 0;  // bytes taken from budget_
  std::size_t body_limit_ = 0;
  bool body_refused_ = false;
  std::string proto_ = "HTTP/1.1";
  std::string remote_addr_;
  std::optional<TlsState> tls_;
  base::Context ctx_ = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> path_values_;
  base::WorkerPool* pool_ = nullptr;
};

}  // namespace kestramar::http
