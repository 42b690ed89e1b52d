#pragma once
// The local API: HTTP/1.1 with JSON bodies under "/localapi/v1/", by which
// people and tools on the node's machine drive the agent. Callers are told
// apart by the peer credentials of the Unix-domain socket they came over:
// root and the agent's own user may do everything, the operator named in
// the preferences may change state, everyone else may only read.
//
// The routes call the agent through localOps, so that they can be served
// (and tested) over any implementation of it; Agent::LocalHandler serves
// them over the agent itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/agent.h"
#include "internal/localapi/messages.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::agent {

// The caller's user id, in the context of every request of a connection
// whose peer credentials were read.
inline const base::ContextKey<std::uint32_t> kLocalUID;

inline constexpr std::string_view kLocalPrefix = "/localapi/v1/";
// The Upgrade token of the dial route.
inline constexpr std::string_view kDialUpgrade = "kestramar-dial";

inline constexpr std::string_view kPermissionDenied =
    "permission denied; run with sudo (sudo kestramar set --operator=$USER lets you skip it)";
inline constexpr std::string_view kOnlyRootChoosesOperator = "only root chooses the operator; run with sudo";

// Body limits and time limits of the routes.
inline constexpr std::size_t kSmallBody = 4096;
inline constexpr std::size_t kLargeBody = 1 << 20;
inline constexpr std::chrono::seconds kPingLimit{10};
inline constexpr std::chrono::seconds kAPILimit{15};
inline constexpr std::chrono::seconds kDNSLimit{15};
inline constexpr std::chrono::seconds kDialLimit{15};
// How long a request's header may take to arrive.
inline constexpr std::chrono::seconds kLocalHeaderLimit{10};

// The agent's operations as the local API calls them. Failures that carry
// a localapi::Error keep its code; any other failure is answered 500
// "failed" with its text.
class localOps {
 public:
  virtual ~localOps() = default;

  virtual localapi::Status Status() = 0;
  virtual localapi::Prefs Prefs() = 0;
  virtual base::Status SetPrefs(localapi::Prefs p) = 0;
  virtual base::Task<LoginResult> Login(base::Context ctx, localapi::LoginRequest req) = 0;
  virtual base::Task<base::Status> WaitLogin(base::Context ctx) = 0;
  virtual base::Status Up() = 0;
  virtual base::Task<base::Status> Down() = 0;
  virtual base::Task<base::Status> Logout(base::Context ctx) = 0;
  virtual base::Task<base::Result<localapi::PingResult>> Ping(base::Context ctx, std::string target) = 0;
  virtual base::Result<localapi::WhoIs> WhoIs(netip::Addr addr) = 0;
  virtual base::Task<base::Result<packet::Conn>> Dial(base::Context ctx, std::string network, std::string host,
                                                      std::uint16_t port) = 0;
  virtual base::Result<localapi::ExitStatus> Internet() = 0;
  virtual base::Result<localapi::ExitStatus> SetInternet(std::string exit) = 0;
  virtual base::Task<base::Result<apiReply>> API(base::Context ctx, std::string path) = 0;
  virtual base::Task<base::Result<localapi::DNSQueryResult>> DNSQuery(base::Context ctx, std::string name,
                                                                      std::string type) = 0;

  // The user id the agent runs as.
  virtual std::uint32_t OwnUID() const = 0;
  // The clock of the routes' time limits.
  virtual const base::Clock& Clock() const = 0;
};

// The routes over `ops`.
http::Handler localHandler(std::shared_ptr<localOps> ops);

// The caller's user id; none when the connection's credentials were not read
// (not a Unix-domain socket, or unreadable).
std::optional<std::uint32_t> callerUID(const http::Request& r);
// Root, or the user the agent runs as (`own`).
bool privileged(const http::Request& r, std::uint32_t own);
// privileged, or the caller is the operator of `prefs` (0 names nobody).
bool mayChange(const http::Request& r, std::uint32_t own, const localapi::Prefs& prefs);

// Writes a reply: the failure as an Error with its status when `err` is
// set, else `json` with 200 and a newline, else 204.
void writeLocal(http::ResponseWriter& w, const std::string* json, const base::Failure* err);

// The peer user id of an accepted connection, when it has one.
std::optional<std::uint32_t> peerUID(const http::ConnInfo& c);

// Serves `handler` on `listener` with the local API's server settings
// (a 10 s limit on request headers, on `clock`; the caller's user id in
// each connection's context) until `ctx` ends, which ends it without a
// failure; any other end of serving is the failure. Blocks; never call it
// on one of `io`'s threads.
base::Status serveLocal(boost::asio::io_context& io, base::Context ctx, std::unique_ptr<http::Listener> listener,
                        http::Handler handler, const base::Clock& clock);

}  // namespace kestramar::agent
