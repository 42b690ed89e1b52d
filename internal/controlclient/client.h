#pragma once
// The control client: a node's one path to the server. It learns the
// server's machine key with one plain request, then keeps one shared
// channel (a WebSocket carrying a Noise session carrying cleartext HTTP/2)
// on which every control request and stream of the node is one HTTP/2
// request. The channel is dialled on demand, shared by every caller, probed
// after a cancelled request, dropped when broken and dialled again; a
// failed dial is replayed to callers for a short time instead of dialling
// again at once.
//
// Every coroutine runs on the client's executor (a strand); callers may be
// on any executor. The streams the HTTP client and its dialler make must
// run on executor() too. Nothing here logs: callers decide.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlclient/http_client.h"
#include "internal/controlproto/entry.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {
struct ClientResponse;
}

namespace kestramar::controlclient {

// Limits and times of the transport.
inline constexpr std::size_t kKeyReadLimit = 4096;
inline constexpr std::chrono::seconds kDialTimeout{20};
inline constexpr std::chrono::seconds kFailureReplay{2};
inline constexpr std::size_t kWebSocketReadLimit = 1 << 20;
inline constexpr std::chrono::seconds kPingAfter{75};
inline constexpr std::chrono::seconds kPingAfterAndroid{300};
inline constexpr std::chrono::seconds kPingTimeout{15};
inline constexpr std::chrono::seconds kNoiseHandshakeTimeout{15};
inline constexpr std::chrono::seconds kProbeTimeout{3};
inline constexpr std::size_t kErrorReadLimit = 65536;
inline constexpr std::size_t kJSONReadLimit = 4 << 20;
inline constexpr std::size_t kDNSReadLimit = 65536;
inline constexpr std::size_t kAPIReadLimit = 1 << 20;

// Names on the wire.
inline constexpr std::string_view kKeyPath = "/ctrl/v1/key";
inline constexpr std::string_view kChannelPath = "/ctrl/v1";
inline constexpr std::string_view kOSHeader = "Kestramar-OS";
// The host (and so the :authority) of every request inside the channel.
inline constexpr std::string_view kHost = "control";
inline constexpr std::string_view kProbePath = "/probe";

// What a dial's waiters get when the client was closed meanwhile.
inline const base::FailureKind kConnectionClosed{"control connection closed"};

// A request that reached the server and got a status of 300 or more. Its
// failure's text is Err's; Err is the server's Error when the reply body
// was one with a code (controlproto::AsError finds it), otherwise
// "control <path>: <status line>".
struct StatusError {
  int Status = 0;
  base::Failure Err{""};
  const std::string& Error() const { return Err.message(); }
  const base::Failure& Unwrap() const { return Err; }
};
// The failure carrying `e`.
base::Failure ToFailure(StatusError e);
// The StatusError in a failure's chain, or null.
const StatusError* AsStatusError(const base::Failure& f);

// Whether the failure means that the server was unreachable or failed on
// its side: anything but a StatusError below 500.
bool Unavailable(const base::Failure& f);
template <class T>
bool Unavailable(const base::Result<T>& r) {
  return !r.has_value() && Unavailable(r.error());
}

// Whether `f` came from giving up the wait for a dial ("waiting for the
// control connection: " and the context's failure, whose identity it keeps).
bool IsWaitingFailure(const base::Failure& f);

// The server's machine key from the key endpoint under `server_url`.
http::Task<base::Result<controlproto::MachineKey>> FetchServerKey(base::Context ctx, HTTPClient& http,
                                                                  std::string server_url);

// What an API call returns.
struct APIReply {
  std::string contentType;
  std::string body;
};

class Client {
 public:
  // The client's strand is made on `executor`; `clock` counts the dial,
  // replay, probe and ping times and must outlive the client.
  Client(boost::asio::any_io_executor executor, const base::Clock& clock, base::Logger log = {});
  // Closes the channel and ends the dial and probe tasks. Call it from
  // outside the client's executor.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set by the creator before the first request, never changed after.
  std::string Server;                    // base URL, "http" or "https"
  std::shared_ptr<HTTPClient> HTTP;      // the key fetch and the upgrade
  controlproto::MachinePrivate Machine;  // the Noise static key
  controlproto::MachineKey ServerKey;    // the pinned server key
  std::string OS;                        // the upgrade header; picks the ping time

  // The strand every coroutine of the client runs on.
  boost::asio::any_io_executor executor() const;

  // Tears down the channel and any dial in progress; the client stays
  // usable (the next request dials again). Any thread.
  void Close();

  // ---- Operations ----
  using MapHandler = std::function<base::Status(controlproto::MapResponse)>;
  using AdmitHandler = std::function<base::Status(controlproto::AdmitUpdate)>;
  struct ExitName {
    std::string name;
    std::vector<controlproto::Addr> addrs;
  };

  http::Task<base::Result<controlproto::RegisterResponse>> Register(base::Context ctx,
                                                                     controlproto::RegisterRequest req);
  http::Task<base::Result<controlproto::RegisterResponse>> WaitRegistration(base::Context ctx);
  http::Task<base::Status> Report(base::Context ctx, controlproto::Report report);
  http::Task<base::Status> Logout(base::Context ctx);
  // Runs until the stream ends, breaks, the context ends or `handler`
  // fails (its failure comes back unchanged); never returns success.
  http::Task<base::Status> Map(base::Context ctx, controlproto::MapRequest req, MapHandler handler);
  http::Task<base::Status> Admit(base::Context ctx, AdmitHandler handler);
  http::Task<base::Result<std::string>> DNS(base::Context ctx, std::string message);
  http::Task<base::Result<APIReply>> API(base::Context ctx, std::string path);
  http::Task<base::Result<ExitName>> ExitLookup(base::Context ctx, controlproto::Addr addr, std::string stack,
                                                bool resolve);
  http::Task<base::Result<controlproto::StackResponse>> RegisterStack(base::Context ctx,
                                                                       controlproto::StackRequest req);
  http::Task<base::Result<controlproto::EntrySession>> EntryRedeem(base::Context ctx, std::string code,
                                                                    std::string domain);
  http::Task<base::Result<controlproto::EntrySession>> EntryCheck(base::Context ctx, std::string token,
                                                                   std::string domain);
  http::Task<base::Result<controlproto::StorageResponse>> Storage(base::Context ctx, std::string op,
                                                                   std::string key, std::string value,
                                                                   bool recursive);
  http::Task<base::Status> ACME(base::Context ctx, std::string name, std::string value, bool present);
  http::Task<base::Result<controlproto::CertResponse>> Cert(base::Context ctx, std::string domain);
  http::Task<base::Result<controlproto::AssertionResponse>> Assertion(base::Context ctx, std::string peer,
                                                                       std::string domain);
  // A byte stream to the server's identity-provider endpoint; `ctx` bounds
  // only the set-up, the stream lives until it is closed.
  http::Task<base::Result<http::ByteStreamPtr>> Tunnel(base::Context ctx);

  // The one JSON request path: POSTs `request` (JSON text) to `path`; with
  // `reply`, the first JSON value of the reply body (up to 4 MiB) is
  // decoded by it.
  using Decode = std::function<base::Status(std::string_view)>;
  http::Task<base::Status> call(base::Context ctx, std::string path, std::string request, Decode reply);

  struct conn;
  struct dialing;
  struct ending;

 private:
  http::Task<base::Result<http::ClientResponse>> post(base::Context ctx, std::string path, std::string request);
  // The one request path; a response below 300 is returned for the
  // caller to read and close.
  http::Task<base::Result<http::ClientResponse>> doRequest(base::Context ctx, std::string method, std::string path,
                                                           std::string contentType, std::string body,
                                                           bool forceDial);
  struct gotConn {
    std::shared_ptr<conn> cn;
    bool waited = false;
  };
  http::Task<base::Result<gotConn>> clientConn(base::Context ctx, bool forceDial);
  http::Task<void> runDial(std::shared_ptr<dialing> d);
  http::Task<base::Result<std::shared_ptr<conn>>> dialConn(base::Context ctx);
  base::Result<std::string> wsURL() const;
  void drop(const std::shared_ptr<conn>& cn);
  // Closes `cn` and, once, follows it until it has ended.
  void retire(std::shared_ptr<conn> cn);
  void check(const std::shared_ptr<conn>& cn);
  http::Task<void> probe(std::shared_ptr<conn> cn);

  // Runs `op` on the client's strand and resumes the caller with its result.
  template <class T>
  http::Task<T> onStrand(http::Task<T> op);

  const base::Clock& clock_;
  std::shared_ptr<ending> ending_;
  base::TaskGroup group_;

  std::mutex mu_;  // guards the four below
  std::shared_ptr<conn> cur_;
  std::shared_ptr<dialing> dial_;
  std::optional<base::Failure> failErr_;
  base::TimePoint failedAt_{};
};

}  // namespace kestramar::controlclient
