// Address arithmetic over the jump service.

#include "internal/dataplane/jump.h"

#include <array>

namespace kestramar::dataplane {

namespace {

bool AnyContains(const std::vector<netip::Prefix>& ps, const netip::Addr& a) {
  for (const auto& p : ps)
    if (p.Contains(a)) return true;
  return false;
}

}  // namespace

std::optional<netip::Addr> mapAddr(const netip::Addr& a, const netip::Prefix& from, const netip::Prefix& to) {
  if (!a.Is4() || !to.IsValid() || !to.Is4() || !from.IsValid() || from.bits() != to.bits()) return std::nullopt;
  const int n = to.bits();
  const auto& ab = a.As16();
  const netip::Prefix toNet = to.Masked();
  const auto& tb = toNet.addr().As16();
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const int k = n - 8 * i;
    const std::uint8_t mask = k >= 8 ? 0xff : k > 0 ? static_cast<std::uint8_t>(0xff << (8 - k)) : 0;
    out[i] = static_cast<std::uint8_t>((tb[12 + i] & mask) | (ab[12 + i] & ~mask));
  }
  return netip::Addr::V4(out);
}

translation translate(const jump* j, const netip::Addr& src, const netip::Addr& dst) {
  if (j == nullptr) return {};
  for (const auto& t : j->trans) {
    if (!t.host.empty() || !t.virtual_.Contains(dst) || !AnyContains(t.srcs, src)) continue;
    return {true, mapAddr(dst, t.virtual_, t.real), t.virtual_};
  }
  for (const auto& r : j->routes) {
    if (!r.virtual_.Contains(dst)) continue;
    return {true, mapAddr(dst, r.virtual_, r.cidr), r.virtual_};
  }
  return {};
}

const controlproto::Translation* named(const jump* j, const netip::Addr& src, const netip::Addr& dst) {
  if (j == nullptr) return nullptr;
  for (const auto& t : j->trans)
    if (!t.host.empty() && t.virtual_.Contains(dst) && AnyContains(t.srcs, src)) return &t;
  return nullptr;
}

std::optional<netip::Addr> pick(const jump* j, const std::vector<netip::Addr>& addrs) {
  if (j == nullptr) return std::nullopt;
  for (const auto& raw : addrs) {
    const netip::Addr a = raw.Unmap();
    for (const auto& r : j->routes)
      if (r.cidr.Contains(a)) return a;
  }
  return std::nullopt;
}

std::vector<virtualDst> virtualDsts(const jump* j, const netip::Prefix& d) {
  std::vector<virtualDst> out;
  if (j == nullptr || !d.IsValid()) return out;
  const int n = d.bits();
  for (const auto& r : j->routes) {
    if (!r.virtual_.IsValid() || n < r.cidr.bits() || !r.cidr.Contains(d.addr())) continue;
    if (auto v = mapAddr(d.addr(), r.cidr, r.virtual_))
      if (auto p = netip::Prefix::Make(*v, n)) out.push_back({p->Masked(), std::nullopt});
  }
  for (const auto& t : j->trans) {
    if (!t.real.IsValid() || n < t.real.bits() || !t.real.Contains(d.addr())) continue;
    if (auto v = mapAddr(d.addr(), t.real, t.virtual_))
      if (auto p = netip::Prefix::Make(*v, n)) out.push_back({p->Masked(), t.srcs});
  }
  return out;
}

}  // namespace kestramar::dataplane
