#pragma once
// Watches the host's network (links, addresses and routes, over an
// rtnetlink socket of its own) and calls back when it changed: at once for
// the first change, then at most once a second, a change in between
// folded into one call at the end of that second. Events about the node's
// own TUN interface are not changes of the host's network (own_link.h).

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/result.h"
#include "cmd/kestramard/change_gate.h"
#include "cmd/kestramard/own_link.h"
#include "platform/netlink/socket.h"

namespace kestramar::cmd {

inline constexpr std::chrono::seconds kNetChangeGap{1};

class NetWatch {
 public:
  // `own_link` names the node's TUN interface; empty when it has none.
  static base::Result<std::unique_ptr<NetWatch>> Start(std::function<void()> changed, std::string own_link);
  // Stops watching; no call runs after it returns.
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

 private:
  NetWatch(netlink::Socket sock, int wake_fd, std::function<void()> changed, std::string own_link);
  void Loop();

  netlink::Socket sock_;
  int wake_fd_;
  std::function<void()> changed_;
  OwnLink own_;
  std::thread thread_;
};

}  // namespace kestramar::cmd
