#pragma once
// What the areas that change access need of shares between organisations:
// telling partner organisations that something they may see changed, and
// the addresses apps hold in an organisation's virtual pool.

#include <string_view>

#include "internal/core/addr_set.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

// Queues "org.access" with an empty id for every organisation that shares
// apps with `org_id` either way (accepted shares). A failing read of the
// partners queues nothing and is no failure: the partners' maps catch up
// with their next change.
void emitSharePartners(const base::Context& ctx, store::Tx& tx, std::string_view org_id);

// The IPv4 addresses apps hold in the organisation of `q`: the addresses
// it gives to partners' apps, its own resources' app addresses and their
// local app addresses. Texts that are no IPv4 address add nothing; the
// first failing read is returned.
base::Result<AddrSet> takenAppAddrs(const base::Context& ctx, const store::OrgQ& q);

}  // namespace kestramar::core
