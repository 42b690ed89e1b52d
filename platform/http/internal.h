#pragma once
// Pieces shared by the server's protocol implementations. Not for use
// outside platform/http.

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/timer.h"
#include "platform/base/words.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"

namespace kestramar::http::internal {

// True on a thread running blocking handler code (Request::RunBlocking).
bool InBlockingSection();

inline std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ConnState;

// The server's state shared with every connection.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(boost::asio::io_context& io, ServerOptions options) : io(io), opts(std::move(options)) {
    if (!opts.body_budget) opts.body_budget = std::make_shared<BodyBudget>();
  }

  boost::asio::io_context& io;
  ServerOptions opts;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  bool shutting_down = false;
  // Close was called: a connection handed over afterwards is closed too.
  bool closed = false;
  bool sweeper_running = false;
  // Run once each when the last connection ends (Server::WhenNoConnections).
  std::vector<std::function<void()>> drained_waiters;

  void Log(std::string_view msg) const {
    if (opts.error_log) opts.error_log(msg);
  }
  // Runs `fn` now when no connection is served, else once the last ends.
  void WhenNoConnections(std::function<void()> fn);
  // Removes a connection; the last one out runs the drained waiters.
  void Unregister(const std::shared_ptr<ConnState>& c);
};

// One connection, from accept to close. Its fields are used on its
// executor only, except `deadline`, which the sweeper reads.
struct ConnState : std::enable_shared_from_this<ConnState> {
  std::shared_ptr<ServerState> server;
  ByteStreamPtr stream;  // the transport: TCP, or TLS over it
  // The raw stream while the TLS handshake owns it, so that a deadline or
  // a shutdown can still close it.
  ByteStream* handshaking = nullptr;
  boost::asio::any_io_executor ex;
  std::string remote_addr;
  std::string local_addr;
  std::optional<TlsState> tls;
  // Conn::tls, else the server's.
  std::shared_ptr<TlsContext> tls_context;
  base::Context ctx = base::Context::Background();
  std::string preread;  // bytes read before the protocol started

  // Steady-clock nanoseconds after which the sweeper closes the
  // connection; 0 is none. One for reading (headers, idle, bodies) and one
  // for writing, which may overlap on HTTP/2.
  std::atomic<std::int64_t> deadline{0};
  std::atomic<std::int64_t> write_deadline{0};
  // The read-header limit when the server has a clock: a timer on it in
  // place of `deadline`. Each arming counts up `header_arms`, so that a
  // close the timer posted just before a re-arming is dropped.
  base::Timer header_timer;
  std::uint64_t header_arms = 0;
  bool closed = false;
  bool timed_out = false;  // the sweeper closed it
  bool draining = false;
  // Protocol hook run when a graceful shutdown starts.
  std::function<void()> on_drain;
  // The HTTP/2 health check's interval: the connection's own or the server's.
  std::chrono::milliseconds ping_interval{0};
  // Closes the connection when the context it was given (Conn::context) ends.
  base::Context::Registration close_on_cancel;
  // Conn::on_end.
  std::function<void()> on_end;

  // Every arming and disarming of the read side replaces the one before,
  // the header limit's timer included.
  void Arm(std::chrono::nanoseconds d) {
    DropHeaderTimer();
    deadline.store(d.count() > 0 ? SteadyNanos() + d.count() : 0);
  }
  void Disarm() {
    DropHeaderTimer();
    deadline.store(0);
  }
  // Arms the read-header limit: on the server's clock when it has one,
  // else as the sweeper's deadline.
  void ArmHeader(std::chrono::nanoseconds d);
  void DropHeaderTimer() {
    header_timer = base::Timer();
    ++header_arms;
  }
  void ArmWrite(std::chrono::nanoseconds d) {
    write_deadline.store(d.count() > 0 ? SteadyNanos() + d.count() : 0);
  }
  void DisarmWrite() { write_deadline.store(0); }
  void CloseNow() {
    if (closed) return;
    closed = true;
    if (stream) {
      stream->Close();
    } else if (handshaking) {
      handshaking->Close();
    }
    ctx.Cancel();
  }
  void BeginDrain() {
    if (draining) return;
    draining = true;
    // Before a protocol runs (TLS handshake, preface) no request is open.
    if (on_drain) {
      on_drain();
    } else {
      CloseNow();
    }
  }
};

// The minimum rate of a request body, for both protocols. Only time spent
// waiting for the client counts: each `window` of it must bring at least
// `min_rate` bytes a second (or the rest of the body, when that is less),
// so a client that trickles a byte now and then is cut as surely as one
// that stops. Time the handler spends elsewhere is not the client's.
class BodyPace {
 public:
  BodyPace(std::chrono::milliseconds window, std::size_t min_rate, std::optional<std::uint64_t> left)
      : window_(window), per_window_(PerWindow(window, min_rate)) {
    Restart(left);
  }
  // How long the next wait for body bytes may last.
  std::chrono::nanoseconds Allowance() const { return window_ - waited_; }
  // Records a wait of `waited` that brought `bytes`, after which `left`
  // bytes of the body are still to come (when known).
  void Record(std::chrono::nanoseconds waited, std::size_t bytes, std::optional<std::uint64_t> left) {
    waited_ += waited;
    got_ += bytes;
    if (got_ >= need_) Restart(left);
  }

 private:
  static std::uint64_t PerWindow(std::chrono::milliseconds window, std::size_t min_rate) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(min_rate) * window.count() / 1000);
  }
  void Restart(std::optional<std::uint64_t> left) {
    waited_ = std::chrono::nanoseconds(0);
    got_ = 0;
    need_ = left ? std::clamp<std::uint64_t>(*left, 1, per_window_) : per_window_;
  }

  std::chrono::nanoseconds window_;
  std::uint64_t per_window_;
  std::chrono::nanoseconds waited_{0};
  std::uint64_t got_ = 0;   // bytes of the current window
  std::uint64_t need_ = 1;  // bytes that complete it
};

// The ResponseWriter parts common to both protocols: headers, status,
// buffered body and the blocking flush.
class ExchangeBase : public ResponseWriter {
 public:
  static constexpr std::size_t kAutoFlush = 64 * 1024;

  explicit ExchangeBase(boost::asio::any_io_executor ex, bool head) : ex_(std::move(ex)), head_(head) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

 protected:
  // Whether a response with this status carries a body.
  static bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }
  bool BodyAllowed() const { return BodyAllowed(status_); }
  void FlushBlocking();
  // Adds Date and, when absent, a Content-Type guessed from the body.
  void AddDefaultHeaders(std::string_view body_start);
  // Settles the length headers of the response head. Transfer-Encoding is
  // left to the protocol; a status without a body loses Content-Length; a
  // HEAD response keeps the handler's or states the bytes it wrote; a
  // response complete before its head goes out (`final`) states its
  // `buffered` size. Returns true when none of these applies: the body is
  // still to stream and the protocol frames it, honouring a Content-Length
  // the handler set.
  bool SetLengthHeaders(bool final, std::uint64_t buffered);

  boost::asio::any_io_executor ex_;
  bool head_;
  Headers header_;
  int status_ = 0;
  std::string pending_;        // written, not yet handed to the connection
  std::uint64_t written_ = 0;  // body bytes the handler wrote in all
  bool streamed_ = false;      // flushed before the handler returned
  bool failed_ = false;        // the connection or stream is gone
};

// A request as the server's own records name it: "GET /path", and its
// request id (kRequestIDKey) when it has one: "GET /path request_id=ab-1".
std::string DescribeRequest(const Request& r);

// The value of the Date header for now, valid on the calling thread until
// its next call.
std::string_view HttpDate();
std::string HttpDate(std::chrono::system_clock::time_point t);

// Whether a header field's name (`name`) or value holds a byte that would
// end it early on the wire: CR, LF, and in a name the colon. Every field
// of every response is checked, so eight bytes are looked at a time.
inline bool BreaksField(std::string_view s, bool name) {
  namespace words = base::words;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t word = words::Load(s.data() + i);
    if ((words::Equal(word, '\r') | words::Equal(word, '\n') | (name ? words::Equal(word, ':') : 0)) != 0) {
      return true;
    }
  }
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\r' || ch == '\n' || (name && ch == ':')) return true;
  }
  return false;
}

// Protocol loops: each returns when the connection is done.
Task<void> ServeH1(std::shared_ptr<ConnState> c);
Task<void> ServeH2(std::shared_ptr<ConnState> c);

}  // namespace kestramar::http::internal
