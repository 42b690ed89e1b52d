// The User resource: the users of the endpoint's identity provider.

#include "internal/db/sqlcgen/users.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/core.h"
#include "internal/core/provisioning.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/scim/handlers.h"
#include "internal/scim/protocol.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/unicode/unicode.h"

namespace kestramar::scim {

namespace json = boost::json;

namespace {

constexpr std::string_view kActive = "active";
constexpr std::string_view kDeleted = "deleted";

// The user resource as a request carries it.
struct scimName {
  std::string formatted, givenName, familyName;
};
struct scimEmail {
  std::string value;
  bool primary = false;
  std::string type;
};
struct scimUser {
  std::string userName, externalId, displayName;
  std::optional<scimName> name;
  std::vector<scimEmail> emails;
  std::optional<bool> active;
};

base::Result<scimName> readName(const json::value& v) {
  if (!v.is_object()) return base::Fail("scim: name must be an object");
  scimName n;
  KM_ASSIGN_OR_RETURN(n.formatted, textMember(v.get_object(), "formatted"));
  KM_ASSIGN_OR_RETURN(n.givenName, textMember(v.get_object(), "givenName"));
  KM_ASSIGN_OR_RETURN(n.familyName, textMember(v.get_object(), "familyName"));
  return n;
}

base::Result<std::vector<scimEmail>> readEmails(const json::value& v) {
  if (!v.is_array()) return base::Fail("scim: emails must be an array");
  std::vector<scimEmail> out;
  for (const json::value& item : v.get_array()) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return base::Fail("scim: an e-mail must be an object");
    scimEmail e;
    KM_ASSIGN_OR_RETURN(e.value, textMember(item.get_object(), "value"));
    KM_ASSIGN_OR_RETURN(e.type, textMember(item.get_object(), "type"));
    KM_ASSIGN_OR_RETURN(auto primary, boolMember(item.get_object(), "primary"));
    e.primary = primary.value_or(false);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<scimUser> readUser(const json::value& v) {
  if (!v.is_object()) return base::Fail("scim: a user must be an object");
  const json::object& o = v.get_object();
  scimUser u;
  KM_ASSIGN_OR_RETURN(u.userName, textMember(o, "userName"));
  KM_ASSIGN_OR_RETURN(u.externalId, textMember(o, "externalId"));
  KM_ASSIGN_OR_RETURN(u.displayName, textMember(o, "displayName"));
  if (const json::value* n = member(o, "name")) {
    KM_ASSIGN_OR_RETURN(u.name, readName(*n));
  }
  if (const json::value* e = member(o, "emails")) {
    KM_ASSIGN_OR_RETURN(u.emails, readEmails(*e));
  }
  KM_ASSIGN_OR_RETURN(u.active, boolMember(o, "active"));
  return u;
}

base::Result<scimUser> decodeUser(const http::Request& r) {
  KM_ASSIGN_OR_RETURN(json::value body, decode(r));
  return readUser(body);
}

// The e-mail rule: the first primary entry, else the first entry, else a
// user name that holds an at sign; lower-cased.
std::string emailOf(const std::vector<scimEmail>& emails, std::string_view user_name) {
  std::string out;
  if (!emails.empty()) {
    const auto primary =
        std::find_if(emails.begin(), emails.end(), [](const scimEmail& e) { return e.primary; });
    out = primary != emails.end() ? primary->value : emails.front().value;
  } else if (user_name.find('@') != std::string_view::npos) {
    out = std::string(user_name);
  }
  return unicode::ToLower(out);
}

std::string nameOf(const scimName& n) {
  if (!n.formatted.empty()) return n.formatted;
  return std::string(unicode::TrimSpace(n.givenName + " " + n.familyName));
}

// The name rule.
std::string displayNameOf(const scimUser& u) {
  if (!u.displayName.empty()) return u.displayName;
  if (u.name) return nameOf(*u.name);
  return "";
}

// Stable list order: by creation, then id.
bool earlier(const sqlcgen::User& a, const sqlcgen::User& b) {
  return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
}

// A boolean of a PATCH: JSON true or false, or a text read as one.
base::Result<bool> boolValue(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (!v.is_string()) return base::Fail("not a boolean");
  const std::string s = lower(v.get_string());
  if (s == "true" || s == "t" || s == "1") return true;
  if (s == "false" || s == "f" || s == "0") return false;
  return base::Fail(fmt::format("parse bool {}: invalid syntax", base::Quote(s)));
}

json::object userJSON(const base::Context& ctx, const Handler& h, const scope& s, const sqlcgen::User& u) {
  const std::string user_name = u.ScimUserName && !u.ScimUserName->empty() ? *u.ScimUserName : u.Email;
  json::object o;
  o["schemas"] = json::array{json::string(kUserURN)};
  o["id"] = u.ID;
  if (u.ScimExternalID && !u.ScimExternalID->empty()) o["externalId"] = *u.ScimExternalID;
  o["userName"] = user_name;
  json::object name;
  if (!u.Name.empty()) name["formatted"] = u.Name;
  o["name"] = std::move(name);
  if (!u.Name.empty()) o["displayName"] = u.Name;
  if (!u.Email.empty())
    o["emails"] = json::array{json::object{{"value", u.Email}, {"primary", true}, {"type", "work"}}};
  o["active"] = u.Status == kActive;
  // Without its group names when they cannot be read.
  if (auto groups = h.Svc->Store.Org(s.org.ID).ListScimGroupNamesOfUser(ctx, u.ID);
      groups && !groups->empty()) {
    json::array refs;
    for (const auto& g : *groups) refs.push_back(json::object{{"value", ""}, {"display", g}});
    o["groups"] = std::move(refs);
  }
  o["meta"] = scimMeta("User", u.CreatedAt, u.UpdatedAt, s.base + "/Users/" + u.ID);
  return o;
}

// The user of the path when it belongs to the endpoint; otherwise answers
// 404 and gives nothing.
std::optional<sqlcgen::User> loadUser(const Handler& h, http::ResponseWriter& w, const http::Request& r) {
  const scope& s = sc(r);
  auto u = h.Svc->Store.Org(s.org.ID).GetUser(r.Context(), r.PathValue("id"));
  if (!u || u->IdpID != s.idp.ID || u->Status == kDeleted) {
    writeErr(w, 404, "", "user not found");
    return std::nullopt;
  }
  return std::move(*u);
}

// Answers a replace or patch: the failure, or the user as stored after.
void finishUser(const Handler& h, http::ResponseWriter& w, const http::Request& r, const base::Status& st,
                std::string_view id) {
  const scope& s = sc(r);
  if (!st) return fail(w, h.Svc->Log, st.error());
  touch(r.Context(), *h.Svc, s);
  auto u = h.Svc->Store.Org(s.org.ID).GetUser(r.Context(), id);
  if (!u) return fail(w, h.Svc->Log, u.error());
  writeJSON(w, 200, userJSON(r.Context(), h, s, *u));
}

}  // namespace

void listUsers(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  const scope& s = sc(r);
  auto f = parseFilter(r.QueryValue("filter").value_or(""));
  if (!f) return writeErr(w, 400, "invalidFilter", kFilterDetail);
  std::string attr;
  if (*f) {
    attr = lower((*f)->attr);
    if (attr != "username" && attr != "externalid" && attr != "email" && attr != "emails")
      return writeErr(w, 400, "invalidFilter", "unsupported filter attribute");
  }
  auto users = h.Svc->Store.Org(s.org.ID).ListUsersByIdp(r.Context(), s.idp.ID);
  if (!users) return writeErr(w, 500, "", "internal error");
  std::sort(users->begin(), users->end(), earlier);
  std::vector<const sqlcgen::User*> matches;
  for (const sqlcgen::User& u : *users) {
    if (*f) {
      const std::string& value = (*f)->value;
      bool keep = false;
      if (attr == "username") {
        keep =
            unicode::EqualFold(u.ScimUserName && !u.ScimUserName->empty() ? *u.ScimUserName : u.Email, value);
      } else if (attr == "externalid") {
        keep = u.ScimExternalID.value_or("") == value;
      } else {
        keep = unicode::EqualFold(u.Email, value);
      }
      if (!keep) continue;
    }
    matches.push_back(&u);
  }
  // The filter reads only stored columns, so only the resources of the page
  // are built (each reads the user's group names).
  const page p = paging(r);
  const cut c = cutPage(matches.size(), p);
  json::array resources;
  for (std::size_t i = c.first; i < c.last; ++i)
    resources.push_back(userJSON(r.Context(), h, s, *matches[i]));
  writeJSON(w, 200, listResponse(matches.size(), p, std::move(resources)));
}

void getUser(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto u = loadUser(h, w, r);
  if (!u) return;
  writeJSON(w, 200, userJSON(r.Context(), h, sc(r), *u));
}

void createUser(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto in = decodeUser(r);
  if (!in) return writeUndecoded(w, in.error(), 400, "invalidValue", "userName is required");
  if (in->userName.empty()) return writeErr(w, 400, "invalidValue", "userName is required");
  auto created = h.Svc->Provisioning().CreateUser(ctx, source(s),
                                                  {.UserName = in->userName,
                                                   .ExternalID = in->externalId,
                                                   .Email = emailOf(in->emails, in->userName),
                                                   .Name = displayNameOf(*in),
                                                   .Active = in->active != false});
  if (!created) return fail(w, h.Svc->Log, created.error());
  touch(ctx, *h.Svc, s);
  writeJSON(w, 201, userJSON(ctx, h, s, *created));
}

void replaceUser(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto u = loadUser(h, w, r);
  if (!u) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto in = decodeUser(r);
  if (!in) return writeUndecoded(w, in.error(), 400, "invalidSyntax", "invalid JSON");
  const core::ProvisionedUserChange want{.Email = emailOf(in->emails, in->userName),
                                         .Name = displayNameOf(*in),
                                         .UserName = in->userName,
                                         .ExternalID = in->externalId,
                                         .Active = in->active.value_or(true)};
  auto st = h.Svc->Provisioning().UpdateUser(ctx, source(s), *u, want, "user.scim.replace", false);
  finishUser(h, w, r, st, u->ID);
}

void patchUser(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto u = loadUser(h, w, r);
  if (!u) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto ops = decodePatch(r);
  if (!ops) return writeUndecoded(w, ops.error(), 400, "invalidSyntax", "invalid JSON");
  core::ProvisionedUserChange want;
  const auto text = [](const json::value& v, std::string& into) {
    if (v.is_string()) into = std::string(v.get_string());
  };
  // Applies one (name, value) pair; false when the request is refused.
  const auto pair = [&](std::string_view name, const json::value& v) -> bool {
    const std::string n = lower(name);
    if (n == "active") {
      auto b = boolValue(v);
      if (!b) {
        writeErr(w, 400, "invalidValue", "active must be boolean");
        return false;
      }
      want.Active = *b;
    } else if (n == "username") {
      text(v, want.UserName);
    } else if (n == "externalid") {
      text(v, want.ExternalID);
    } else if (n == "displayname" || n == "name.formatted") {
      text(v, want.Name);
    } else if (n == "name") {
      if (auto nm = readName(v)) want.Name = nameOf(*nm);
    } else if (n == "emails" || n == "emails[type eq \"work\"].value") {
      if (v.is_array()) {
        if (auto entries = readEmails(v)) want.Email = emailOf(*entries, "");
      } else {
        text(v, want.Email);
      }
    }
    return true;
  };
  for (const patchOp& op : *ops) {
    const std::string kind = lower(op.op);
    if (kind != "add" && kind != "replace") continue;
    const json::value value = op.value.value_or(json::value());
    if (!op.path.empty()) {
      if (!pair(op.path, value)) return;
      continue;
    }
    if (!value.is_object()) return writeErr(w, 400, "invalidValue", "value must be an object without path");
    for (const auto& kv : value.get_object())
      if (!pair(kv.key(), kv.value())) return;
  }
  want.Email = unicode::ToLower(want.Email);
  auto st = h.Svc->Provisioning().UpdateUser(ctx, source(s), *u, want, "user.scim.patch", true);
  finishUser(h, w, r, st, u->ID);
}

void deleteUser(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto u = loadUser(h, w, r);
  if (!u) return;
  const scope& s = sc(r);
  const base::Context& ctx = r.Context();
  auto st = h.Svc->Provisioning().DeleteUser(ctx, source(s), u->ID);
  if (!st) return fail(w, h.Svc->Log, st.error());
  touch(ctx, *h.Svc, s);
  w.WriteHeader(204);
}

}  // namespace kestramar::scim
