#pragma once
// The control server's outer face: the key document and the control
// channel (WebSocket, Noise, HTTP/2 inside), and the peer identity every
// inner request carries.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/controlproto/keys.h"
#include "internal/ctrlnoise/frame_pool.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/http/handler.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::noise {
class StaticKey;
}

namespace boost::asio {
class io_context;
}
namespace kestramar::http {
class Server;
}

namespace kestramar::control {

// The device a control connection belongs to, filled by the first lookup
// and shared by the connection's requests.
struct connDevice {
  using ids = std::pair<std::string, std::string>;  // device, organisation

  // The device once looked up; with `reported`, only once a report found
  // that the machine is no instance gateway (what an unchanged report needs).
  std::optional<ids> Known(bool reported) {
    std::lock_guard lk(mu);
    if (id.empty() || (reported && !notGateway)) return std::nullopt;
    return ids{id, orgID};
  }
  void Remember(const std::string& device_id, const std::string& org_id, bool reported) {
    std::lock_guard lk(mu);
    id = device_id;
    orgID = org_id;
    if (reported) notGateway = true;
  }
  // The device is gone, or about to be: the next request looks it up again.
  void Forget() {
    std::lock_guard lk(mu);
    id.clear();
    orgID.clear();
    notGateway = false;
  }

 private:
  std::mutex mu;
  std::string id;
  std::string orgID;
  bool notGateway = false;
};

// The identity of one control connection.
struct peerInfo {
  controlproto::MachineKey machine;
  std::string ip;
  std::shared_ptr<connDevice> dev;
  bool mobile = false;
};

inline const base::ContextKey<peerInfo> ctxKey;

// Streams a channel's client may have open at once; an instance gateway's
// channel also carries a map stream for every stack it hosts (one per
// organisation it serves, and per shared tunnel), so its map raises its
// channel's limit to the larger figure.
inline constexpr std::uint32_t kChannelStreams = 64;
inline constexpr std::uint32_t kGatewayChannelStreams = 16'384;

// The device record of the context's control connection; null outside one.
inline connDevice* connDeviceOf(const base::Context& c) {
  const peerInfo* peer = c.Value(ctxKey);
  return peer ? peer->dev.get() : nullptr;
}

class Server {
 public:
  // A server with a key and an inner route table, for tests and for the
  // transport alone; the full constructor comes with the control routes.
  Server(boost::asio::io_context& io, controlproto::MachinePrivate priv, http::Handler mux, base::Logger log,
         base::Context ctx, const base::Clock& clock);
  // Cancels the channels and waits until their tasks have ended: the
  // handshakes, each connection and every request handler, also one still
  // running after its connection ended. The loops must keep running
  // meanwhile, except that a channel whose loop has already been stopped,
  // idle or in its handshake, is dropped without waiting for it (a
  // handshake dropped so is logged, and ends on its own should the loop
  // run again).
  ~Server();

  // GET "/ctrl/v1/key" and GET "/ctrl/v1".
  http::Handler Handler();
  // The keep-alive interval of a request's map stream.
  std::chrono::milliseconds keepAlive(const base::Context& ctx) const;

  const controlproto::MachineKey& pub_for_test() const { return pub; }

  std::chrono::milliseconds KeepAlive{50'000};
  std::chrono::milliseconds MobileKeepAlive{240'000};

 private:
  // Accepts the WebSocket and hands the stream to serveChannel, a task of
  // its own, so that the HTTP/1.1 exchange ends with the upgrade.
  http::Task<void> upgrade(http::ResponseWriter& w, http::Request& r);
  // A count of the channels' tasks, and what each holds for its whole run.
  struct liveTasks;
  class liveTask;
  // The Noise handshake, then the channel's HTTP/2 connection, served by
  // `channels_`; `live` goes to the channel's record.
  http::Task<void> serveChannel(http::ByteStreamPtr stream, std::string remote, bool mobile, liveTask live);
  // What a served channel keeps until its connection ends (server.cpp).
  struct channelEnd;

  boost::asio::io_context& io_;
  controlproto::MachinePrivate priv;
  controlproto::MachineKey pub;
  // `priv` prepared for the handshakes.
  std::shared_ptr<const noise::StaticKey> static_key_;
  http::Handler mux;
  base::Logger log;
  base::Context ctx;
  const base::Clock& clock_;
  // Frame buffers the channels borrow while a frame is under way.
  std::shared_ptr<ctrlnoise::FramePool> frames_ = std::make_shared<ctrlnoise::FramePool>();
  // The channels' tasks run detached from the HTTP/1.1 exchange that
  // upgraded them; this counts them (each channel's record and each request
  // handler), so that the destructor waits for the last one before the
  // fields they use go.
  std::shared_ptr<liveTasks> live_;
  // The one HTTP/2 server of every channel's connection (one time-limit
  // sweep for them all, not one per channel). Last, so that it goes first.
  std::unique_ptr<http::Server> channels_;
};

}  // namespace kestramar::control
