// The dial of a pipe-mode engine: the node's own connections leave through
// its self stack, toward a peer that serves the destination or one of the
// service addresses.

#include <fmt/format.h>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/pipe_tun.h"

namespace kestramar::dataplane {

base::Task<base::Result<packet::Conn>> engine::pipeDial(base::Context ctx, std::string network, netip::AddrPort dst) {
  const auto s = current();
  const netip::Addr a = dst.addr();
  const bool service = a == ipam::kDnsServiceV4 || a == ipam::kDnsServiceV6 || a == kIdPServiceV4 || a == kIdPServiceV6;
  if (!service && !s->byIP->Lookup(a)) {
    for (const auto& b : s->blackhole)
      if (b.Contains(a)) co_return base::Fail("blocked: the exit node is unavailable");
    co_return base::Fail("no peer serves this address");
  }
  netip::Addr own;
  for (const auto& p : s->addrs) {
    if (p.addr().Is4() == a.Is4()) {
      own = p.addr();
      break;
    }
  }
  if (!own.IsValid()) co_return base::Fail(fmt::format("no own address for {}", dst.ToString()));
  auto conn = co_await pipe->dial(std::move(ctx), std::move(network), own, dst);
  co_return conn;
}

}  // namespace kestramar::dataplane
