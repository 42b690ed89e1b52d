// The organisation's audit log, keyset-paged.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/convert.h"
#include "internal/api/gen/server_wrapper.h"
#include "internal/api/responses.h"
#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/audit/audit.h"
#include "internal/audit/org_page.h"
#include "internal/core/core.h"
#include "internal/store/scopes.h"

namespace kestramar::api {
namespace {

// A page as the guard's hop read it, for the parameters it was read with.
struct PageAnswer {
  apigen::ListAuditEventsParams params;
  base::Result<std::string> body;  // the JSON page and its line feed, or the read's failure
};

const base::ContextKey<PageAnswer> kPageAnswer;

// About the length of one record as JSON, to make room for a page at once.
constexpr std::size_t kRecordJSON = 320;

// Reads one page of the principal's organisation and encodes it, with the
// line feed that ends the body.
base::Result<std::string> readPage(const API& api, const base::Context& ctx, const authn::Principal& p,
                                   const apigen::ListAuditEventsParams& params) {
  audit::OrgFilter filter;
  // An empty filter value filters nothing.
  if (params.Action && !params.Action->empty()) filter.Action = *params.Action;
  if (params.ActorId && !params.ActorId->empty()) filter.ActorID = *params.ActorId;
  const int limit = static_cast<int>(params.Limit.value_or(audit::kDefaultPageSize));
  // The page as apigen::AuditPage writes it, straight from the statement's
  // rows.
  std::string out;
  out.reserve(64 + static_cast<std::size_t>(std::max(limit, 0)) * kRecordJSON);
  apigen::AppendLiteral(out, "{\"items\":[");
  const std::size_t first = out.size();
  KM_ASSIGN_OR_RETURN(const std::optional<std::string> next,
                      audit::WalkOrg(ctx, api.Svc->Store.DB.Reader(), p.OrgID, params.Cursor.value_or(""), limit,
                                     filter, [&](const audit::EventView& e) {
                                       if (out.size() > first) out.push_back(',');
                                       appendAuditJSON(out, e);
                                     }));
  out.push_back(']');
  if (next) {
    apigen::AppendLiteral(out, ",\"nextCursor\":");
    apigen::AppendJson(out, std::string_view(*next));
  }
  apigen::AppendLiteral(out, "}\n");
  return out;
}

}  // namespace

base::Context AuditPageStage(const API& api, const base::Context& ctx, const authn::Principal* p,
                             std::string_view raw_query) {
  if (p == nullptr || p->OrgID.empty()) return ctx;
  auto params = apigen::BindListAuditEventsParams(raw_query);
  if (!params) return ctx;  // the binder answers it
  auto body = readPage(api, ctx, *p, *params);
  return ctx.WithValue(kPageAnswer, PageAnswer{std::move(*params), std::move(body)});
}

http::Task<void> API::ListAuditEvents(http::ResponseWriter& w, http::Request& r,
                                      apigen::ListAuditEventsParams params) {
  const authn::Principal* p = principal(r);
  if (p == nullptr || p->OrgID.empty()) {
    writeError(w, 401, "unauthenticated", "authentication required");
    co_return;
  }
  const PageAnswer* staged = r.Context().Value(kPageAnswer);
  std::optional<base::Result<std::string>> read;
  if (staged == nullptr || staged->params != params) {
    // Not read in the guard's hop (or for other parameters): read here.
    auto ran = co_await r.RunBlocking([&] { read.emplace(readPage(*this, r.Context(), *p, params)); });
    if (!ran) {
      fail(w, r, ran.error());
      co_return;
    }
  }
  const base::Result<std::string>& body = read ? *read : staged->body;
  if (!body) {
    fail(w, r, body.error());
    co_return;
  }
  writeJSONLine(w, 200, *body);
}

}  // namespace kestramar::api
