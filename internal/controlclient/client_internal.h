#pragma once
// What the client's files share beyond client.h: one established channel,
// one dial in progress, and the helpers that run work on the client's
// strand. Internal to the package.

#include <atomic>
#include <condition_variable>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/controlclient/client.h"
#include "platform/base/await_on.h"
#include "platform/http/h2_client.h"

namespace kestramar::controlclient {

// One established channel: the HTTP/2 connection over the Noise stream
// over the WebSocket (closing it closes the whole stack at once).
struct Client::conn {
  explicit conn(std::unique_ptr<http::H2Client> c) : cc(std::move(c)) {}
  std::unique_ptr<http::H2Client> cc;
  std::atomic<bool> probing{false};
  std::atomic<bool> retired{false};  // closed, and its end is being waited for
};

// The closed channels whose reader and writer have not let go yet: the
// client's destructor waits for them, so that none outlives its loop.
struct Client::ending {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t left = 0;
};

// One dial in progress; `cn` and `err` are written before `done` fires and
// read only after.
struct Client::dialing {
  dialing(const boost::asio::any_io_executor& ex, base::Context c)
      : done(ex, boost::asio::steady_timer::time_point::max()), ctx(std::move(c)) {}
  boost::asio::steady_timer done;  // cancelled once: the completion signal
  bool finished = false;
  base::Context ctx;  // the dial's own; Cancel ends the dial
  std::shared_ptr<conn> cn;
  std::optional<base::Failure> err;
};

template <class T>
http::Task<T> Client::onStrand(http::Task<T> op) {
  co_return co_await base::AwaitOn(group_.executor(), std::move(op));
}

// "<code> <reason>" of a reply, as a status line shows it.
std::string StatusLine(int status);

// The failure of a reply of 300 or more, from its body (read up to
// kErrorReadLimit): the server's Error when the body is one with a code.
http::Task<base::Failure> ReplyFailure(http::ClientResponse& resp, std::string_view path);
// The server's Error in a reply body, if it is one with a code.
std::optional<controlproto::Error> BodyError(std::string_view body);

}  // namespace kestramar::controlclient
