#pragma once
// The pure parts of applying a network map, for the engine and its tests.

#include <map>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/dataplane/engine.h"
#include "internal/dataplane/state.h"
#include "platform/mesh/dns_config.h"
#include "platform/mesh/router.h"
#include "platform/netip/netip.h"

namespace kestramar::dataplane {

// Every allowed prefix of every peer but a subnet of its own routes that
// overlaps a local network (exit and default routes always stay).
std::vector<netip::Prefix> peerRoutes(const state& s, const std::vector<netip::Prefix>& localNets);
// The router's settings: own addresses; the service routes (outside
// netstack), peer routes, blackholes and DNS routes (while DNS is in use),
// sorted (invalid, IPv4, IPv6; shorter first; then by address) and without
// duplicates; the local networks kept outside the tunnel.
mesh::RouterConfig routerConfig(const state& s, const std::vector<netip::Prefix>& localNets, bool serviceRoutes,
                                bool dnsRoutes);
// The traversal socket's relay map of the map's regions: nodes named
// "<region><letter>", pinned by "sha256-raw:<hex>"; regions without nodes
// left out; no default regions.
mesh::RelayMap relayMap(const std::vector<controlproto::RelayRegion>& regions);
// Address -> service of the identity-provider addresses and the local
// translations.
std::map<netip::Addr, std::string> serviceAddrs(const state& s);
// The same inverted, as JSON: {"service":["address",...],...}.
std::string serviceHostJSON(const state& s);
// The mesh engine's DNS configuration of the settings: none in netstack
// mode or without a resolver address; else every name to the resolver
// when `All` (or `allToStub`, the pipe and VPN paths), otherwise the routed
// suffixes; then the search domains. Names are made fully qualified and
// lower case; invalid ones are skipped.
mesh::DnsConfig dnsConfig(const DNSSettings& settings, bool netstack, bool allToStub);

}  // namespace kestramar::dataplane
