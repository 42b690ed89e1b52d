#include "internal/localapi/prefs.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/localapi/json_value.h"
#include "platform/base/encoding.h"

namespace kestramar::localapi {

void AppendJSON(std::string& out, const Prefs& p) {
  out += "{\"advertiseRoutes\":";
  if (!p.AdvertiseRoutes) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < p.AdvertiseRoutes->size(); ++i) {
      if (i > 0) out += ',';
      controlproto::AppendJSONString(out, (*p.AdvertiseRoutes)[i].ToString());
    }
    out += ']';
  }
  if (!p.ExitNode.empty()) {
    out += ",\"exitNode\":";
    controlproto::AppendJSONString(out, p.ExitNode);
  }
  if (p.InternetOff) out += ",\"internetOff\":true";
  if (p.NoDNS) out += ",\"noDns\":true";
  if (p.Operator != 0) out += fmt::format(",\"operator\":{}", p.Operator);
  out += '}';
}

std::string ToJSON(const Prefs& p) {
  std::string out;
  AppendJSON(out, p);
  return out;
}

namespace {

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

}  // namespace

base::Status FromJSONValue(const boost::json::value& value, Prefs& out, std::string_view name) {
  if (value.is_null()) {
    out = Prefs{};
    return base::Ok();
  }
  if (!value.is_object()) return TypeError(name, "an object");
  const auto& o = value.get_object();
  Prefs p;
  if (const auto* m = o.if_contains("advertiseRoutes"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return TypeError("advertiseRoutes", "a list");
    p.AdvertiseRoutes.emplace();
    for (const auto& e : m->get_array()) {
      if (!e.is_string()) return TypeError("advertiseRoutes", "a list of prefixes");
      auto pfx = netip::Prefix::Parse(std::string_view(e.get_string().data(), e.get_string().size()));
      if (!pfx) return base::Wrap(pfx, "invalid value for \"advertiseRoutes\"");
      p.AdvertiseRoutes->push_back(*pfx);
    }
  }
  if (const auto* m = o.if_contains("exitNode"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return TypeError("exitNode", "a string");
    p.ExitNode.assign(m->get_string().data(), m->get_string().size());
  }
  for (auto [key, field] : {std::pair{"internetOff", &p.InternetOff}, std::pair{"noDns", &p.NoDNS}}) {
    const auto* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_bool()) return TypeError(key, "a boolean");
    *field = m->get_bool();
  }
  if (const auto* m = o.if_contains("operator"); m != nullptr && !m->is_null()) {
    if (m->is_int64()) {
      p.Operator = m->get_int64();
    } else if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      p.Operator = static_cast<std::int64_t>(m->get_uint64());
    } else {
      return TypeError("operator", "an integer");
    }
  }
  out = std::move(p);
  return base::Ok();
}

base::Status FromJSON(std::string_view text, Prefs& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  return FromJSONValue(v, out);
}

}  // namespace kestramar::localapi
