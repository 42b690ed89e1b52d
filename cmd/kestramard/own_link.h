#pragma once
// Tells the node's own changes of the host's network from everyone else's.
//
// The engine brings its TUN interface up, gives it addresses and routes
// through it, and takes it down again; each of those is a netlink event.
// Taken as a change of the host's network they would close the control
// connection every time the map adds a route, and once more as the node
// stops. Events about the TUN interface (its link, its addresses, routes
// whose output interface it is) are the node's own.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/netlink/message.h"

namespace kestramar::cmd {

class OwnLink {
 public:
  // `name` is the TUN interface's name; `index_of` gives an interface's
  // index by name, or 0 when there is none.
  using IndexOf = std::uint32_t (*)(const char* name);
  explicit OwnLink(std::string name, IndexOf index_of);

  // True when `m` is about the own interface only. A message this cannot
  // read counts as someone else's: a change then is never missed.
  bool IsOwn(const netlink::Message& m);

 private:
  std::uint32_t index();

  std::string name_;
  IndexOf index_of_;
  std::uint32_t index_ = 0;  // the last index seen; kept after the link is gone
};

}  // namespace kestramar::cmd
