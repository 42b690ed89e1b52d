#pragma once
// The audit writer: one immutable row per audited action, appended inside
// the write transaction of the change it records, to the organisation's log
// or to the instance log; and the keyset-paged lists of both logs.
//
//   KM_TRY(audit::Org(ctx, tx, org_id, principal.Actor(), "team.create", "team", team_id,
//                     {{"name", name}}));

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/audit/cursor.h"
#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/instance_audit.h"
#include "internal/store/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::audit {

// One value of the details: null, a boolean, a number, a text, a list or an
// object. Objects are kept sorted by key, so they encode in byte order.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  template <class T>
    requires std::is_same_v<T, bool>
  Value(T b) : v_(std::in_place_type<bool>, b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : v_(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(std::in_place_type<double>, d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map>;
  const Variant& variant() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// The details of an audit row; empty means absent.
using Details = Value::Map;

// The details column for a row of `actor`: the actor's support access id
// under "support_access_id" (replacing any value of that key), then one
// JSON object with its keys in ascending byte order; "{}" when there is
// nothing, or when a value cannot be encoded (a number that is not finite).
std::string EncodeDetails(const Actor& actor, Details details);

// Appends a row to the log of `org_id` through the transaction's
// organisation scope, with a new id and the transaction's time. An empty
// organisation id aborts like the store's scopes. The insert's failure is
// returned; the row commits or rolls back with the transaction.
base::Status Org(const base::Context& ctx, store::Tx& tx, std::string_view org_id, const Actor& actor,
                 std::string_view action, std::string_view target_type, std::string_view target_id,
                 Details details = {});

// As Org, to the instance log. Actor types other than "superadmin" and
// "system" are written as "anonymous"; id, name and address are kept.
base::Status Instance(const base::Context& ctx, store::Tx& tx, const Actor& actor, std::string_view action,
                      std::string_view target_type, std::string_view target_id, Details details = {});

// The actor type an instance row keeps.
std::string_view InstanceActorType(std::string_view type);

// One page of a log, newest first by (ts, id). NextCursor is set only when
// the page is full and not empty.
template <class Row>
struct Page {
  std::vector<Row> Rows;
  std::optional<std::string> NextCursor;
};

struct OrgFilter {
  std::optional<std::string> Action;
  std::optional<std::string> ActorID;
};

// The page after `cursor` (a malformed or empty cursor starts at the
// newest row) of at most `limit` rows: kDefaultPageSize when absent, none
// when zero or negative.
base::Result<Page<sqlcgen::AuditEvent>> ListOrg(const base::Context& ctx, const store::OrgQ& q,
                                                std::string_view cursor, std::optional<int> limit,
                                                const OrgFilter& filter = {});
base::Result<Page<sqlcgen::InstanceAuditEvent>> ListInstance(const base::Context& ctx, const store::InstanceQ& q,
                                                             std::string_view cursor, std::optional<int> limit);

}  // namespace kestramar::audit
