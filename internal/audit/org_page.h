#pragma once
// A page of an organisation's audit log walked straight off its statement:
// each record reaches the caller as views into the row being read, so that
// a page written out at once (as JSON) is never copied into records first.
//
//   auto next = audit::WalkOrg(ctx, store.DB.Reader(), org_id, cursor, limit, filter,
//                              [&](const audit::EventView& e) { write(e); });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/audit/audit.h"
#include "internal/db/dbtx.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::audit {

// One record of the log as the walk reads it (the fields of
// sqlcgen::AuditEvent but the organisation): valid only while the callback
// that gets it runs.
struct EventView {
  std::string_view ID;
  std::int64_t Ts = 0;
  std::string_view ActorType;
  std::string_view ActorID;
  std::string_view ActorName;
  std::string_view Action;
  std::string_view TargetType;
  std::string_view TargetID;
  std::string_view Details;
  std::string_view IP;
};

// The page ListOrg reads for the same cursor, limit and filter, read on
// `reader` (the store's read pool, Store::DB.Reader()) with `org_id`
// bound as the organisation scope binds it (an empty id aborts alike):
// `each` gets every record in page order. Returns the next page's cursor,
// absent when the page is not full or empty. A failure of the read ends
// the walk and is returned.
base::Result<std::optional<std::string>> WalkOrg(const base::Context& ctx, db::DBTX& reader,
                                                 std::string_view org_id, std::string_view cursor,
                                                 std::optional<int> limit, const OrgFilter& filter,
                                                 const std::function<void(const EventView&)>& each);

}  // namespace kestramar::audit
