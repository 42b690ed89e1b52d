#pragma once
// Conversions from stored rows to the API records of the document, and the
// small helpers every handler shares for optional values and lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/gen/json.h"
#include "internal/api/gen/records/audit.h"
#include "internal/api/gen/records/account.h"
#include "internal/api/gen/records/idps.h"
#include "internal/api/gen/records/org.h"
#include "internal/api/gen/records/setup.h"
#include "internal/api/gen/records/shared.h"
#include "internal/api/gen/records/tokens.h"
#include "internal/db/sqlcgen/audit.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/instance_audit.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/db/sqlcgen/users.h"
#include "platform/base/context.h"
#include "platform/base/clock.h"

namespace kestramar::core {
struct AdminSessionInfo;
struct IdpView;
}  // namespace kestramar::core
namespace kestramar::store {
class OrgQ;
}

namespace kestramar::api {

// A text as an optional API value: absent when empty.
inline std::optional<std::string> strPtr(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}
// The value of an optional input, or the zero value of its type.
template <class T>
T deref(const std::optional<T>& v) {
  return v ? *v : T{};
}
// An absent list as an empty one.
inline std::vector<std::string> nonNilStrings(const std::optional<std::vector<std::string>>& v) {
  return v ? *v : std::vector<std::string>{};
}
template <class T>
std::vector<T> nonNil(const std::optional<std::vector<T>>& v) {
  return v ? *v : std::vector<T>{};
}
// A list as an optional list: absent only when the list is.
template <class T>
std::optional<std::vector<T>> slicePtr(const std::vector<T>* v) {
  if (v == nullptr) return std::nullopt;
  return *v;
}
// An optional 64-bit count as an optional API integer and back.
inline std::optional<std::int64_t> intPtr(const std::optional<std::int64_t>& v) { return v; }
inline std::optional<std::int64_t> int64Ptr(const std::optional<std::int64_t>& v) { return v; }
// A text as a nullable text for the store: null when empty.
inline std::optional<std::string> nullString(std::string_view s) { return strPtr(s); }

// The details column (a JSON object text) as the API's free-form object;
// a text that is not a JSON object gives an empty one.
apigen::JsonMap detailsJSON(std::string_view details);
// The same object written as JSON, as apigen::AppendJson(detailsJSON(...))
// writes it, without building the map for the stored compact form.
void appendDetailsJSON(std::string& out, std::string_view details);

// One record of either audit log (sqlcgen::AuditEvent,
// sqlcgen::InstanceAuditEvent); a row moved in gives up its texts.
template <class Row>
apigen::AuditEvent auditJSON(Row row) {
  apigen::AuditEvent e;
  e.Action = std::move(row.Action);
  e.ActorId = std::move(row.ActorID);
  e.ActorName = std::move(row.ActorName);
  e.ActorType = std::move(row.ActorType);
  e.Details = detailsJSON(row.Details);
  e.Id = std::move(row.ID);
  e.Ip = std::move(row.IP);
  e.TargetId = std::move(row.TargetID);
  e.TargetType = std::move(row.TargetType);
  e.Ts = base::FromUnixMillis(row.Ts);
  return e;
}
// The texts and time of one audit record as the page writer reads them.
struct AuditRecordView {
  std::string_view Action, ActorID, ActorName, ActorType, Details, ID, IP, TargetID, TargetType;
  std::int64_t Ts = 0;
};
// The JSON of auditJSON(row), written straight from the row's texts: a
// page of records is encoded without a record or a details map per row.
void appendAuditRecordJSON(std::string& out, const AuditRecordView& row);
template <class Row>
void appendAuditJSON(std::string& out, const Row& row) {
  appendAuditRecordJSON(out, AuditRecordView{row.Action, row.ActorID, row.ActorName, row.ActorType, row.Details,
                                             row.ID, row.IP, row.TargetID, row.TargetType, row.Ts});
}

// ---- People and organisations.

apigen::Branding branding(const sqlcgen::Org& org);
apigen::Org orgJSON(const sqlcgen::Org& org);
apigen::Superadmin superadminJSON(const sqlcgen::Superadmin& s, const std::vector<sqlcgen::SuperadminPasskey>& passkeys);
apigen::AdminSession adminSessionJSON(const core::AdminSessionInfo& info);
// Reads the user's passkey count and team memberships through `q`; a failed
// read leaves out what it would have added.
apigen::User userJSON(const base::Context& ctx, const store::OrgQ& q, const sqlcgen::User& u);
// What userJSON reads for each user, read once for a whole list of the
// organisation's users: who has a passkey, and each user's teams in the
// order that user's own read gives them.
struct UserExtras {
  std::unordered_set<std::string> WithPasskey;
  std::unordered_map<std::string, std::vector<apigen::TeamRef>> TeamsOf;
};
base::Result<UserExtras> userExtras(const base::Context& ctx, const store::OrgQ& q);
// userJSON of a listed user, the same record, from `extras`.
apigen::User userJSON(const sqlcgen::User& u, const UserExtras& extras);
apigen::Idp idpJSON(const core::IdpView& v, std::string_view redirect_uri);
// `now` is the store's clock.
apigen::Invitation invitationJSON(base::TimePoint now, const sqlcgen::Invitation& inv);
apigen::ServiceAccount serviceAccountJSON(const sqlcgen::ServiceAccount& sa);
apigen::EmailDomain emailDomainJSON(const sqlcgen::OrgEmailDomain& d);

// An optional stored time as an optional API time.
inline std::optional<base::TimePoint> timePtr(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return base::FromUnixMillis(*ms);
}

// A support access (GetSupportAccessRow, ListSupportAccessesRow).
template <class Row>
apigen::SupportAccess supportJSON(const Row& s) {
  apigen::SupportAccess out;
  out.EndedAt = timePtr(s.EndedAt);
  out.ExpiresAt = base::FromUnixMillis(s.ExpiresAt);
  out.Id = s.ID;
  out.OrgId = s.OrgID;
  out.OrgSlug = s.OrgSlug;
  out.Reason = s.Reason;
  out.StartedAt = base::FromUnixMillis(s.StartedAt);
  out.SuperadminId = s.SuperadminID;
  out.SuperadminName = s.SuperadminName;
  return out;
}

// An access token with its owner's e-mail (ListAccessTokensRow,
// ListAccessTokensOfUserRow, GetAccessTokenRow).
template <class Row>
apigen::AccessToken accessTokenJSON(const Row& t) {
  apigen::AccessToken out;
  out.CreatedAt = base::FromUnixMillis(t.CreatedAt);
  out.ExpiresAt = base::FromUnixMillis(t.ExpiresAt);
  out.Id = t.ID;
  out.LastUsedAt = timePtr(t.LastUsedAt);
  out.Name = t.Name;
  out.UserEmail = t.UserEmail;
  out.UserId = t.UserID;
  return out;
}

}  // namespace kestramar::api
