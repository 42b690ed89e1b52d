#pragma once
// One DNS exchange with a server over UDP, retried over TCP when the reply
// is truncated.
//
// Each exchange uses a fresh ephemeral UDP port and a random ID. Datagrams
// whose ID, QR bit or question do not match the query are ignored until the
// context ends, so a forged or stale reply cannot stand in for the answer.
// When the reply has TC set, the same server is asked again over TCP within
// what remains of the context's time. The time-out and cancellation are the
// context's: give it a deadline.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"

namespace kestramar::dns {

// Sends `query` to `server` ("host:port" or "[v6]:port") and returns the
// reply, with the query's own ID put back in place of the random one.
base::Task<base::Result<Message>> Exchange(base::Context ctx, const Message& query, std::string_view server);

// The endpoint text split into host and port; fails on anything else.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
base::Result<HostPort> SplitHostPort(std::string_view address);

// UdpExchanger: exchanges like Exchange's, over connected UDP sockets that
// are kept for the next query to the same server instead of being opened
// and closed per query, for a forwarder that asks the same few servers
// many times a second.
//
// Every check of Exchange holds: a random ID per query, the connected
// socket takes datagrams from the server's address and port only, and a
// reply whose ID, QR bit or question do not match is ignored. A socket goes
// back to the pool only after its exchange got the matching reply; one
// whose exchange failed, timed out or was cancelled is closed, so a late
// answer never waits on a pooled socket. Each socket serves at most
// `max_uses` exchanges before it is closed and a fresh ephemeral port
// taken, so the source port still changes. The pool is bounded: at most
// `max_idle` idle sockets per server and `max_servers` servers; a socket
// that finds no room is closed (counted in `closed_full`), and so is the
// socket of a server beyond the table's bound (`table_full`). Receive
// buffers are shared and uninitialised, held only while a datagram is read
// and parsed. Thread-safe.
class UdpExchanger {
 public:
  struct Options {
    std::size_t max_idle = 64;     // idle sockets per server
    std::size_t max_servers = 16;  // servers with idle sockets
    std::size_t max_uses = 256;    // exchanges per socket
  };
  struct Stats {
    std::atomic<std::uint64_t> opened{0};       // sockets opened
    std::atomic<std::uint64_t> reused{0};       // exchanges on a pooled socket
    std::atomic<std::uint64_t> closed_full{0};  // idle sockets closed: no room in the pool
    std::atomic<std::uint64_t> table_full{0};   // idle sockets closed: too many servers
  };

  // The sockets are opened on `ex`, which must run for as long as
  // exchanges are under way.
  explicit UdpExchanger(boost::asio::any_io_executor ex);
  UdpExchanger(boost::asio::any_io_executor ex, Options opts);
  ~UdpExchanger();
  UdpExchanger(const UdpExchanger&) = delete;
  UdpExchanger& operator=(const UdpExchanger&) = delete;

  // As Exchange.
  base::Task<base::Result<Message>> Exchange(base::Context ctx, const Message& query, std::string_view server);
  // Idle sockets in the pool, over every server.
  std::size_t Idle() const;
  const Stats& stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestramar::dns
