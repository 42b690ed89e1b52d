#pragma once
// The HTTP exchanges of the ACME client, behind a small interface so that
// the client can be driven over any HTTP stack (and faked in tests).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::acme {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
  // Every value of a header (Link comes several times).
  std::vector<std::string> Headers(std::string_view name) const;
};

// Blocks the calling thread for one exchange. Safe to use from many threads.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) = 0;
};

// Responses larger than this are refused: ACME bodies and certificate
// chains are a few kilobytes.
inline constexpr std::size_t kMaxResponseBytes = 1 << 20;

struct CurlTransportOptions {
  // Trusted roots in PEM form replacing the system's (a private CA, or a
  // test CA on loopback); empty: the system's roots.
  std::string ca_roots_pem;
  // The limit of one exchange, connecting included.
  std::chrono::milliseconds timeout{30'000};
  std::string user_agent = "kestramar-acme/1";
};

// HTTPS only, certificates verified, no redirects followed and no proxy
// used (from the environment or elsewhere).
std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options = {});

}  // namespace kestramar::acme
