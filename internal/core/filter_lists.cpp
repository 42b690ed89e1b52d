// Filter lists: the list operations of administrators, the download of a
// list and the refresh that stores what it gave.

#include "internal/core/filter_lists.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "internal/audit/audit.h"
#include "internal/core/dns.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/dnsfilter/filter.h"
#include "internal/events/events.h"
#include "internal/netguard/netguard.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"
#include "platform/unicode/utf8.h"

namespace kestramar::core {

using base::Fail;
using base::Result;
using base::Status;

namespace {

using base::Fail;

// An absolute http(s) URL (scheme in any case) with a host and without
// user information.
bool ListURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_userinfo()) return false;
  const std::string scheme = base::ToLower(url->scheme());
  return scheme == "http" || scheme == "https";
}

// A template because the get and list queries give separate row types with the same fields; one
// body keeps both views alike.
template <class Row>
FilterListView ViewOf(const Row& r) {
  return {.ID = r.ID,
          .Name = r.Name,
          .URL = r.URL,
          .Format = r.Format,
          .RefreshIntervalS = r.RefreshIntervalS,
          .LastFetchedAt = r.LastFetchedAt ? std::optional(FromMs(*r.LastFetchedAt)) : std::nullopt,
          .LastError = r.LastError,
          .Entries = r.Entries,
          .CreatedAt = FromMs(r.CreatedAt)};
}

constexpr std::string_view kNameTaken = "a filter list with this name exists";

}  // namespace

// Also rewrites the input: name and URL are trimmed and a missing interval is filled in, so the
// caller must store this same object afterwards. The first field that fails decides the error.
base::Status FilterListInput::validate() {
  Name = std::string(base::TrimSpace(Name));
  URL = std::string(base::TrimSpace(URL));
  if (Name.empty() || Name.size() > kMaxFilterListName) {
    return Fail(ErrBadRequest("invalid_name", "name", "name is required (max. 100 characters)"));
  }
  if (!ListURL(URL)) return Fail(ErrBadRequest("invalid_url", "url", "enter an http(s) URL"));
  if (Format != "hosts" && Format != "domains" && Format != "adblock") {
    return Fail(ErrBadRequest("invalid_format", "format", "format must be hosts, domains or adblock"));
  }
  // Zero means "not given" and must be replaced before the minimum is tested, or it would be
  // refused as too short.
  if (RefreshIntervalS == 0) RefreshIntervalS = kDefaultRefreshIntervalS;
  if (RefreshIntervalS < kMinRefreshIntervalS) {
    return Fail(ErrBadRequest("invalid_interval", "refreshIntervalSeconds",
                              "the refresh interval is at least one hour"));
  }
  return base::Ok();
}

FilterListView filterListView(const sqlcgen::GetFilterListRow& row) { return ViewOf(row); }
FilterListView filterListView(const sqlcgen::ListFilterListsRow& row) { return ViewOf(row); }

// Makes an error text fit for the row: valid UTF-8 and of bounded size. Repair comes before the
// cut, because it can lengthen the text.
std::string storedError(std::string_view text) {
  std::string valid;
  valid.reserve(std::min(text.size(), kMaxStoredErrorBytes + 3));
  // Runs until the result is over the limit, not just at it, so the cut below still has something
  // to remove, and a very long message is not decoded to its end.
  for (std::size_t i = 0; i < text.size() && valid.size() <= kMaxStoredErrorBytes;) {
    const unicode::Decoded d = unicode::DecodeFirst(text.substr(i));
    if (d.valid) {
      valid.append(text.substr(i, d.size));
    } else {
      // The replacement character takes three bytes: "a", one bad byte and "b" are three bytes
      // going in and five coming out.
      unicode::AppendUTF8(valid, unicode::kReplacementChar);
    }
    i += d.size;
  }
  return std::string(cutUTF8(valid, kMaxStoredErrorBytes));
}

Result<std::vector<FilterListView>> DNS::ListFilterLists(const base::Context& ctx,
                                                             const authn::Principal& p) {
  requireOrg(p.OrgID);
  KM_ASSIGN_OR_RETURN(const auto rows, store_.Org(p.OrgID).ListFilterLists(ctx));
  std::vector<FilterListView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(filterListView(r));
  return out;
}

// Looks the list up within the organisation, so an ID that belongs to another one answers "not
// found".
Result<FilterListView> DNS::filterList(const base::Context& ctx, std::string_view org_id,
                                           std::string_view id) {
  KM_ASSIGN_OR_RETURN(const auto row, notFound(store_.Org(org_id).GetFilterList(ctx, id), "filter list"));
  return filterListView(row);
}

// Creates a list when `id` is empty and updates that list otherwise. `in` is taken by value
// because validate changes it.
Result<FilterListView> DNS::SaveFilterList(const base::Context& ctx, const authn::Principal& p,
                                               std::string_view id, FilterListInput in) {
  requireOrg(p.OrgID);
  KM_TRY(in.validate());
  const std::string org = p.OrgID;
  const bool create = id.empty();
  // Chosen outside the transaction because the refresh and the final read need it as well.
  const std::string list_id = create ? secrets::NewID() : std::string(id);
  bool download = create;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    if (create) {
      KM_TRY(uniqueErr(q.CreateFilterList(ctx, {.ID = list_id,
                                                .OrgID = "",
                                                .Name = in.Name,
                                                .URL = in.URL,
                                                .Format = in.Format,
                                                .RefreshIntervalS = in.RefreshIntervalS,
                                                .CreatedAt = now,
                                                .UpdatedAt = now}),
                       "name_taken", kNameTaken));
    } else {
      // Read in the same transaction as the update, so the comparison below is with the very
      // values being replaced; an unknown ID ends the save here.
      KM_ASSIGN_OR_RETURN(const auto stored, notFound(q.GetFilterList(ctx, list_id), "filter list"));
      // The content depends only on the URL and the format. A new name or interval keeps what is
      // stored, while a change from "hosts" to "domains" at the same URL needs a new download and
      // parse.
      download = stored.URL != in.URL || stored.Format != in.Format;
      KM_TRY(uniqueErr(q.UpdateFilterList(ctx, {.Name = in.Name,
                                                .URL = in.URL,
                                                .Format = in.Format,
                                                .RefreshIntervalS = in.RefreshIntervalS,
                                                .UpdatedAt = now,
                                                .OrgID = "",
                                                .ID = list_id}),
                       "name_taken", kNameTaken));
    }
    // Written through the same transaction as the change, and its failure is returned like a
    // failure of the change itself.
    return audit::Org(ctx, tx, org, p.Actor(), create ? "filter_list.create" : "filter_list.update",
                      "filter_list", list_id,
                      {{"name", in.Name},
                       {"url", in.URL},
                       {"format", in.Format},
                       {"refresh_interval_s", in.RefreshIntervalS}});
  }));
  // Stands after the write so that the refresh finds the stored row; a save that failed has
  // already returned and starts nothing.
  if (download) startFilterListRefresh(ctx, org, list_id);
  return filterList(ctx, org, list_id);
}

Status DNS::DeleteFilterList(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  requireOrg(p.OrgID);
  const std::string org = p.OrgID;
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Read before the delete, both to answer "not found" and to keep the name for the audit
    // record.
    KM_ASSIGN_OR_RETURN(const auto list, notFound(q.GetFilterList(ctx, id), "filter list"));
    KM_TRY(q.DeleteFilterList(ctx, list.ID));
    tx.Emit(events::kOrgDNS, org, list.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "filter_list.delete", "filter_list", list.ID,
                      {{"name", list.Name}});
  });
}

Result<FilterListView> DNS::RefreshFilterListNow(const base::Context& ctx, const authn::Principal& p,
                                                     std::string_view id) {
  requireOrg(p.OrgID);
  // The status of the refresh is dropped below, so an unknown list has to be caught here.
  KM_TRY(filterList(ctx, p.OrgID, id));
  // A failed download shows in the view's LastError; only reading the
  // list again can fail the call.
  base::IgnoreFailure(RefreshFilterList(ctx, p.OrgID, id), "the outcome is in the list's row");
  // Read again because the first read predates the download; this one carries its time and error.
  return filterList(ctx, p.OrgID, id);
}

// Has three outcomes for RefreshFilterList: an error, a result with content, and a result with
// empty content, which means "keep what is stored".
Result<FetchedFilterList> DNS::fetchFilterList(const base::Context& ctx,
                                                   const sqlcgen::GetFilterListRow& row) {
  netguard::Request req;
  req.url = row.URL;
  req.headers.emplace_back("User-Agent", std::string(kFilterListUserAgent));
  // After a failed attempt the next download is unconditional.
  if (!row.Etag.empty() && row.LastError.empty()) req.headers.emplace_back("If-None-Match", row.Etag);
  req.max_body_bytes = kFilterListBodyLimit;
  KM_ASSIGN_OR_RETURN(const netguard::Response resp, filterListHTTP().Do(ctx, req));
  // The server confirms that the stored version is current and there is nothing to parse; the
  // empty result leaves the content in place.
  if (resp.status == 304) return FetchedFilterList{};
  // Any other status counts as a failure, even another 2xx such as 204, and its text ends up in
  // the list's LastError.
  if (resp.status != 200) return Fail(fmt::format("fetch: {}", resp.StatusText()));
  KM_ASSIGN_OR_RETURN(dnsfilter::Parsed parsed, dnsfilter::Parse(row.Format, resp.body));
  return FetchedFilterList{std::move(parsed.content), parsed.entries, resp.Header("ETag")};
}

// Downloads first and opens the write transaction afterwards, so a slow server does not hold it
// open. A failed download is stored in the row and not returned; the status reports failures of
// the store.
Status DNS::RefreshFilterList(const base::Context& ctx, std::string_view org_id, std::string_view id) {
  const auto q = store_.Org(org_id);
  KM_ASSIGN_OR_RETURN(const auto row, q.GetFilterList(ctx, id));
  // Kept as a result instead of being returned on error, because a failure has to be written to
  // the row too.
  const Result<FetchedFilterList> got = fetchFilterList(ctx, row);
  bool changed = false;
  if (got && !got->Content.empty()) {
    // A failing read counts as different.
    auto stored = q.GetFilterListContent(ctx, id);
    // A list that has no content yet reads as empty text, which differs from any non-empty
    // download, so the first one counts as a change.
    changed = !stored || stored->Content.value_or("") != got->Content;
  }
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto w = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    // The order of the two tests matters: the content may only be looked at when the download
    // succeeded.
    if (!got || got->Content.empty()) {
      // A failed download is recorded and keeps the content; so does a 304
      // or a download without a valid name, without an error.
      const std::string error = got ? "" : storedError(got.error().message());
      // After a 304 this stores an empty error, so the next download may be conditional again;
      // after a failure the stored text makes it unconditional.
      KM_TRY(
          w.SetFilterListFetched(ctx, {.LastError = error, .LastFetchedAt = now, .OrgID = "", .ID = row.ID}));
    } else if (!changed) {
      // A server can send a new tag for the same content. Storing it lets the next request match;
      // with the old tag the full list would be sent again.
      KM_TRY(w.SetFilterListUnchanged(ctx,
                                      {.Etag = got->ETag, .LastFetchedAt = now, .OrgID = "", .ID = row.ID}));
    } else {
      // Content, entry count and tag are stored in one statement, so the tag belongs to the
      // content beside it.
      KM_TRY(w.SetFilterListContent(ctx, {.Content = got->Content,
                                          .Entries = got->Entries,
                                          .Etag = got->ETag,
                                          .LastFetchedAt = now,
                                          .OrgID = "",
                                          .ID = row.ID}));
      // Sent only when the content differs, so a repeated identical download does not announce a
      // change.
      tx.Emit(events::kOrgDNS, org_id, row.ID);
    }
    return base::Ok();
  }));
  // Stored on the list for its owners; logged, after the store, for the operator.
  if (!got) {
    // Logs the full message, while the row holds the repaired and shortened one.
    log_.Warn("filter list download failed",
             {{"org", std::string(org_id)}, {"list", row.ID}, {"err", got.error().message()}});
  }
  return base::Ok();
}

}  // namespace kestramar::core
