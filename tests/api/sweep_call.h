#pragma once
// One request of the tenancy sweep for an operation of the API document:
// its target with every path parameter and every required query parameter
// filled in (a uuid as the other organisation's id, any other text long
// enough for its bounds), and its body: the generated fixture of a JSON
// body's record ("{}" without one), or a PNG header for an image body.
// The black-box sweep and the in-process one both build their requests
// here.

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/operations.h"

namespace kestramar::testutil {

// The reads that show an organisation's records and the newest of its
// audit log, relative to "/api/v1": the same before and after a sweep
// when the sweep changed nothing of it.
inline constexpr std::string_view kOrgViewTargets[] = {"/org",
                                                       "/org/settings",
                                                       "/org/users",
                                                       "/org/teams",
                                                       "/org/invitations",
                                                       "/org/service-accounts",
                                                       "/org/email-domains",
                                                       "/org/idps",
                                                       "/org/scim",
                                                       "/org/devices",
                                                       "/org/networks",
                                                       "/org/auth-keys",
                                                       "/org/nodes",
                                                       "/org/domains",
                                                       "/org/external-zones",
                                                       "/org/certificates",
                                                       "/org/filter-lists",
                                                       "/org/filter-subscriptions",
                                                       "/me/dns-rules",
                                                       "/org/audit-events?limit=5"};

struct SweepCall {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, relative to "/api/v1"
  std::string body;    // empty for none
  std::string type;    // the body's Content-Type
};

// `doc` is the API document as JSON, `fixtures` the records' dump (each
// record's name to an array of which the second element is a valid
// value), `foreign_id` the id put into every uuid parameter.
inline SweepCall SweepCallOf(const boost::json::value& doc, const boost::json::value& fixtures,
                             const apigen::OperationInfo& op, const std::string& foreign_id) {
  namespace json = boost::json;
  const auto last_segment = [](const json::value& ref) {
    const std::string_view s = ref.as_string();
    return std::string(s.substr(s.rfind('/') + 1));
  };
  const auto& item = doc.at("paths").at(op.path).as_object();
  std::string method(op.method);
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& o = item.at(method).as_object();

  std::vector<json::value> params;
  for (const auto* holder : {&item, &o}) {
    if (const auto* p = holder->if_contains("parameters"))
      params.insert(params.end(), p->as_array().begin(), p->as_array().end());
  }
  SweepCall out{std::string(op.method), std::string(op.path), "", "application/json"};
  std::string query;
  for (json::value p : params) {
    if (const auto* ref = p.as_object().if_contains("$ref"))
      p = doc.at("components").at("parameters").at(last_segment(*ref));
    const auto& po = p.as_object();
    const std::string name(po.at("name").as_string());
    const json::object none;
    const auto& schema = po.contains("schema") ? po.at("schema").as_object() : none;
    std::string value = "alpha";
    if (const auto* f = schema.if_contains("format"); f && f->as_string() == "uuid") value = foreign_id;
    if (const auto* m = schema.if_contains("minLength"))
      value = std::string(std::max<std::size_t>(m->to_number<std::size_t>(), 5), 'a');
    if (const auto* pat = schema.if_contains("pattern");
        pat && std::string_view(pat->as_string()).find("svg") != std::string_view::npos)
      value = "alpha.svg";
    if (po.at("in").as_string() == "path") {
      out.target.replace(out.target.find("{" + name + "}"), name.size() + 2, value);
    } else if (po.contains("required") && po.at("required").as_bool()) {
      query += (query.empty() ? "?" : "&") + name + "=" + value;
    }
  }
  out.target += query;

  if (const auto* rb = o.if_contains("requestBody")) {
    const auto& content = rb->as_object().at("content").as_object();
    if (const auto* j = content.if_contains("application/json")) {
      const auto* ref = j->as_object().at("schema").as_object().if_contains("$ref");
      const auto* fx = ref ? fixtures.as_object().if_contains(last_segment(*ref)) : nullptr;
      out.body = fx ? json::serialize(fx->as_array().at(1)) : "{}";
    } else {
      out.body = std::string("\x89PNG\r\n\x1a\n", 8);
      out.type = "image/png";
    }
  }
  return out;
}

}  // namespace kestramar::testutil
