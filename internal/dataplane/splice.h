#pragma once
// Joining a client connection to its upstream: the TCP splice, the UDP
// relay, and the proxies that dial the upstream first.
//
// A splice copies both ways until both directions have ended (no idle
// limit: a quiet live connection stays); the end of one direction is
// passed on as a half close. An idle direction holds no copy buffer: it
// waits for readable bytes first and takes a 64 KiB buffer from a shared
// pool only while bytes move. A UDP relay ends as soon as either direction
// has carried no datagram for 120 seconds.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/watched_count.h"
#include "platform/http/stream_ptr.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::dataplane {

inline constexpr auto kDialTimeout = std::chrono::seconds(10);
inline constexpr auto kUDPIdle = std::chrono::seconds(120);
inline constexpr std::size_t kUDPBuffer = 65535;

// Copy buffers shared by the splices of one owner. Thread-safe.
class BufferPool {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  using Buffer = std::unique_ptr<char[]>;

  // Keeps at most `spare` returned buffers for reuse; frees the rest.
  explicit BufferPool(std::size_t spare = 64) : spare_(spare) {}
  Buffer Get();
  void Put(Buffer b);
  // Buffers handed out and not yet returned.
  const base::WatchedCount& InUse() const { return inUse_; }

 private:
  const std::size_t spare_;
  std::mutex mu_;
  std::vector<Buffer> free_;
  base::WatchedCount inUse_;
};

// Copies a to b and b to a until both directions end (or one fails, which
// closes both), then closes b, then a.
base::Task<void> Splice(http::ByteStreamPtr a, http::ByteStreamPtr b, std::shared_ptr<BufferPool> pool);

using streamDial = std::function<base::Task<base::Result<http::ByteStreamPtr>>(base::Context ctx)>;
using datagramDial = std::function<base::Task<base::Result<packet::DatagramConnPtr>>(base::Context ctx)>;

// What a proxy needs of its owner: the clock of its time limits, the
// context its dials end with (the owner's life, never the flow's), and the
// splice buffers.
struct proxyEnv {
  const base::Clock* clock = nullptr;
  base::Context life = base::Context::Background();
  std::shared_ptr<BufferPool> pool;
};

// Dials with 10 seconds, then splices the client with the upstream; the
// client is closed whatever happens (after the upstream).
base::Task<void> proxyTCPVia(proxyEnv env, http::ByteStreamPtr client, streamDial dial);
// Dials with 10 seconds, then relays datagrams both ways until either
// direction has been silent for 120 seconds or fails; then closes the
// client and the upstream. Both connections must work on the executor the
// relay runs on.
base::Task<void> proxyUDPVia(proxyEnv env, packet::DatagramConnPtr client, datagramDial dial);

}  // namespace kestramar::dataplane
