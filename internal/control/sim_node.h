#pragma once
// A simulated node for tests and the load generator: its own machine and
// node keys, the control channel (WebSocket, Noise, HTTP/2), calls, and one
// map stream decoded and applied as the agent does, with the arrival time
// of every message.
//
// Coroutines run on the stream's executor (a strand); one caller at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {
class H2Client;
class ResponseBody;
}  // namespace kestramar::http
namespace kestramar::controlproto {
class StreamDecoder;
}

namespace kestramar::control {

struct simOptions {
  controlproto::MachinePrivate machine = controlproto::NewMachinePrivate();
  controlproto::NodeKey node{};   // a fresh random key when zero
  controlproto::MachineKey server{};
  std::string os;                 // the "Kestramar-OS" header, when set
  const base::Clock* clock = nullptr;  // the handshake's; required
};

struct simReply {
  int status = 0;
  std::string body;
};

class simNode {
 public:
  // Over an established stream (a TCP connection or one end of a pipe).
  static http::Task<base::Result<std::unique_ptr<simNode>>> connect(http::ByteStreamPtr stream, simOptions o);
  ~simNode();
  simNode(const simNode&) = delete;
  simNode& operator=(const simNode&) = delete;

  http::Task<base::Result<simReply>> call(std::string path, std::string body);
  // POST "/register" with the node's keys and `auth_key`.
  http::Task<base::Result<simReply>> registerWith(std::string auth_key, std::string hostname = "sim");
  // Opens POST "/map" with `body`: the status; a reply other than 200 is
  // kept in failedBody().
  http::Task<base::Result<int>> openMap(std::string body);
  // The body of a map request for this node.
  std::string mapBody(const std::vector<std::string>& endpoints = {}) const;
  // The next message of the open stream, applied to the held map.
  http::Task<base::Result<controlproto::MapResponse>> next();
  // Ends the map stream and the channel.
  void close();

  const std::optional<controlproto::Netmap>& map() const { return map_; }
  const std::string& failedBody() const { return failed_; }
  const controlproto::MachinePrivate& machine() const { return o_.machine; }
  const controlproto::NodeKey& nodeKey() const { return o_.node; }
  // When each message arrived, by seq (the last arrival of a seq wins).
  struct arrival {
    std::uint64_t seq = 0;
    bool keepAlive = false;
    std::chrono::steady_clock::time_point at;
  };
  const std::vector<arrival>& arrivals() const { return arrivals_; }
  // The compressed bytes of the open stream received so far.
  std::uint64_t streamBytes() const { return streamBytes_; }

 private:
  simNode(simOptions o, std::unique_ptr<http::H2Client> h2);
  simOptions o_;
  std::unique_ptr<http::H2Client> h2_;
  std::unique_ptr<http::ResponseBody> body_;
  std::unique_ptr<controlproto::StreamDecoder> dec_;
  std::optional<controlproto::Netmap> map_;
  std::string failed_;
  std::vector<arrival> arrivals_;
  std::uint64_t streamBytes_ = 0;
};

}  // namespace kestramar::control
