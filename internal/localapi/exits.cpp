/*
 * Writes exit statuses and exit requests as compact JSON and reads them back. Writing appends to
 * one string, with helpers that drop empty texts and false flags. Reading parses the whole text
 * into a Boost.JSON object, then checks and copies it member by member. Both readers fill a local
 * record and move it into the caller's only after the last check, so a failure halfway leaves
 * nothing half read.
 */
#include "internal/localapi/exits.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "platform/base/encoding.h"

namespace kestramar::localapi {

namespace {

// Starts with a comma, so it may run only once a first member stands in the object, as "nodes"
// does in AppendJSON. An empty value writes nothing, not even the comma.
void Text(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += ',';
  controlproto::AppendJSONString(out, key);
  out += ':';
  controlproto::AppendJSONString(out, value);
}

void Flag(std::string& out, std::string_view key, bool value) {
  if (!value) return;
  out += ',';
  controlproto::AppendJSONString(out, key);
  out += ":true";
}

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

// A top-level null becomes an empty object, so the callers' fields keep their defaults; a list,
// number or string fails. The error code is tested first, since a failed parse leaves no usable
// value.
base::Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  return std::move(v.get_object());
}

// Leaves `out` as it was when the member is absent or null, so the default in the caller's record
// stands. A value of another type fails with the key in the message.
base::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* m = o.if_contains(key);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_string()) return TypeError(key, "a string");
  out.assign(m->get_string().data(), m->get_string().size());
  return base::Ok();
}

base::Status ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* m = o.if_contains(key);
  if (m == nullptr || m->is_null()) return base::Ok();
  if (!m->is_bool()) return TypeError(key, "a boolean");
  out = m->get_bool();
  return base::Ok();
}

}  // namespace

void AppendJSON(std::string& out, const ExitStatus& s) {
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < s.Nodes.size(); ++i) {
    const ExitNode& n = s.Nodes[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    controlproto::AppendJSONString(out, n.ID);
    out += ",\"name\":";
    controlproto::AppendJSONString(out, n.Name);
    // Written out even when false, unlike the flags that go through Flag: a node's three members
    // are present whatever they hold.
    out += n.Alive ? ",\"alive\":true}" : ",\"alive\":false}";
  }
  out += ']';
  Text(out, "assigned", s.Assigned);
  Flag(out, "required", s.Required);
  Flag(out, "off", s.Off);
  Text(out, "selected", s.Selected);
  Text(out, "active", s.Active);
  Text(out, "failure", s.Failure);
  Text(out, "fallback", s.Fallback);
  out += '}';
}

std::string ToJSON(const ExitStatus& s) {
  std::string out;
  AppendJSON(out, s);
  return out;
}

std::string ToJSON(const InternetRequest& r) {
  std::string out = "{\"exit\":";
  controlproto::AppendJSONString(out, r.Exit);
  out += '}';
  return out;
}

base::Status FromJSON(std::string_view text, ExitStatus& out) {
  KM_ASSIGN_OR_RETURN(boost::json::object o, ParseObject(text));
  ExitStatus s;
  if (const auto* m = o.if_contains("nodes"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return TypeError("nodes", "a list");
    for (const auto& e : m->get_array()) {
      if (!e.is_object()) return TypeError("nodes", "a list of objects");
      ExitNode n;
      KM_TRY(ReadString(e.get_object(), "id", n.ID));
      KM_TRY(ReadString(e.get_object(), "name", n.Name));
      KM_TRY(ReadBool(e.get_object(), "alive", n.Alive));
      s.Nodes.push_back(std::move(n));
    }
  }
  // The pointers lead into the local `s`, not into `out`, so a wrong type in a later member still
  // leaves the caller's record alone.
  for (auto [key, field] : {std::pair{"assigned", &s.Assigned}, std::pair{"selected", &s.Selected},
                            std::pair{"active", &s.Active}, std::pair{"failure", &s.Failure},
                            std::pair{"fallback", &s.Fallback}}) {
    KM_TRY(ReadString(o, key, *field));
  }
  KM_TRY(ReadBool(o, "required", s.Required));
  KM_TRY(ReadBool(o, "off", s.Off));
  out = std::move(s);
  return base::Ok();
}

base::Status FromJSON(std::string_view text, InternetRequest& out) {
  KM_ASSIGN_OR_RETURN(boost::json::object o, ParseObject(text));
  InternetRequest r;
  KM_TRY(ReadString(o, "exit", r.Exit));
  out = std::move(r);
  return base::Ok();
}

}  // namespace kestramar::localapi
