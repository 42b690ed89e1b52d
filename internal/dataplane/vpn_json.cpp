/*
 * Turns VPNConfig and lists of HostInterface into JSON text and back. Writing fills an object key
 * by key and serializes it, so the order of the assignments is the order of keys in the text.
 * Reading parses the text, checks its outer shape and then fills a fresh struct through one small
 * reader per kind of value. An absent or null key leaves the struct's initial value in place,
 * unknown keys are ignored, and the first bad key ends the parse with an error that names it.
 */
#include "internal/dataplane/vpn_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kestramar::dataplane {

namespace json = boost::json;

namespace {

// Strings go in as they are, other types through their ToString. An empty vector gives an empty
// array, which is what keeps null out of the written lists.
template <class T>
json::array Texts(const std::vector<T>& items) {
  json::array a;
  for (const auto& i : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      a.emplace_back(i);
    } else {
      a.emplace_back(i.ToString());
    }
  }
  return a;
}

json::object InterfaceObject(const HostInterface& h) {
  json::object o;
  o["name"] = h.Name;
  o["index"] = h.Index;
  o["mtu"] = h.MTU;
  o["up"] = h.Up;
  o["loopback"] = h.Loopback;
  o["multicast"] = h.Multicast;
  o["addrs"] = Texts(h.Addrs);
  return o;
}

// A list member: absent or null reads as empty; anything but an array of
// texts that `parse` takes fails naming the key.
template <class T, class Parse>
base::Status ReadList(const json::object& o, std::string_view key, Parse parse, std::vector<T>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(std::string(key) + ": not a list");
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return base::Fail(std::string(key) + ": not a text");
    const std::string text(e.get_string());
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(text);
    } else {
      auto parsed = parse(text);
      if (!parsed) return base::Fail(std::string(key) + ": " + parsed.error().message());
      // Items ahead of a bad one are already in `out` when the read fails, so callers must drop
      // the struct on error; both parsers do, as they return the error alone.
      out.push_back(*parsed);
    }
  }
  return base::Ok();
}

// Absent or null leaves `out` as the caller set it. 1280 is taken, while 1280.5 and the text
// "1280" are refused as not whole.
base::Status ReadInt(const json::object& o, std::string_view key, int& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_int64() && !v->is_uint64()) return base::Fail(std::string(key) + ": not a whole number");
  const std::int64_t n = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_uint64());
  if (n < INT32_MIN || n > INT32_MAX) return base::Fail(std::string(key) + ": out of range");
  out = static_cast<int>(n);
  return base::Ok();
}

base::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_bool()) return base::Fail(std::string(key) + ": not true or false");
  out = v->get_bool();
  return base::Ok();
}

base::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, malformed text such as a lone "[" comes back as a failure instead of an
  // exception.
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail("invalid JSON: " + ec.message());
  return v;
}

const auto kPrefix = [](const std::string& t) { return netip::Prefix::Parse(t); };
const auto kAddr = [](const std::string& t) { return netip::Addr::Parse(t); };

}  // namespace

std::string VPNConfigJSON(const VPNConfig& c) {
  json::object o;
  o["addresses"] = Texts(c.Addresses);
  o["routes"] = Texts(c.Routes);
  o["dns"] = Texts(c.DNS);
  o["searchDomains"] = Texts(c.SearchDomains);
  o["mtu"] = c.MTU;
  return json::serialize(o);
}

base::Result<VPNConfig> ParseVPNConfig(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("VPN configuration: not an object");
  const auto& o = v->get_object();
  VPNConfig c;
  KM_TRY(ReadList(o, "addresses", kPrefix, c.Addresses));
  KM_TRY(ReadList(o, "routes", kPrefix, c.Routes));
  KM_TRY(ReadList(o, "dns", kAddr, c.DNS));
  // Search domains are strings, so ReadList copies them without calling the parser; kAddr only
  // fills the parameter.
  KM_TRY(ReadList(o, "searchDomains", kAddr, c.SearchDomains));
  KM_TRY(ReadInt(o, "mtu", c.MTU));
  return c;
}

std::string HostInterfacesJSON(const std::vector<HostInterface>& list) {
  json::array a;
  for (const auto& h : list) a.emplace_back(InterfaceObject(h));
  return json::serialize(a);
}

base::Result<std::vector<HostInterface>> ParseHostInterfaces(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  std::vector<HostInterface> out;
  // A null document is an empty list here, whereas ParseVPNConfig insists on an object.
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Fail("host interfaces: not a list");
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return base::Fail("host interface: not an object");
    const auto& o = e.get_object();
    HostInterface h;
    // An interface without a name is kept, with Name left empty.
    if (const json::value* n = o.if_contains("name"); n && !n->is_null()) {
      if (!n->is_string()) return base::Fail("name: not a text");
      h.Name = std::string(n->get_string());
    }
    KM_TRY(ReadInt(o, "index", h.Index));
    KM_TRY(ReadInt(o, "mtu", h.MTU));
    KM_TRY(ReadBool(o, "up", h.Up));
    KM_TRY(ReadBool(o, "loopback", h.Loopback));
    KM_TRY(ReadBool(o, "multicast", h.Multicast));
    KM_TRY(ReadList(o, "addrs", kPrefix, h.Addrs));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace kestramar::dataplane
