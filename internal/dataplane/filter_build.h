#pragma once
// The packet filter of a network map: its rules restricted to the sources
// this node can see, widened by the jump service's virtual addresses, with
// host names replaced by their resolved addresses.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/dataplane/state.h"
#include "platform/mesh/filter.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {

// Host name -> its addresses, sorted; replaced whole.
using hostMap = std::map<std::string, std::vector<netip::Addr>>;

// The filter's settings for `nm` over state `s`. Installing it takes over
// the running filter's tracked flows (cutting the peer-opened ones it no
// longer admits).
mesh::FilterSpec buildFilter(const controlproto::Netmap& nm, const state& s, const hostMap& hosts);

// Every host name a rule of `nm` names as a destination, sorted, once.
std::vector<std::string> filterHosts(const controlproto::Netmap& nm);

}  // namespace kestramar::dataplane
