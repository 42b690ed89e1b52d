#pragma once
// One open map stream of a device or hosted stack: the worker's wake-up
// and cancel (stream, worker.h), and the queue of exit names waiting to be
// told to the node.

#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/control/worker.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

// Names waiting to be sent, at most.
inline constexpr std::size_t kMaxPendingNames = 1024;
// Addresses remembered; above this `told` starts afresh.
inline constexpr std::size_t kMaxToldNames = 8191;
// The same name for an address is told again only after this.
inline constexpr std::chrono::seconds kToldFresh{900};

struct toldName {
  std::string name;
  base::TimePoint at;
};

class mapStream : public stream {
 public:
  using stream::stream;

  // Queues the name for each address not told it lately; signals the
  // stream when anything was queued. From any task.
  void tell(const std::string& name, std::span<const netip::Addr> addrs, base::TimePoint now);
  // The map just sent: another ExitNamesKey starts the names afresh.
  void sent(const controlproto::Netmap& map);
  // The pending names, emptying the queue.
  std::vector<controlproto::ExitName> takeNames();

  std::size_t toldForTest() {
    std::lock_guard lk(mu_);
    return told_.size();
  }

 private:
  std::mutex mu_;  // the only lock taken under a worker's
  std::vector<controlproto::ExitName> pending_;
  std::map<netip::Addr, toldName> told_;
  std::string key_;
};

}  // namespace kestramar::control
