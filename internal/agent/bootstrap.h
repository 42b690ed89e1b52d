#pragma once
// Bootstrap resolution: host names asked of the host's own nameservers
// directly (outside the node's DNS stub and the mesh), then of the
// platform's resolver; and dialling through a list of addresses.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"

namespace kestramar::base {
class WorkerPool;
}

namespace kestramar::agent {

using LookupFunc = std::function<base::Task<std::vector<netip::Addr>>(base::Context ctx, std::string host)>;

// "ip:port", with the address in brackets when it is IPv6.
std::string JoinHostPort(const netip::Addr& addr, std::uint16_t port);

// Dials each address in order with `port`; the first success, or the last
// failure. No time-out of its own.
base::Task<base::Result<packet::Conn>> dialEach(base::Context ctx, const packet::ConnDialFunc& dial,
                                                std::string network, std::vector<netip::Addr> addrs,
                                                std::uint16_t port);

// The nameservers (4 s), then `systemLookup` (another 4 s).
base::Task<std::vector<netip::Addr>> lookupBootstrap(base::Context ctx, const base::Clock& clock,
                                                     std::vector<netip::Addr> nameservers,
                                                     packet::ConnDialFunc dial, std::string host,
                                                     LookupFunc systemLookup);

// Each nameserver in turn, A and AAAA at once; the first that gives
// addresses gives the result.
base::Task<std::vector<netip::Addr>> resolveVia(base::Context ctx, const base::Clock& clock,
                                                packet::ConnDialFunc dial, std::vector<netip::Addr> nameservers,
                                                std::string host);

// One question; no addresses on any failure.
base::Task<std::vector<netip::Addr>> queryVia(base::Context ctx, const base::Clock& clock,
                                              packet::ConnDialFunc dial, netip::AddrPort nameserver,
                                              std::string host, std::uint16_t qtype);

// One exchange over UDP, again over TCP when the reply is truncated. A
// reply with another id, without QR or for another question fails with
// "dns: reply id mismatch".
base::Task<base::Result<dns::Message>> exchangeVia(base::Context ctx, const base::Clock& clock,
                                                   packet::ConnDialFunc dial, netip::AddrPort nameserver,
                                                   const dns::Message& query);

// When an exchange must be over: 3 s from now, or the context's deadline
// when that comes first.
std::chrono::steady_clock::time_point queryDeadline(const base::Context& ctx);

// The platform resolver (getaddrinfo on `pool`) for both families; any
// failure or the end of `ctx` gives no addresses. IPv4-mapped results are
// given as IPv4.
base::Task<std::vector<netip::Addr>> platformLookup(base::Context ctx, base::WorkerPool& pool, std::string host);

}  // namespace kestramar::agent
