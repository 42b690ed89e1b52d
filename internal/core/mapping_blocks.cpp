/*
 * Finds free address blocks in the mapping pools and moves resources whose blocks no longer fit
 * the given pools. allocBlock is a plain first-fit search that knows just the pool and the taken
 * list it is handed. reallocBlocks drives it inside the caller's transaction: it first collects
 * the blocks that stay, then gives each other resource a new pair and adds that pair to the list
 * before the next search.
 */
#include "internal/core/mapping_blocks.h"

#include <optional>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/org_settings_ranges.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/events/events.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"

namespace kestramar::core {

netip::Addr lastOf(const netip::Prefix& prefix) { return prefix.Masked().Last(); }

base::Result<netip::Prefix> allocBlock(const netip::Prefix& pool_in, int bits,
                                       const std::vector<netip::Prefix>& taken) {
  const netip::Prefix pool = pool_in.Masked();
  if (bits < pool.bits()) {
    return base::Fail(ErrConflict("mapping_pool_exhausted", "the mapping pool is too small for another internet resource"));
  }
  netip::Addr start = pool.addr();
  for (int i = 0; i < kMaxBlockCandidates && start.IsValid() && pool.Contains(start); ++i) {
    auto candidate = netip::Prefix::Make(start, bits);
    if (!candidate) break;
    bool free = true;
    for (const auto& t : taken) {
      if (candidate->Overlaps(t)) {
        free = false;
        break;
      }
    }
    if (free) return *candidate;
    start = lastOf(*candidate).Next();
  }
  return base::Fail(
      ErrConflict("mapping_pool_exhausted", "the mapping pool has no room for another internet resource"));
}

namespace {

// Whether `block` lies inside `pool`: no larger, and starting in it.
bool Inside(const std::optional<netip::Prefix>& block, const netip::Prefix& pool) {
  return block && block->bits() >= pool.bits() && pool.Contains(block->addr());
}

// Missing and unparsable texts both give nullopt, which Inside counts as outside, so such a row
// gets new blocks instead of an error.
std::optional<netip::Prefix> ParseBlock(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto p = netip::Prefix::Parse(*text);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

Status Service::reallocBlocks(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                              const netip::Prefix& pool_v4, const netip::Prefix& pool_v6) {
  if (org_id.empty()) throw base::Abort("store: empty org id");
  auto q = tx.Org(org_id);
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::ListResourceBlocksRow> rows, q.ListResourceBlocks(ctx));
  std::vector<netip::Prefix> taken;
  std::vector<const sqlcgen::ListResourceBlocksRow*> moving;
  // This pass must end before the first allocation, or a new block could land on one that a later
  // row keeps. If either block is outside, the pair moves together and its old blocks count as
  // free.
  for (const auto& row : rows) {
    const auto v4 = ParseBlock(row.BlockV4);
    const auto v6 = ParseBlock(row.BlockV6);
    if (Inside(v4, pool_v4) && Inside(v6, pool_v6)) {
      taken.push_back(*v4);
      taken.push_back(*v6);
    } else {
      moving.push_back(&row);
    }
  }
  if (moving.empty()) return base::Ok();
  for (const auto* row : moving) {
    KM_ASSIGN_OR_RETURN(const netip::Prefix v4, allocBlock(pool_v4, kMappingBlockBitsV4, taken));
    KM_ASSIGN_OR_RETURN(const netip::Prefix v6, allocBlock(pool_v6, kMappingBlockBitsV6, taken));
    taken.push_back(v4);
    taken.push_back(v6);
    // The mappings hold addresses of the old blocks, so they are dropped along with them.
    KM_TRY(q.DeleteDNSMappingsOfResource(ctx, row->ID));
    KM_TRY(q.SetResourceBlocks(ctx, {.BlockV4 = v4.ToString(), .BlockV6 = v6.ToString(), .OrgID = std::string(org_id),
                                     .ID = row->ID}));
  }
  tx.Emit(events::kOrgDNS, org_id, "");
  return base::Ok();
}

}  // namespace kestramar::core
