#pragma once
// Address arithmetic over a gateway's jump service: the virtual prefixes of
// its routes, its translations by prefix and by name, and the virtual
// counterparts the packet filter admits beside a real destination. Every
// lookup takes the service as a pointer and finds nothing without one;
// lists are searched in order and the first hit wins.

#include <optional>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/dataplane/state.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {

// `a` moved from prefix `from` into prefix `to`: the first n bits from
// `to`, the rest from `a`. None unless `a` and `to` are IPv4 and both
// prefixes have the same length n.
std::optional<netip::Addr> mapAddr(const netip::Addr& a, const netip::Prefix& from, const netip::Prefix& to);

// A translation hit. `addr` is empty when the record matched but maps to
// no address (lengths differ, or not IPv4); `virt` is the matched virtual
// prefix, naming the record in logs.
struct translation {
  bool found = false;
  std::optional<netip::Addr> addr;
  netip::Prefix virt;
};

// A prefix translation for `src` (one of its sources holds it), else a
// route's virtual prefix (any source).
translation translate(const jump* j, const netip::Addr& src, const netip::Addr& dst);
// The first named translation (non-empty host) for `src` and `dst`.
const controlproto::Translation* named(const jump* j, const netip::Addr& src, const netip::Addr& dst);
// The first address (IPv4-mapped ones as IPv4) inside some route's CIDR.
std::optional<netip::Addr> pick(const jump* j, const std::vector<netip::Addr>& addrs);

// A virtual counterpart of a real destination prefix. `srcs` is none for a
// route's (open to every source) and the translation's sources otherwise;
// a translation without sources admits nobody.
struct virtualDst {
  netip::Prefix prefix;
  std::optional<std::vector<netip::Prefix>> srcs;
};
std::vector<virtualDst> virtualDsts(const jump* j, const netip::Prefix& d);

}  // namespace kestramar::dataplane
