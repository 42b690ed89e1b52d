#pragma once
// A STUN server on one UDP socket: Binding requests get the address they
// came from (see message.h); nothing else gets an answer. Replies are
// limited per source address (rate_limit.h), so that the server cannot be
// turned into an amplifier of forged requests.
//
// Shape of every long-lived component: Start(ctx) binds and serves on a
// task group until Close() or the end of `ctx`.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/stun/rate_limit.h"

namespace kestramar::stun {

struct ServerOptions {
  // "host:port", "[v6]:port", or ":port" for every address of both
  // families; port 0 picks one.
  std::string address = "127.0.0.1:0";
  RateLimitOptions limits;
};

struct ServerCounters {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> limited{0};  // answers withheld by the rate limit
  std::atomic<std::uint64_t> ignored{0};  // datagrams that get no answer
  std::atomic<std::uint64_t> send_failures{0};
};

class Server {
 public:
  // `clock` drives the rate limit and must outlive the server.
  Server(boost::asio::any_io_executor ex, const base::Clock& clock, base::Logger log, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and starts serving. Fails as "listen udp ADDRESS: CAUSE".
  base::Status Start(base::Context ctx);
  // The socket's local address (after Start).
  netip::AddrPort LocalAddr() const;
  // Stops serving and closes the socket; blocks until the loop has ended.
  void Close();

  const ServerCounters& counters() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::stun
