// The organisation's audit log, keyset-paged.

#include <optional>

#include "internal/api/convert.h"
#include "internal/api/responses.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/store/scopes.h"

namespace kestramar::api {

http::Task<void> API::ListAuditEvents(http::ResponseWriter& w, http::Request& r,
                                      apigen::ListAuditEventsParams params) {
  const authn::Principal* p = principal(r);
  if (p == nullptr || p->OrgID.empty()) {
    writeError(w, 401, "unauthenticated", "authentication required");
    co_return;
  }
  audit::OrgFilter filter;
  // An empty filter value filters nothing.
  if (params.Action && !params.Action->empty()) filter.Action = *params.Action;
  if (params.ActorId && !params.ActorId->empty()) filter.ActorID = *params.ActorId;
  const int limit = static_cast<int>(params.Limit.value_or(audit::kDefaultPageSize));
  std::optional<base::Result<audit::Page<sqlcgen::AuditEvent>>> page;
  auto ran = co_await r.RunBlocking([&] {
    page.emplace(audit::ListOrg(r.Context(), Svc->Store.Org(p->OrgID), params.Cursor.value_or(""), limit, filter));
  });
  if (!ran) {
    fail(w, r, ran.error());
    co_return;
  }
  if (!*page) {
    fail(w, r, page->error());
    co_return;
  }
  apigen::AuditPage out;
  out.Items.reserve((*page)->Rows.size());
  for (auto& row : (*page)->Rows) out.Items.push_back(auditJSON(std::move(row)));
  out.NextCursor = std::move((*page)->NextCursor);
  writeJSON(w, 200, out);
}

}  // namespace kestramar::api
