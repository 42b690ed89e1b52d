#pragma once
// A DNS server on UDP and TCP that serves one handler coroutine, with an
// optional immediate handler in front of it for the queries it can answer
// without waiting.
//
// UDP and TCP share one port: TCP is bound to the port UDP got, so port 0
// gives one kernel-chosen port for both. UDP is served by a few receive
// loops on one socket, each with its own buffers and messages, so a query
// answered at once allocates nothing of the server's own; each loop takes
// the datagrams queued for it several at a time and sends their replies
// together (one system call per batch; a reply never waits for a handler
// still busy). The queries of a batch that need the coroutine handler run
// side by side, each in a coroutine spawned for it, or all in one call of
// the batch handler when there is one. TCP takes messages with the
// two-byte length prefix, several per connection, answered in order; a
// connection idle for `tcp_idle` (counted on the given clock) is closed,
// and one beyond `max_tcp_connections` is closed at once.
//
// A datagram that does not parse gets no reply; a TCP message that does not
// parse closes its connection. A reply larger than the client can take over
// UDP (512 bytes, or the OPT record's payload size) is sent with TC set and
// only its question and OPT record, so that the client asks again over TCP,
// or, with `UdpFit::kDropFromEnd`, with as many of its records as fit.
//
// Every socket is opened close-on-exec. Shape of every long-lived component:
// Start(ctx) binds and spawns the loops on task groups (one for TCP, one for
// each UDP loop, so that the UDP loops run on threads of their own when the
// context has several); Close() cancels and joins them and closes the
// sockets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"

namespace boost::asio {
class io_context;
}

namespace kestramar::dns {

// Fills `reply` (already reset) for `query`; false sends nothing. The
// context is the server's: it ends when the server closes.
using Handler = std::function<base::Task<bool>(const base::Context& ctx, Message& query, Message& reply)>;

// What a handler that never waits made of a query.
enum class Immediate {
  kReply,    // `reply` is complete: send it
  kNoReply,  // send nothing
  kLater,    // the query needs the coroutine handler
};
// Answers `query` into `reply` (already reset) without waiting, when it
// can. On kLater it must have left `query` as it found it: the coroutine
// handler then gets the query again, with `reply` reset. The context is the
// server's, as the coroutine handler's.
using ImmediateHandler = std::function<Immediate(const base::Context& ctx, Message& query, Message& reply)>;

// One query of a UDP batch handed to a batch handler, with its reply
// (already reset); the handler sets `send` when the reply is to go out.
struct BatchItem {
  Message* query = nullptr;
  Message* reply = nullptr;
  bool send = false;
};
// Sends at once, together, the replies of the batch's items whose `send`
// is set and that have not gone yet. Callable from any thread while the
// batch handler runs (the worker that made the replies, say), so that they
// need not wait for the handler's coroutine to be resumed on its loop;
// replies it does not send (none was ready, or the socket's buffer was
// full) go once the handler returns, as without it.
using SendAhead = std::function<void()>;
// Answers every query of a UDP batch that the immediate handler left, in
// one call, with the same contract per query as Handler: the batch waits
// once for what its queries need (one trip to the worker pool, say) where
// the coroutine handler would run a coroutine per query. The context is
// the server's; `send_ahead` lives as long as the call.
using BatchHandler =
    std::function<base::Task<void>(const base::Context& ctx, std::span<BatchItem> items, const SendAhead& send_ahead)>;

// The handlers of a server: queries that `now` answers cost no coroutine,
// no hand-off to another loop and no wake-up of another thread; the others
// go to `later`, or, over UDP when it is set, those of one batch together
// to `batch` (whose replies then go out together once it returns). Without
// `now` every query goes to `later` (or `batch`).
struct Handlers {
  ImmediateHandler now;
  Handler later;
  BatchHandler batch;
};

// How a reply too large for a UDP client is cut down.
enum class UdpFit {
  kQuestionOnly,  // header, question and OPT record, TC set
  kDropFromEnd,   // FitForUdp below
};

// Cuts `reply` down to `limit` bytes packed: records are dropped from the
// end of the answer, authority and additional sections (the OPT record set
// aside and put back last), and TC is set when any was dropped. A reply
// that fits is left as it is. `out` holds the packed reply; false when it
// cannot be packed.
bool FitForUdp(Message& reply, std::size_t limit, std::vector<std::uint8_t>& out);

struct ServerOptions {
  // "host:port" or "[v6]:port"; port 0 picks one.
  std::string address = "127.0.0.1:0";
  std::chrono::nanoseconds tcp_idle = std::chrono::seconds(10);
  std::size_t max_tcp_connections = 256;
  std::size_t udp_loops = 8;
  // Datagrams each loop takes per system call (1 to 64).
  std::size_t udp_batch = 16;
  // The UDP socket's receive buffer asked of the kernel, which caps it at
  // its own limit; 0 keeps the system's default.
  std::size_t udp_receive_buffer = 4 << 20;
  UdpFit udp_fit = UdpFit::kQuestionOnly;
};

class Server {
 public:
  // `clock` counts the idle time-outs and must outlive the server.
  Server(boost::asio::io_context& io, const base::Clock& clock, base::Logger log, Handler handler,
         ServerOptions options = {});
  Server(boost::asio::io_context& io, const base::Clock& clock, base::Logger log, Handlers handlers,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds UDP, then TCP on the same port, and starts serving. Fails as
  // "dns listen ADDRESS: CAUSE".
  base::Status Start(base::Context ctx);
  // Stops serving and closes every socket; blocks until the loops ended.
  void Close();

  // The bound port (after Start) and "host:port".
  std::uint16_t Port() const;
  std::string Addr() const;
  // TCP connections now open.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::dns
