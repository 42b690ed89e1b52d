// The three discovery resources, built anew for every request.

#include "internal/scim/handlers.h"
#include "internal/scim/protocol.h"

namespace kestramar::scim {

namespace json = boost::json;

namespace {
// SCIM defines "schemas" as a list, so even a single URN is wrapped in an array.
json::array one(std::string_view urn) { return json::array{json::string(urn)}; }
json::object supported(bool yes) { return json::object{{"supported", yes}}; }
}  // namespace

// Clients read this to decide which optional features to use, so the flags have to follow the
// handlers: "patch" is true because patchGroup exists, and "filter" because listGroups takes one.
void spConfig(http::ResponseWriter& w, http::Request&) {
  json::object o;
  o["schemas"] = one(kSPConfigURN);
  o["patch"] = supported(true);
  // The limits are sent even though bulk is off, because SCIM requires both of them in the "bulk"
  // object.
  o["bulk"] = json::object{{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}};
  o["filter"] = json::object{{"supported", true}, {"maxResults", 1000}};
  o["changePassword"] = supported(false);
  o["sort"] = supported(false);
  o["etag"] = supported(false);
  o["authenticationSchemes"] = json::array{json::object{{"type", "oauthbearertoken"},
                                                        {"name", "Bearer token"},
                                                        {"description", "Org SCIM token"},
                                                        {"primary", true}}};
  writeJSON(w, 200, o);
}

void resourceTypes(http::ResponseWriter& w, http::Request&) {
  const auto type = [](std::string_view name, std::string_view endpoint, std::string_view urn) {
    return json::object{{"schemas", one(kResourceTypeURN)},
                        {"id", name},
                        {"name", name},
                        {"endpoint", endpoint},
                        {"schema", urn}};
  };
  json::object o;
  o["schemas"] = one(kListURN);
  // Written by hand, so it must change together with the number of entries in "Resources"; the
  // same holds in `schemas`.
  o["totalResults"] = 2;
  o["Resources"] = json::array{type("User", "/Users", kUserURN), type("Group", "/Groups", kGroupURN)};
  writeJSON(w, 200, o);
}

// The ids are the URNs that resourceTypes gives as "schema", which lets a client match the two
// answers.
void schemas(http::ResponseWriter& w, http::Request&) {
  json::object o;
  o["schemas"] = one(kListURN);
  o["totalResults"] = 2;
  o["Resources"] = json::array{json::object{{"id", kUserURN}, {"name", "User"}},
                               json::object{{"id", kGroupURN}, {"name", "Group"}}};
  writeJSON(w, 200, o);
}

}  // namespace kestramar::scim
