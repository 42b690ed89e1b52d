#pragma once
// The relay server: clients upgrade an HTTP/1.1 request to the relay
// protocol, prove the key they claim, are admitted by the verify URL and
// then exchange datagrams addressed by key. Each connection is served on
// the loop it arrived on; frames for another client cross loops in
// batches into its bounded queue, which one writer per client drains.
//
// Time runs on the given clock: one sweep every 5 s sends Idle to clients
// that were sent nothing for a minute, closes those silent for 150 s,
// those whose writes stalled 30 s, those that did not prove a key within
// 10 s of the upgrade, and starts the periodic admission rechecks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/dial.h"
#include "platform/http/handler.h"
#include "platform/relay/frame.h"

namespace kestramar::relay {

struct ServerLimits {
  std::size_t max_clients = 50'000;
  std::size_t queue_frames = 128;
  std::size_t queue_bytes = 256 * 1024;
  std::size_t write_batch = 64 * 1024;
  std::chrono::seconds auth_timeout{10};
  std::chrono::seconds idle_after{60};
  std::chrono::seconds silent_close{150};
  std::chrono::seconds write_stall{30};
  std::chrono::seconds sweep_every{5};
  std::chrono::seconds recheck_every{300};
  std::chrono::seconds absent_notice_every{5};
  std::size_t absent_notices_tracked = 256;
  std::chrono::seconds recent_sender_window{300};
  std::size_t recent_senders_tracked = 1024;
  std::uint16_t keepalive_seconds = 60;
};

struct ServerOptions {
  Key private_key{};
  // http://IP:port/path; anything else fails New.
  std::string verify_url;
  const base::Clock* clock = nullptr;
  base::Logger log;
  // Where the sweep, the rechecks and the verifier's connections run.
  boost::asio::any_io_executor executor;
  ServerLimits limits;
  // How the verifier is reached; DialTcp when empty.
  http::DialFunc verifier_dial;
  std::size_t verifier_in_flight = 64;
  std::size_t verifier_waiting = 1024;
};

// What the counters count.
enum class Counter : int {
  kAccepted,             // upgrades answered with Hello
  kAdmitted,             // Welcome sent
  kNotAdmitted,          // Refuse 1
  kAdmissionUnavailable,  // Refuse 2
  kBadProof,             // Refuse 3: a bad box, challenge, or a frame other than one Auth
  kBusy,                 // Refuse 4
  kReplaced,             // Refuse 5
  kBadVersion,           // Refuse 6
  kAuthTimeout,          // no Auth within the limit
  kBadFrame,             // a frame shorter or longer than its type allows, a zero length
  kUnknownFrame,         // skipped
  kRelayed,              // Recv frames queued
  kQueueDrops,           // Recv frames dropped at a full queue
  kToAbsent,             // Send to itself or to a key not connected
  kAbsentSent,           // Absent frames queued
  kSilentClosed,         // nothing received for the limit
  kWriteStalled,         // closed after its writes stalled
  kRecheckClosed,        // Allow false at a recheck
  kCount_,
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(ServerOptions options);
  // Ends every client and waits for them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the sweep.
  base::Status Start(base::Context ctx);
  // "/relay": the upgrade. Without it, or over HTTP/2: 426.
  http::Handler UpgradeHandler();
  // GET and HEAD: 200, empty, Cache-Control no-store.
  http::Handler ProbeHandler();
  // 204.
  http::Handler NoContentHandler();
  // Asks the verifier about every admitted client again now; those no
  // longer allowed are closed, an unreachable verifier keeps them.
  void Recheck();
  std::uint64_t Count(Counter c) const;
  // Clients that proved a key and were admitted.
  std::size_t Clients() const;
  // Connections of every state.
  std::size_t Connections() const;
  // Clients with a write in progress.
  std::size_t WritesInProgress() const;
  // Rechecks started and not yet answered.
  std::size_t RechecksRunning() const;
  const Key& PublicKey() const;
  // Ends every client and the sweep; returns when all have ended.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::relay
