#pragma once
// The HTTP exchange under the object-store client: one request, one
// response, blocking the calling thread. The default is libcurl; the server
// may plug in another client (for example one that checks every address it
// connects to) by implementing Transport.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::s3 {

struct HttpRequest {
  std::string method{};
  std::string url{};  // absolute http or https URL, path already encoded
  // Sent as given; a transport adds no header of its own that a peer could
  // take for a signed one (it may add Content-Length and Accept).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // names as received
  std::string body{};

  // First value of a header by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A failure means no response was received (connect, TLS, timeout,
  // cancellation); any HTTP status is a response.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer slower than one byte per second for this long is given up.
  std::chrono::milliseconds stall_timeout{60000};
  // "host:port:address" entries that replace name resolution (tests use
  // them to reach virtual-host names on loopback without any lookup).
  std::vector<std::string> resolve{};
};

// libcurl, never through a proxy, never following redirects (a signed
// request must not be replayed elsewhere), dot segments sent as they are.
// Connections are reused between requests; Do may run on many threads.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options = {});

}  // namespace kestramar::s3
