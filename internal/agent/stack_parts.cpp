/*
 * Derives a short interface name by hashing a tunnel's name, and wraps a dial function so that an
 * address is parsed and checked before the wrapped function sees it.
 */
#include "internal/agent/stack_parts.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "internal/netguard/netguard.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

std::string stackTunnelName(std::string_view name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  return fmt::format("kmx{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

packet::ConnDialFunc publicOnly(packet::ConnDialFunc dial) {
  return [dial = std::move(dial)](base::Context ctx, std::string network,
                                  std::string address) -> base::Task<base::Result<packet::Conn>> {
    auto dst = netip::AddrPort::Parse(address);
    if (!dst) co_return base::Fail(dst.error());
    if (auto ok = netguard::CheckPublic(dst->addr()); !ok) co_return base::Fail(ok.error());
    // dial gets the checked value written out again, not the caller's text, so both steps mean the
    // same address.
    co_return co_await dial(std::move(ctx), std::move(network), dst->ToString());
  };
}

}  // namespace kestramar::agent
