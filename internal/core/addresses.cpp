/*
 * Chooses a free IPv4 and a free IPv6 address for a new device of an organisation. allocateAddrs
 * reads the settings row and the addresses in use through one transaction, turns the stored texts
 * into pools, and asks Pick for one address per family. Pick refuses whatever the shared predicate
 * reports as held or excluded. The choice reserves nothing: an address counts as taken only once a
 * row holds it, so the caller has to insert its device in the same transaction.
 */
#include "internal/core/addresses.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/ipam/ipam.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

using netip::Addr;
using netip::Prefix;

void AddParsed(AddrSet& set, std::string_view text) {
  if (auto a = Addr::Parse(text)) set.Insert(*a);
}

// A free usable address of one family's range. `range` is invalid when the
// stored text did not parse, which the settings writer never lets happen:
// that is a fault of the stored row, not a full range.
Result<Addr> Pick(const Prefix& range, bool want_v4, std::string_view family, std::string_view stored,
                  const ipam::TakenFn& taken) {
  // The family test catches a text that parses but belongs to the other column, such as fd00::/64
  // stored as the IPv4 range.
  if (!range.IsValid() || range.Is4() != want_v4) {
    return base::Fail(fmt::format("organization settings: the stored {} range {} is not an {} prefix", family,
                                  base::Quote(stored), family));
  }
  auto addr = ipam::Allocate(range, taken);
  if (addr) return addr;
  // Exhaustion is a state the client can be told about, so it alone becomes a 409; other
  // allocation errors go up wrapped as internal ones.
  if (addr.error().Is(ipam::kExhausted)) {
    return base::Fail(ErrConflict("address_range_exhausted", "the {} range of the organization is exhausted", family));
  }
  return base::Wrap(addr, fmt::format("allocate an {} address", family));
}

}  // namespace

bool pools::excluded(const Addr& addr) const {
  for (const Prefix& p : Excluded) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

bool pools::valid(const Addr& addr) const {
  const Prefix& range = addr.Is4() ? IPv4 : IPv6;
  return ipam::Contains(range, addr) && !excluded(addr);
}

pools addrPools(std::string_view ipv4_range, std::string_view ipv6_range, std::string_view mapping_pool_v4,
                std::string_view mapping_pool_v6) {
  pools p;
  if (auto r = Prefix::Parse(ipv4_range)) p.IPv4 = *r;
  if (auto r = Prefix::Parse(ipv6_range)) p.IPv6 = *r;
  for (std::string_view text : {mapping_pool_v4, mapping_pool_v6}) {
    if (auto r = Prefix::Parse(text)) p.Excluded.push_back(r->Masked());
  }
  return p;
}

Result<AddrSet> takenAddrs(const base::Context& ctx, const store::OrgQ& q, base::TimePoint now) {
  KM_ASSIGN_OR_RETURN(auto devices, q.ListDeviceAddrs(ctx));
  KM_ASSIGN_OR_RETURN(auto quarantined, q.ListQuarantine(ctx, base::UnixMillis(now)));
  KM_ASSIGN_OR_RETURN(auto foreign, q.ListForeignAddresses(ctx));
  // Room for the most that can be added: devices and foreign rows carry two addresses each,
  // quarantine rows one.
  AddrSet taken(2 * devices.size() + quarantined.size() + 2 * foreign.size());
  for (const auto& d : devices) {
    AddParsed(taken, d.IPv4);
    AddParsed(taken, d.IPv6);
  }
  for (const auto& a : quarantined) AddParsed(taken, a);
  for (const auto& f : foreign) {
    AddParsed(taken, f.IPv4);
    AddParsed(taken, f.IPv6);
  }
  return taken;
}

std::int64_t quarantineUntil(base::TimePoint now, std::optional<std::int64_t> key_expiry_ms) {
  using std::chrono::hours;
  if (!key_expiry_ms) return base::UnixMillis(now + hours(24 * 365));
  // An expiry two hours ahead is raised to 24 hours, one 30 days ahead is kept, and one already
  // past gives 24 hours.
  return std::max(base::UnixMillis(now + hours(24)), *key_expiry_ms);
}

Result<DeviceAddrs> Service::allocateAddrs(const base::Context& ctx, store::Tx& tx, std::string_view org_id) const {
  const store::OrgQ q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
  // The transaction's own time decides which quarantines have ended.
  KM_ASSIGN_OR_RETURN(const AddrSet taken, takenAddrs(ctx, q, tx.Now));
  const pools p = addrPools(settings.IPv4Range, settings.IPv6Range, settings.MappingPoolV4, settings.MappingPoolV6);
  const ipam::TakenFn is_taken = [&](const Addr& a) { return taken.Contains(a) || p.excluded(a); };

  DeviceAddrs out;
  // IPv4 goes first, so when both ranges are full the error names IPv4.
  KM_ASSIGN_OR_RETURN(out.IPv4, Pick(p.IPv4, true, "IPv4", settings.IPv4Range, is_taken));
  KM_ASSIGN_OR_RETURN(out.IPv6, Pick(p.IPv6, false, "IPv6", settings.IPv6Range, is_taken));
  return out;
}

}  // namespace kestramar::core
