#pragma once
// Masquerade: packets this node sends to certain peers leave with another
// source address (the one those peers know it by), and their answers come
// back to the node's own address.
//
// Outbound, to a destination inside a table prefix and from the node's own
// address of a family the record has a masquerade address for, the source
// becomes that address; inbound, from a table prefix to the record's
// masquerade address, the destination becomes the own address again. The
// IPv4 header checksum and the TCP, UDP and ICMPv6 checksums (their
// pseudo-headers hold the addresses) are updated incrementally; an IPv4 UDP
// checksum of 0 (none) stays 0. ICMP errors get the packet they quote
// rewritten the same way, its checksums and the error's own with it.

#include <array>
#include <cstdint>
#include <span>

#include "platform/mesh/inspect.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"

namespace kestramar::mesh {

struct MasqRecord {
  std::array<std::uint8_t, 32> node_key{};
  netip::Addr v4, v6;  // invalid: none for that family
};

class Masquerade {
 public:
  Masquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<MasqRecord> table)
      : own4_(own4), own6_(own6), table_(std::move(table)) {}

  // Rewrite `packet` in place (as `info` describes it); true when changed.
  bool Outbound(std::span<std::uint8_t> packet, const PacketInfo& info) const;
  bool Inbound(std::span<std::uint8_t> packet, const PacketInfo& info) const;

  bool Empty() const { return table_.Empty(); }

 private:
  const netip::Addr& Own(int version) const { return version == 4 ? own4_ : own6_; }
  static const netip::Addr& Masq(const MasqRecord& r, int version) { return version == 4 ? r.v4 : r.v6; }

  netip::Addr own4_, own6_;
  netip::PrefixTable<MasqRecord> table_;
};

// Rewrites one address of the packet an ICMP error quotes (`src`: its
// source, else its destination) from `from` to `to`, with the quoted
// checksums the error carries and the error's own checksum.
void RewriteQuoted(std::span<std::uint8_t> packet, const PacketInfo& info, bool src, const netip::Addr& from,
                   const netip::Addr& to);

}  // namespace kestramar::mesh
