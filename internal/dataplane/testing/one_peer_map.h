#pragma once
// Tests only: an active map of this node ("self" at `self`) and one
// online peer n2 ("peer" at `peer`, key byte 2) with `routes`.

#include <vector>

#include "internal/controlproto/proto.h"

namespace kestramar::dataplane::testing {

inline controlproto::Netmap OnePeerMap(netip::Addr self, netip::Addr peer, std::vector<netip::Prefix> routes = {}) {
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {self};
  nm.status.state = "active";
  controlproto::Node p;
  p.id = "n2";
  p.name = "peer";
  controlproto::KeyBytes kb{};
  kb[0] = 2;
  kb[31] = 1;
  p.nodeKey = controlproto::NodeKey::FromBytes(kb);
  p.addresses = {peer};
  p.routes = std::move(routes);
  p.online = true;
  nm.peers.push_back(std::move(p));
  return nm;
}

}  // namespace kestramar::dataplane::testing
