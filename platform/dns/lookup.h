#pragma once
// The host's own resolution of a name, outside any resolver of ours: the
// hosts file first, then each nameserver of a resolv.conf in its order,
// asked for A and AAAA at once over plain DNS on port 53 (TCP when a reply
// is truncated). No search domains: the name is asked as given.

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::dns {

struct LookupOptions {
  std::string hosts_file = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
  // With a clock, a nameserver that does not answer is given up after
  // `per_server` for the next one; without one, only the context bounds
  // each exchange.
  const base::Clock* clock = nullptr;
  std::chrono::nanoseconds per_server{std::chrono::seconds(5)};
};

// The addresses of `host`, IPv4 before IPv6, each once, IPv4-mapped ones as
// IPv4; an IP address is its own answer. A name the hosts file lists gets
// the file's addresses. Otherwise the first nameserver that answers decides:
// its addresses, or "no such host" (NXDOMAIN) or "no address" (neither
// kind); a failure, SERVFAIL or REFUSED goes on to the next one, and after
// the last gives "nameserver ADDR: cause". The end of `ctx` ends the lookup
// with the context's failure.
base::Task<base::Result<std::vector<netip::Addr>>> LookupIP(base::Context ctx, std::string host,
                                                            LookupOptions options = {});

// The nameservers of a resolv.conf text, in order ("nameserver" lines that
// hold an IP address; others are skipped).
std::vector<netip::Addr> ResolvConfNameservers(std::string_view text);
// The addresses the hosts file text gives `name` (compared without case and
// without a trailing dot), in file order.
std::vector<netip::Addr> HostsFileAddrs(std::string_view text, std::string_view name);

}  // namespace kestramar::dns
