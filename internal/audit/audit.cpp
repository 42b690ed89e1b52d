/*
 * Writes audit rows to an organisation's log or to the instance log, and reads both back in keyset
 * pages. A write encodes the actor's support access and the details as one JSON text and inserts
 * it through the caller's transaction. The list functions decode the cursor into statement
 * arguments, query through a store scope and build the next cursor from the last row. WalkOrg runs
 * the page statement itself and hands rows to a callback as views. It shares OrgPageParams with
 * ListOrg, so a change to paging or filters reaches both.
 */
#include "internal/audit/audit.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/audit/org_page.h"
#include "internal/db/sqlcgen/catalogue.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"

namespace kestramar::audit {

namespace {

// The details object is depth 0 and a value 64 levels below it still encodes; one level more makes
// Encode fail, which bounds the recursion.
constexpr int kMaxDepth = 64;

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, so the column always holds valid JSON text.
void EncodeString(std::string_view s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The lead byte fixes the length. 0xC0 and 0xC1 could start only overlong forms and bytes
    // above 0xF4 only values past U+10FFFF, so they leave n at 0, as does a stray continuation
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    // The length test comes first so that the loop does not read past the end when a sequence is
    // cut short.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: for C3 A9, 0x03 shifted by six and joined with 0x29
      // gives 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      ok = !(n == 3 && cp < 0x800) && !(cp >= 0xD800 && cp <= 0xDFFF) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping one byte, not n, keeps what follows a broken lead: E2 41 gives U+FFFD and then
      // "A".
      ++i;
    }
  }
  out += '"';
}

// On false, `out` keeps whatever was appended before the failure, so the caller must discard it.
// Lists and maps pass a nested failure straight up.
bool Encode(const Value& value, std::string& out, int depth) {
  if (depth > kMaxDepth) return false;
  struct Visitor {
    std::string& out;
    int depth;
    bool operator()(std::nullptr_t) { return out += "null", true; }
    bool operator()(bool b) { return out += b ? "true" : "false", true; }
    bool operator()(std::int64_t i) { return out += fmt::format("{}", i), true; }
    bool operator()(double d) {
      // JSON has no form for NaN or infinity, so one such number fails the whole encoding.
      if (!std::isfinite(d)) return false;
      out += fmt::format("{}", d);
      return true;
    }
    bool operator()(const std::string& s) { return EncodeString(s, out), true; }
    bool operator()(const Value::List& list) {
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        if (!Encode(list[i], out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    bool operator()(const Value::Map& map) {
      out += '{';
      bool first = true;
      for (const auto& [key, v] : map) {
        if (!first) out += ',';
        first = false;
        EncodeString(key, out);
        out += ':';
        if (!Encode(v, out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
  };
  return std::visit(Visitor{out, depth}, value.variant());
}

}  // namespace

std::string EncodeDetails(const Actor& actor, Details details) {
  // Set after the caller filled the map, so for a support actor the caller's own value under this
  // key does not survive.
  if (!actor.SupportAccessID.empty()) details["support_access_id"] = actor.SupportAccessID;
  if (details.empty()) return "{}";
  std::string out;
  if (!Encode(Value(std::move(details)), out, 0)) return "{}";
  return out;
}

// The result views either the argument or a literal, so it must not outlive the text passed in.
std::string_view InstanceActorType(std::string_view type) {
  if (type == "superadmin" || type == "system") return type;
  return "anonymous";
}

base::Status Org(const base::Context& ctx, store::Tx& tx, std::string_view org_id, const Actor& actor,
                 std::string_view action, std::string_view target_type, std::string_view target_id,
                 Details details) {
  const store::OrgQ q = tx.Org(org_id);  // aborts for an empty id
  // OrgID stays unset here; the organisation comes from the scope `q`.
  sqlcgen::InsertAuditEventParams p;
  p.ID = secrets::NewID();
  p.Ts = tx.NowMillis();
  p.ActorType = actor.Type;
  p.ActorID = actor.ID;
  p.ActorName = actor.Name;
  p.Action = action;
  p.TargetType = target_type;
  p.TargetID = target_id;
  p.Details = EncodeDetails(actor, std::move(details));
  p.IP = actor.IP;
  return q.InsertAuditEvent(ctx, std::move(p));
}

base::Status Instance(const base::Context& ctx, store::Tx& tx, const Actor& actor, std::string_view action,
                      std::string_view target_type, std::string_view target_id, Details details) {
  sqlcgen::InsertInstanceAuditEventParams p;
  p.ID = secrets::NewID();
  p.Ts = tx.NowMillis();
  p.ActorType = InstanceActorType(actor.Type);
  p.ActorID = actor.ID;
  p.ActorName = actor.Name;
  p.Action = action;
  p.TargetType = target_type;
  p.TargetID = target_id;
  // Takes the full actor, so a support access id is recorded even when the type was narrowed to
  // "anonymous".
  p.Details = EncodeDetails(actor, std::move(details));
  p.IP = actor.IP;
  return tx.Instance().InsertInstanceAuditEvent(ctx, p);
}

namespace {

// The statement's keyset arguments for a cursor text.
void KeysetAfter(std::string_view cursor, db::Untyped& before_ts, std::optional<std::string>& before_id) {
  // Both arguments are set together or left as they were; unset, they ask for the first page.
  if (auto c = DecodeCursor(cursor)) {
    before_ts = c->Ts;
    before_id = std::move(c->ID);
  }
}

std::int64_t PageSize(std::optional<int> limit) {
  if (!limit) return kDefaultPageSize;
  return *limit < 0 ? 0 : *limit;  // SQLite reads a negative LIMIT as no limit at all
}

template <class Row>
Page<Row> MakePage(std::vector<Row> rows, std::int64_t size) {
  Page<Row> page;
  // A short page has no successor, a full one may. The size test also keeps rows.back() off an
  // empty vector when the limit is 0. The cursor must be built before the rows are moved out.
  if (size > 0 && rows.size() == static_cast<std::size_t>(size)) {
    page.NextCursor = EncodeCursor(Cursor{rows.back().Ts, rows.back().ID});
  }
  page.Rows = std::move(rows);
  return page;
}

// An empty string that is present still filters; only an absent value leaves the filter off.
db::Untyped Filter(const std::optional<std::string>& v) { return v ? db::Untyped(*v) : db::Untyped(); }

// The page statement's arguments for a cursor, limit and filter; the
// organisation is the caller's to bind.
sqlcgen::ListAuditEventsParams OrgPageParams(std::string_view cursor, std::optional<int> limit,
                                             const OrgFilter& filter) {
  sqlcgen::ListAuditEventsParams p;
  KeysetAfter(cursor, p.BeforeTs, p.BeforeID);
  p.Action = Filter(filter.Action);
  p.ActorID = Filter(filter.ActorID);
  p.Lim = PageSize(limit);
  return p;
}

// The query layer's page statement, by its text and its place (the
// connections keep one prepared copy for it and ListOrg): the walk reads its
// rows itself instead of into records.
db::Statement OrgPageStatement() {
  // If the lookup throws, the static stays uninitialised and the next call searches again.
  static const db::Statement statement = [] {
    for (const auto& st : sqlcgen::Statements()) {
      if (st.name == "ListAuditEvents") return db::Statement(st.sql, st.group_no, st.index_no);
    }
    throw base::Abort("audit: the query layer has no ListAuditEvents statement");
  }();
  return statement;
}

db::Value BindText(const std::optional<std::string>& v) { return v ? db::Value(db::TextRef{*v}) : db::Value(); }
db::Value BindUntyped(const db::Untyped& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return db::TextRef{*s};
  return db::Value();
}

// The page statement's columns, in select order.
enum OrgPageColumn : int {
  // Counting starts at 0, so the last enumerator equals the number of columns, 11. A new column
  // goes before it, at its place in the select.
  kColID, kColOrgID, kColTs, kColActorType, kColActorID, kColActorName, kColAction,
  kColTargetType, kColTargetID, kColDetails, kColIP, kOrgPageColumns
};

}  // namespace

base::Result<Page<sqlcgen::AuditEvent>> ListOrg(const base::Context& ctx, const store::OrgQ& q,
                                                std::string_view cursor, std::optional<int> limit,
                                                const OrgFilter& filter) {
  KM_ASSIGN_OR_RETURN(auto rows, q.ListAuditEvents(ctx, OrgPageParams(cursor, limit, filter)));
  return MakePage(std::move(rows), PageSize(limit));
}

base::Result<std::optional<std::string>> WalkOrg(const base::Context& ctx, db::DBTX& reader,
                                                 std::string_view org_id, std::string_view cursor,
                                                 std::optional<int> limit, const OrgFilter& filter,
                                                 const std::function<void(const EventView&)>& each) {
  // This path goes round the organisation scope, so it must refuse an empty id itself.
  if (org_id.empty()) throw base::Abort(std::string(store::kEmptyOrgID));
  const sqlcgen::ListAuditEventsParams p = OrgPageParams(cursor, limit, filter);
  // The order must match the statement's parameters: organisation, cursor time, cursor id, action,
  // actor, limit.
  const db::Value args[] = {db::TextRef{org_id}, BindUntyped(p.BeforeTs), BindText(p.BeforeID),
                            BindUntyped(p.Action), BindUntyped(p.ActorID), p.Lim};
  std::int64_t count = 0;
  std::optional<Cursor> last;
  KM_TRY(reader.QueryContext(ctx, OrgPageStatement(), args, [&](const db::Row& r) -> base::Status {
    // Columns are read by position, so a different count stops the walk before a value lands in
    // the wrong field.
    if (r.ColumnCount() != kOrgPageColumns) {
      return base::Fail(fmt::format("audit page: {} columns, want {}", r.ColumnCount(), int{kOrgPageColumns}));
    }
    EventView e;
    // Parallel to kTextColumns: entry i here is filled from the column at entry i there, so change
    // both together.
    std::string_view* const texts[] = {&e.ID,       &e.ActorType, &e.ActorID,  &e.ActorName, &e.Action,
                                       &e.TargetType, &e.TargetID, &e.Details, &e.IP};
    constexpr int kTextColumns[] = {kColID,     kColActorType, kColActorID, kColActorName, kColAction,
                                    kColTargetType, kColTargetID, kColDetails, kColIP};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      auto text = r.TextView(kTextColumns[i]);
      // Rows before this one have already gone to `each`, so the caller may hold part of a page
      // when a failure is returned.
      if (!text) return base::Fail(fmt::format("audit page: NULL in column {}", kTextColumns[i]));
      *texts[i] = *text;
    }
    e.Ts = r.Int(kColTs);
    each(e);
    ++count;
    // With limit 5 the fifth row sets `last`, marking a full page. With limit 0 the count is
    // already 1 here and cannot match. The id is copied because its view ends with the row.
    if (count == p.Lim) last = Cursor{e.Ts, std::string(e.ID)};
    return base::Ok();
  }));
  if (!last) return std::optional<std::string>();
  return std::optional<std::string>(EncodeCursor(*last));
}

base::Result<Page<sqlcgen::InstanceAuditEvent>> ListInstance(const base::Context& ctx, const store::InstanceQ& q,
                                                             std::string_view cursor, std::optional<int> limit) {
  sqlcgen::ListInstanceAuditEventsParams p;
  KeysetAfter(cursor, p.BeforeTs, p.BeforeID);
  p.Lim = PageSize(limit);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListInstanceAuditEvents(ctx, p));
  return MakePage(std::move(rows), PageSize(limit));
}

}  // namespace kestramar::audit
