#pragma once
// Tests only: a `Tunnel` interceptor that answers one HTTP request with a
// fixed page and notes each connection's source and destination.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/dataplane/engine.h"
#include "platform/base/event_count.h"
#include "platform/http/byte_stream.h"

namespace kestramar::dataplane::testing {

// What the interceptor saw, and a count to wait on.
struct TunnelSeen {
  std::mutex mu;
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> flows;
  base::EventCount calls;
};

// Reads the request's head, answers `body` and closes once the client did;
// `seen` must outlive the engine.
inline Interceptor AnswerTunnel(TunnelSeen& seen, std::string body) {
  namespace asio = boost::asio;
  return [&seen, body = std::move(body)](http::ByteStreamPtr conn, netip::AddrPort src,
                                         netip::AddrPort dst) -> base::Task<void> {
    std::string request;
    auto [re, rn] = co_await asio::async_read_until(*conn, asio::dynamic_buffer(request), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (!re) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(*conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      co_await conn->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
      std::string rest;
      co_await asio::async_read(*conn, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(seen.mu);
      seen.flows.emplace_back(src, dst);
    }
    seen.calls.Add();
  };
}

}  // namespace kestramar::dataplane::testing
