#pragma once
// Outbound HTTP to destinations that administrators type in (filter-list
// downloads, back-channel logout calls, DNS-over-HTTPS upstreams).
//
// Such requests must never reach this machine, its private networks or the
// mesh's shared address space. The client checks every connection attempt
// after name resolution and before the socket is even created, so a name
// that resolves to a private address, a redirect to one, and a name whose
// answers change between lookups are all refused. No proxy is ever used,
// whatever the environment says, since a proxy would connect on our behalf
// and bypass the check.
//
// Do blocks the calling thread (run it on the worker pool); DoAsync runs the
// same request on the calling coroutine's event loop without holding a
// thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::netguard {

inline const base::FailureKind kNotPublic{"the address is not public"};

// Whether `addr` (an IPv4-mapped IPv6 address counts as its IPv4 form) is
// none of: the zero value, unspecified, the IPv4 limited broadcast, loopback,
// link-local unicast, multicast, private (RFC 1918), unique local
// (RFC 4193) or the shared address space 100.64.0.0/10.
bool Public(const netip::Addr& addr);
// Ok for a public address, kNotPublic otherwise: the check for diallers.
base::Status CheckPublic(const netip::Addr& addr);

// The time a connection attempt may take before it is given up.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// Redirects followed before a request fails.
inline constexpr long kMaxRedirects = 10;

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Keeps at most this many bytes of the response body and stops reading
  // there (the response is then marked truncated); 0 keeps it all.
  std::size_t max_body_bytes = 0;
  // Offers the compressed encodings the client can decode (Accept-Encoding)
  // and decodes a compressed body; when false, no such header is sent and
  // the body is taken as it comes.
  bool accept_compressed = true;
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the status line; empty over HTTP/2
  // The final response's header fields, in order, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;

  // The first value of a header field, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
  // The code and the reason phrase ("404 Not Found"); the standard phrase
  // when the response carried none.
  std::string StatusText() const;
};

struct ClientOptions {
  // Replaces Public as the connection check. Only tests set this, to reach
  // servers of their own on loopback; the server never does.
  std::function<bool(const netip::Addr&)> address_check_for_tests;
  // A PEM file of trust roots used in place of the system's. Only tests set
  // this, to reach servers with certificates of their own; the server never
  // does.
  std::string ca_file_for_tests = {};
};

// An HTTP client whose connections only ever go to public addresses. Made
// once by its owner and shared: Do may run on many threads at once, and
// connections are pooled between requests.
class Client {
 public:
  // `limit` covers a whole request: connecting, redirects and reading the
  // response.
  explicit Client(std::chrono::milliseconds limit, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects, each new connection checked.
  // A transport failure is "METHOD scheme://host:port: cause"; a refused
  // connection has the identity kNotPublic. The context's cancellation and
  // deadline end the request too.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  base::Result<Response> Get(const base::Context& ctx, std::string_view url) const;
  // Do as a task on the calling coroutine's event loop: the same request,
  // checks, limits and failures, with no thread waiting while it is out.
  // Its connections are pooled apart from Do's.
  base::Task<base::Result<Response>> DoAsync(base::Context ctx, Request request) const;

  // Whether a connection to `addr` would pass this client's check.
  bool Admits(const netip::Addr& addr) const;

  // Closes the pooled connections; requests in flight keep theirs.
  void CloseIdleConnections();

 private:
  struct Impl;
  struct Call;
  base::Result<std::unique_ptr<Call>> Prepare(const base::Context& ctx, const Request& request, bool on_loop) const;
  // `code` is the transfer's CURLcode.
  base::Result<Response> Finish(Call& call, int code, const base::Context& ctx) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::netguard
