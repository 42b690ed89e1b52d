// The Group resource: the organisation's SCIM groups and their members,
// whose display names count as identity-provider values of the members.

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/provisioning.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/scim/handlers.h"
#include "internal/scim/protocol.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::scim {

namespace json = boost::json;

namespace {

// The group resource as a request carries it.
struct scimGroup {
  // Kept as sent, without trimming; createGroup and replaceGroup refuse a blank displayName
  // themselves.
  std::string displayName, externalId;
  std::vector<std::string> members;  // the `value` of each entry
};

// The ids of a list of member references; nothing when `v` is not one.
std::optional<std::vector<std::string>> memberIDs(const json::value& v) {
  // One bad entry rejects the whole list instead of being skipped. An empty array is valid and
  // gives an empty list, which callers must keep apart from nothing.
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json::value& item : v.get_array()) {
    if (!item.is_object()) return std::nullopt;
    auto value = textMember(item.get_object(), "value");
    if (!value) return std::nullopt;
    ids.push_back(std::move(*value));
  }
  return ids;
}

// A body without "members" leaves the list empty, and that empty list is what createGroup and
// replaceGroup pass on.
base::Result<scimGroup> decodeGroup(const http::Request& r) {
  KM_ASSIGN_OR_RETURN(json::value body, decode(r));
  if (!body.is_object()) return base::Fail("scim: a group must be an object");
  const json::object& o = body.get_object();
  scimGroup g;
  KM_ASSIGN_OR_RETURN(g.displayName, textMember(o, "displayName"));
  KM_ASSIGN_OR_RETURN(g.externalId, textMember(o, "externalId"));
  if (const json::value* m = member(o, "members")) {
    auto ids = memberIDs(*m);
    if (!ids) return base::Fail("scim: members must be a list of member references");
    g.members = std::move(*ids);
  }
  return g;
}

// With `with_members` false no member query is made, which matters for listGroups, where each
// group of the page would cost one. An empty group has no "members" key at all, just as an
// external id that is null or empty is left out.
json::object groupJSON(const base::Context& ctx, const Handler& h, const scope& s,
                       const sqlcgen::ScimGroup& g, bool with_members) {
  json::object o;
  o["schemas"] = json::array{json::string(kGroupURN)};
  o["id"] = g.ID;
  if (g.ExternalID && !g.ExternalID->empty()) o["externalId"] = *g.ExternalID;
  o["displayName"] = g.DisplayName;
  if (with_members) {
    // Without members when they cannot be read.
    if (auto rows = h.Svc->Store.Org(s.org.ID).ListScimGroupMembers(ctx, g.ID); rows && !rows->empty()) {
      json::array refs;
      for (const auto& m : *rows) {
        json::object ref{{"value", m.UserID}};
        if (!m.Email.empty()) ref["display"] = m.Email;
        ref["$ref"] = s.base + "/Users/" + m.UserID;
        refs.push_back(std::move(ref));
      }
      o["members"] = std::move(refs);
    }
  }
  o["meta"] = scimMeta("Group", g.CreatedAt, g.UpdatedAt, s.base + "/Groups/" + g.ID);
  return o;
}

// The group of the path, or the 404 answer and nothing.
std::optional<sqlcgen::ScimGroup> loadGroup(const Handler& h, http::ResponseWriter& w,
                                            const http::Request& r) {
  // The lookup goes through the store of the request's own organisation. When nothing is returned
  // the answer has already been written, so callers must return without writing again.
  auto g = h.Svc->Store.Org(sc(r).org.ID).GetScimGroup(r.Context(), r.PathValue("id"));
  if (!g) {
    writeErr(w, 404, "", "group not found");
    return std::nullopt;
  }
  return std::move(*g);
}

// Answers a replace or patch: the failure, or the group as stored after.
void finishGroup(const Handler& h, http::ResponseWriter& w, const http::Request& r, const base::Status& st,
                 const std::string& id) {
  const scope& s = sc(r);
  if (!st) return fail(w, h.Svc->Log, st.error());
  // Reached only when the change succeeded; a failed one leaves through the line above.
  touch(r.Context(), *h.Svc, s);
  // The group is read again because `g` in the callers dates from before the change, and the
  // answer must show the stored name, members and update time.
  auto g = h.Svc->Store.Org(s.org.ID).GetScimGroup(r.Context(), id);
  if (!g) return fail(w, h.Svc->Log, g.error());
  writeJSON(w, 200, groupJSON(r.Context(), h, s, *g, true));
}

// The members a "members" operation lists: none when absent; a refusal when
// present but not a list of member references (never read as an empty
// list, which would empty the group).
base::Result<std::vector<std::string>> listedMembers(const patchOp& op) {
  if (!op.value) return std::vector<std::string>();
  auto ids = memberIDs(*op.value);
  if (!ids) return base::Fail(refuse(400, "invalidValue", "members must be a list of member references"));
  return std::move(*ids);
}

// The id of a path members[value eq "ID"], or nothing.
std::optional<std::string> memberPath(std::string_view path) {
  constexpr std::string_view kOpen = "members[value eq \"", kClose = "\"]";
  // The size test refuses an empty id and also guards the subtraction below. The 19 characters
  // members[value eq "] pass both other tests by sharing one quote, and 19 - 18 - 2 would wrap
  // around to a huge length.
  if (!path.starts_with(kOpen) || !path.ends_with(kClose) || path.size() <= kOpen.size() + kClose.size())
    return std::nullopt;
  // For members[value eq "u1"], 22 characters long, this takes 22 - 18 - 2 = 2 characters from
  // position 18, giving u1.
  const std::string_view id = path.substr(kOpen.size(), path.size() - kOpen.size() - kClose.size());
  // A quote inside means a longer expression, such as one joining two comparisons with "or", and
  // not a single id.
  if (id.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// The steps of a PATCH request's operations, in order. A step that cannot
// be read becomes a Fail step at its place, so that the steps before it run
// (and are undone with the rest) as they would have before the failure.
std::vector<core::GroupStep> groupSteps(const std::vector<patchOp>& ops) {
  using Kind = core::GroupStep::Kind;
  std::vector<core::GroupStep> steps;
  const auto members = [&](Kind kind, std::vector<std::string> ids) {
    steps.push_back({.Op = kind, .Members = std::move(ids)});
  };
  const auto failed = [&](base::Failure f) { steps.push_back({.Op = Kind::Fail, .Failure = std::move(f)}); };
  for (const patchOp& op : ops) {
    // Operation names and plain paths are compared in lower case, so "Replace" and "displayName"
    // match in any spelling of case. The bracketed form read by memberPath has to match exactly.
    const std::string kind = lower(op.op);
    if (lower(op.path) == "members") {
      auto ids = listedMembers(op);
      if (!ids) {
        failed(ids.error());
        // Operations after the unreadable one are not looked at; the Fail step is the last in the
        // list.
        return steps;
      }
      if (kind == "add") {
        members(Kind::AddMembers, std::move(*ids));
      } else if (kind == "remove") {
        // Without a list, every member goes.
        if (ids->empty()) {
          // Removing all is expressed as a replacement by the empty list, because a RemoveMembers
          // step with no ids would name nobody. A list sent as [] comes here too.
          members(Kind::ReplaceMembers, {});
        } else {
          members(Kind::RemoveMembers, std::move(*ids));
        }
      } else if (kind == "replace") {
        members(Kind::ReplaceMembers, std::move(*ids));
      }
      continue;
    }
    if (auto id = memberPath(op.path)) {
      // Only a removal makes sense for a single member path; other operations on it add no step
      // and raise no error.
      if (kind == "remove") members(Kind::RemoveMembers, {*id});
      continue;
    }
    // Paths other than the display name are passed over silently, so a patch that also sets an
    // attribute not kept here still succeeds.
    if (!op.path.empty() && lower(op.path) != "displayname") continue;
    std::string name;
    // An absent value becomes JSON null. With a path that leaves `name` empty and nothing is
    // renamed; without a path it is not an object and the request fails.
    const json::value value = op.value.value_or(json::value());
    if (!op.path.empty()) {
      if (value.is_string()) name = std::string(value.get_string());
    } else {
      const auto invalid = [&] { failed(core::Error{400, "invalidValue", "invalid value", ""}.ToFailure()); };
      if (!value.is_object()) {
        invalid();
        return steps;
      }
      auto n = textMember(value.get_object(), "displayName");
      if (!n) {
        invalid();
        return steps;
      }
      name = std::move(*n);
      if (const json::value* m = member(value.get_object(), "members")) {
        auto ids = memberIDs(*m);
        if (!ids) {
          invalid();
          return steps;
        }
        // This step goes in before the rename of the same operation, so one operation without a
        // path can yield two steps. A replace swaps the whole member list, while an add extends
        // it.
        members(kind == "replace" ? Kind::ReplaceMembers : Kind::AddMembers, std::move(*ids));
      }
    }
    // Without a name there is nothing to rename, but a member step added above stays.
    if (name.empty()) continue;
    steps.push_back({.Op = Kind::Rename, .Name = std::move(name)});
  }
  return steps;
}

}  // namespace

void listGroups(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  const scope& s = sc(r);
  auto f = parseFilter(r.QueryValue("filter").value_or(""));
  if (!f) return writeErr(w, 400, "invalidFilter", kFilterDetail);
  db::Untyped name;
  // Parsing can succeed and still yield no filter; `name` then keeps its default and the query is
  // not narrowed.
  if (*f) {
    if (lower((*f)->attr) != "displayname")
      return writeErr(w, 400, "invalidFilter", "unsupported filter attribute");
    name = (*f)->value;
  }
  auto groups = h.Svc->Store.Org(s.org.ID).ListScimGroups(r.Context(), name);
  if (!groups) return fail(w, h.Svc->Log, groups.error());
  // Looks for the text anywhere in the parameter, so "members" is found alone as well as in a
  // comma-separated list.
  const bool members = r.QueryValue("excludedAttributes").value_or("").find("members") == std::string::npos;
  // Members are read for the groups of the page only.
  const page p = paging(r);
  // The query returns all matching groups and the page is cut from them here, as the range from
  // `first` up to but not including `last`. The full count goes into the answer, so clients can
  // tell how many groups exist beyond the page.
  const cut c = cutPage(groups->size(), p);
  json::array resources;
  for (std::size_t i = c.first; i < c.last; ++i)
    resources.push_back(groupJSON(r.Context(), h, s, (*groups)[i], members));
  writeJSON(w, 200, listResponse(groups->size(), p, std::move(resources)));
}

void getGroup(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto g = loadGroup(h, w, r);
  if (!g) return;
  writeJSON(w, 200, groupJSON(r.Context(), h, sc(r), *g, true));
}

void createGroup(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto in = decodeGroup(r);
  if (!in) return writeUndecoded(w, in.error(), 400, "invalidValue", "displayName is required");
  // Trimming serves this test only; the name is handed on exactly as sent.
  if (unicode::TrimSpace(in->displayName).empty())
    return writeErr(w, 400, "invalidValue", "displayName is required");
  // The id is made here and not by the provisioning call, so that the new group can be read back
  // by it below.
  const std::string id = secrets::NewID();
  auto st = h.Svc->Provisioning().CreateGroup(ctx, source(s), id, in->displayName, in->externalId, in->members);
  if (!st) return fail(w, h.Svc->Log, st.error());
  touch(ctx, *h.Svc, s);
  auto g = h.Svc->Store.Org(s.org.ID).GetScimGroup(ctx, id);
  if (!g) return fail(w, h.Svc->Log, g.error());
  writeJSON(w, 201, groupJSON(ctx, h, s, *g, true));
}

// The group is looked up before the body is decoded, so an unknown id gets 404 even when the body
// is malformed.
void replaceGroup(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto g = loadGroup(h, w, r);
  if (!g) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto in = decodeGroup(r);
  if (!in) return writeUndecoded(w, in.error(), 400, "invalidValue", "displayName is required");
  if (unicode::TrimSpace(in->displayName).empty())
    return writeErr(w, 400, "invalidValue", "displayName is required");
  auto st = h.Svc->Provisioning().ReplaceGroup(ctx, source(s), g->ID, in->displayName, in->externalId,
                                               in->members);
  finishGroup(h, w, r, st, g->ID);
}

void patchGroup(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto g = loadGroup(h, w, r);
  if (!g) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto ops = decodePatch(r);
  if (!ops) return writeUndecoded(w, ops.error(), 400, "invalidSyntax", "invalid JSON");
  // The number of operations is passed separately because it cannot be told from the steps: an
  // ignored operation yields none, and one without a path may yield two.
  auto st = h.Svc->Provisioning().PatchGroup(ctx, source(s), *g, groupSteps(*ops), ops->size());
  finishGroup(h, w, r, st, g->ID);
}

void deleteGroup(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto g = loadGroup(h, w, r);
  if (!g) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto st = h.Svc->Provisioning().DeleteGroup(ctx, source(s), *g);
  if (!st) return fail(w, h.Svc->Log, st.error());
  touch(ctx, *h.Svc, s);
  // Nothing is left to read back or show, hence 204 without a body instead of finishGroup.
  w.WriteHeader(204);
}

}  // namespace kestramar::scim
