#pragma once
// What every SCIM request shares: the request scope, the media type and
// error message, failure mapping, body decoding, filters, paging and the
// last-synchronisation stamp. Used by the user and group handlers only.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/core/provisioning.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/scim/handler.h"
#include "platform/base/context.h"
#include "platform/base/failure.h"
#include "platform/base/logger.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestramar::core {
class Service;
}

namespace kestramar::scim {

inline constexpr std::string_view kErrorURN = "urn:ietf:params:scim:api:messages:2.0:Error";
inline constexpr std::string_view kListURN = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
inline constexpr std::string_view kSPConfigURN =
    "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig";
inline constexpr std::string_view kResourceTypeURN = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";
inline constexpr std::string_view kUserURN = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view kGroupURN = "urn:ietf:params:scim:schemas:core:2.0:Group";

inline constexpr std::string_view kMediaType = "application/scim+json";
// Request bodies are read up to this many bytes; a longer one is a
// decoding failure.
inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// The scope of one authenticated request.
struct scope {
  sqlcgen::Org org;
  sqlcgen::ScimEndpoint ep;
  sqlcgen::Idp idp;
  audit::Actor actor;
  std::string base;  // the endpoint's absolute URL, without a trailing slash
};

// The scope that auth placed in the request's context. Throws
// std::logic_error on a request that did not pass auth.
const scope& sc(const http::Request& r);
base::Context withScope(const base::Context& ctx, scope s);

// The peer address without its port or brackets.
std::string clientIP(const http::Request& r);
std::string clientIP(std::string_view remote_addr);

// The Content-Type "application/scim+json", the status, the value and a
// line feed.
void writeJSON(http::ResponseWriter& w, int status, const boost::json::value& v);
// The SCIM error message; `scim_type` is left out when empty.
void writeErr(http::ResponseWriter& w, int status, std::string_view scim_type, std::string_view detail);

// The plain failure of a write that met a duplicate: 409 "uniqueness".
inline const base::FailureKind& kConflict = core::kProvisionedConflict;
base::Failure conflict();
// Whether the database refused the statement for a uniqueness rule.
bool isUnique(const base::Failure& f);
// A refusal that names a SCIM error type, which a domain error cannot
// carry; `fail` answers it as it stands.
struct Refusal {
  int Status = 400;
  std::string ScimType;
  std::string Detail;
};
base::Failure refuse(int status, std::string_view scim_type, std::string_view detail);

// Answers a failed operation: the conflict failure, a Refusal, a domain
// error (its status and message), else 500 "internal error" with the error
// log line "scim".
void fail(http::ResponseWriter& w, const base::Logger& log, const base::Failure& f);

// The longest string a body may hold anywhere, and the longest filter, in
// bytes: far beyond any real attribute, so that no text of any length
// reaches the database.
inline constexpr std::size_t kMaxText = 8192;
inline constexpr std::size_t kMaxFilter = 1024;

// The request body as JSON: read at most kMaxBody bytes (by bodyThen) and
// parse exactly one value. Fails on a cut, malformed or unreadable body; a
// string longer than kMaxText is a Refusal (400 "invalidValue") that names
// the attribute.
base::Result<boost::json::value> decode(const http::Request& r);
// Answers a body that failed to decode: a Refusal as it stands, anything
// else with the handler's own status, type and detail.
void writeUndecoded(http::ResponseWriter& w, const base::Failure& f, int status, std::string_view scim_type,
                    std::string_view detail);
// Member `name` of `o` matched without regard to ASCII case; null when
// absent or JSON null.
const boost::json::value* member(const boost::json::object& o, std::string_view name);
// Decoding helpers with the shapes of the resources: a present member of
// the wrong type fails.
base::Result<std::string> textMember(const boost::json::object& o, std::string_view name);
base::Result<std::optional<bool>> boolMember(const boost::json::object& o, std::string_view name);

// One operation of a PATCH request; `value` is absent when not sent or
// null.
struct patchOp {
  std::string op;
  std::string path;
  std::optional<boost::json::value> value;
};
// The operations of a PATCH request body ("Operations" in any case).
base::Result<std::vector<patchOp>> decodePatch(const http::Request& r);

// A filter `attr eq "value"`; nothing for an empty parameter.
struct filter {
  std::string attr;
  std::string value;
};
base::Result<std::optional<filter>> parseFilter(std::string_view text);
inline constexpr std::string_view kFilterDetail = "only 'attribute eq \"value\"' filters are supported";

// startIndex (from 1) and count (100 by default, at most 1000) of a list.
struct page {
  std::int64_t startIndex = 1;
  std::int64_t count = 100;
};
page paging(const http::Request& r);
// The positions [first, last) of the page `p` among `n` matches in list
// order; empty when the page starts past the end.
struct cut {
  std::size_t first = 0, last = 0;
};
cut cutPage(std::size_t n, page p);
// The list response of `n` matches whose page `p` holds `resources`.
boost::json::object listResponse(std::size_t n, page p, boost::json::array resources);

// Where the changes of a request come from, for the provisioning area.
core::ProvisioningSource source(const scope& s);

// Records the last synchronisation in a write of its own; a failure is
// dropped (the change it follows has committed).
void touch(const base::Context& ctx, core::Service& svc, const scope& s);
std::optional<std::int64_t> nullInt(std::int64_t v);

// `meta` of a resource; times to the whole second in UTC.
boost::json::object scimMeta(std::string_view resource_type, std::int64_t created_ms, std::int64_t updated_ms,
                             std::string location);

// The ASCII lower case of `s`.
std::string lower(std::string_view s);

}  // namespace kestramar::scim
