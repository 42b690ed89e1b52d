// Name mappings: handing out mapped address pairs for the names asked under
// an internet resource limited to domains, recording their use, and telling
// the resource's exit which name a mapped address stands for.

#include "internal/core/name_mappings.h"

#include <string>

#include "internal/core/addr_set.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/exits.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/ipam/ipam.h"
#include "internal/policy/exits.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

constexpr std::string_view kResourceKind = "resource";
constexpr std::string_view kMappingKind = "mapping";

// Stored texts were written canonical by MapName; one that does not parse
// is a broken invariant, not an answer.
netip::Addr storedAddr(const std::string& text) {
  auto a = netip::Addr::Parse(text);
  if (!a) throw base::Abort("name mapping: stored address " + base::Quote(text) + " does not parse");
  return *a;
}

netip::Prefix storedBlock(const std::string& text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) throw base::Abort("name mapping: stored block " + base::Quote(text) + " does not parse");
  return *p;
}

MappedAddrs addrsOf(const sqlcgen::DnsMapping& m) { return {storedAddr(m.IPv4), storedAddr(m.IPv6)}; }

}  // namespace

Result<MappedAddrs> Service::MapName(const base::Context& ctx, std::string_view org_id,
                                     std::string_view resource_id, std::string_view name) {
  const std::string fqdn = policy::NormalizeName(name);
  requireOrg(org_id);
  const sqlcgen::GetDNSMappingParams key{.OrgID = std::string(org_id),
                                         .ResourceID = std::string(resource_id),
                                         .FQDN = fqdn};
  // The common case: the name is mapped already, and no write is needed
  // (but for the hourly touch).
  auto found = Store.Org(org_id).GetDNSMapping(ctx, key);
  if (found) {
    const MappedAddrs out = addrsOf(*found);
    touchMapping(ctx, org_id, *found);
    return out;
  }
  if (!found.error().Is(db::kNoRows)) return base::Fail(found.error());

  MappedAddrs out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Org(org_id);
    // Another first query for the name may have mapped it meanwhile.
    auto again = q.GetDNSMapping(ctx, key);
    if (again) {
      out = addrsOf(*again);
      return base::Ok();
    }
    if (!again.error().Is(db::kNoRows)) return base::Fail(again.error());

    KM_ASSIGN_OR_RETURN(const auto resource, notFound(q.GetResource(ctx, resource_id), kResourceKind));
    if (!resource.BlockV4 || !resource.BlockV6) return base::Fail(ErrNotFound(kResourceKind));
    const netip::Prefix block_v4 = storedBlock(*resource.BlockV4);
    const netip::Prefix block_v6 = storedBlock(*resource.BlockV6);

    KM_ASSIGN_OR_RETURN(const auto mappings, q.ListDNSMappingsOfResource(ctx, resource_id));
    AddrSet taken(2 * mappings.size());
    for (const auto& m : mappings) {
      if (auto a = netip::Addr::Parse(m.IPv4)) taken.Insert(*a);
      if (auto a = netip::Addr::Parse(m.IPv6)) taken.Insert(*a);
    }
    const ipam::TakenFn is_taken = [&](const netip::Addr& a) { return taken.Contains(a); };
    const auto v4 = ipam::Allocate(block_v4, is_taken);
    const auto v6 = ipam::Allocate(block_v6, is_taken);
    if (v4 && v6) {
      out = {*v4, *v6};
    } else {
      const base::Failure& failed = !v4 ? v4.error() : v6.error();
      if (!failed.Is(ipam::kExhausted)) return base::Fail(failed);
      // A full block: the least recently used mapping gives both its
      // addresses to the new name once it has been idle long enough.
      if (mappings.empty() || tx.Now - FromMs(mappings.front().LastUsedAt) < kMappingReuseIdle) {
        return base::Fail(ErrConflict("mapping_block_full", "the internet resource has no free mapped address"));
      }
      const sqlcgen::DnsMapping& oldest = mappings.front();
      out = addrsOf(oldest);
      KM_TRY(q.DeleteDNSMapping(ctx, oldest.ID));
    }
    return q.CreateDNSMapping(ctx, {.ID = secrets::NewID(),
                                    .OrgID = std::string(org_id),
                                    .ResourceID = std::string(resource_id),
                                    .FQDN = fqdn,
                                    .IPv4 = out.IPv4.ToString(),
                                    .IPv6 = out.IPv6.ToString(),
                                    .LastUsedAt = tx.NowMillis(),
                                    .CreatedAt = tx.NowMillis()});
  }));
  return out;
}

void Service::touchMapping(const base::Context& ctx, std::string_view org_id, const sqlcgen::DnsMapping& mapping) {
  if (Store.Now() - FromMs(mapping.LastUsedAt) <= kMappingTouchInterval) return;
  auto st = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    return tx.Org(org_id).TouchDNSMapping(
        ctx, {.LastUsedAt = tx.NowMillis(), .OrgID = std::string(org_id), .ID = mapping.ID});
  });
  // The answer stands without the record of its use.
  if (!st) Log.Warn("touch name mapping", {{"org", std::string(org_id)}, {"err", st.error().message()}});
}

Result<std::string> Service::LookupMapping(const base::Context& ctx, std::string_view org_id,
                                           std::string_view device_id, const netip::Addr& addr) {
  requireOrg(org_id);
  const auto q = Store.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto mapping, notFound(q.GetDNSMappingByAddr(ctx, addr.ToString()), kMappingKind));
  KM_ASSIGN_OR_RETURN(const auto resource, notFound(q.GetResource(ctx, mapping.ResourceID), kMappingKind));
  const bool exit = !device_id.empty() && (resource.GatewayDeviceID.value_or("") == device_id ||
                                           resource.FailoverDeviceID.value_or("") == device_id);
  if (!exit) return base::Fail(ErrNotFound(kMappingKind));
  touchMapping(ctx, org_id, mapping);
  return std::move(mapping.FQDN);
}

}  // namespace kestramar::core
