#pragma once
// The HTTP client of the DNS stub's DNS-over-HTTPS upstreams: HTTP/2 over
// TLS (ALPN "h2") over a dialler of the owner's, so that the upstreams are
// reached outside the mesh. One connection is kept per upstream host and
// port and carries every request to it; requests run on the event loop and
// hold no thread while they wait. No proxy is ever used.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "internal/doh/doh.h"
#include "platform/base/clock.h"
#include "platform/http/dial.h"

namespace kestramar::http {
class TlsClientConfig;
}

namespace kestramar::agent {

// Everything one request may take: connecting, the TLS and HTTP/2 set-up,
// the response and its body.
inline constexpr std::chrono::seconds kDoHRequestLimit{8};

class dohHTTP final : public doh::HTTPClient {
 public:
  struct Options {
    boost::asio::any_io_executor executor;  // where connections are made
    const base::Clock* clock = nullptr;     // the request time limit
    http::DialFunc dial;                    // "tcp" to "host:port"
    std::shared_ptr<http::TlsClientConfig> tls;
    std::chrono::nanoseconds limit = kDoHRequestLimit;
  };
  // The system's roots and `extra_roots_pem` (only tests give any).
  static base::Result<std::shared_ptr<dohHTTP>> New(boost::asio::any_io_executor executor, const base::Clock& clock,
                                                    http::DialFunc dial, const std::string& extra_roots_pem);
  explicit dohHTTP(Options o);
  // Closes every kept connection and waits (up to 5 s) until they have
  // ended on their loops: not from one of those loops.
  ~dohHTTP() override;

  // Blocks until the request ends: never call it on the event loop.
  base::Result<netguard::Response> Do(const base::Context& ctx, const netguard::Request& request) override;
  // On the event loop; `pool` is not used.
  base::Task<base::Result<netguard::Response>> DoAsync(base::Context ctx, netguard::Request request,
                                                       base::WorkerPool& pool) override;
  // Closes the kept connections; requests in flight finish on theirs.
  void CloseIdleConnections() override;

  // Connections made so far (tests).
  std::size_t Dials() const;

  struct state;

 private:
  base::Task<base::Result<netguard::Response>> request(base::Context ctx, netguard::Request req);

  std::shared_ptr<state> s_;
};

}  // namespace kestramar::agent
