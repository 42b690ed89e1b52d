// Share partners and the addresses apps hold.

#include "internal/core/share_partners.h"

#include <string>

#include "internal/db/sqlcgen/shares.h"
#include "internal/events/events.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

namespace {

void AddIPv4(AddrSet& set, const std::string& text) {
  auto addr = netip::Addr::Parse(text);
  if (addr && addr->Is4()) set.Insert(*addr);
}

}  // namespace

void emitSharePartners(const base::Context& ctx, store::Tx& tx, std::string_view org_id) {
  auto partners = tx.Org(org_id).ListSharePartners(ctx);
  base::IgnoreFailure(partners, "partners refresh with their own next change");
  if (!partners) return;
  for (const auto& partner : *partners) tx.Emit(events::kOrgAccess, partner, "");
}

base::Result<AddrSet> takenAppAddrs(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto foreign, q.ListForeignAppAddresses(ctx));
  KM_ASSIGN_OR_RETURN(auto own, q.ListAppAddresses(ctx));
  KM_ASSIGN_OR_RETURN(auto local, q.ListLocalAppAddresses(ctx));
  AddrSet taken(foreign.size() + own.size() + local.size());
  for (const auto& a : foreign) AddIPv4(taken, a.IPv4);
  for (const auto& a : own) AddIPv4(taken, a.IPv4);
  for (const auto& a : local) AddIPv4(taken, a.IPv4);
  return taken;
}

}  // namespace kestramar::core
