#include "internal/docker/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <optional>

namespace kestramar::docker {

namespace json = boost::json;
using base::Fail;
using base::Result;
using base::Status;

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member `name` of `o`: spelled exactly, or else in any case; null
// counts as absent.
const json::value* Field(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  if (auto it = o.find(name); it != o.end()) {
    found = &it->value();
  } else {
    for (const auto& m : o) {
      if (SameLetters(m.key(), name)) {
        found = &m.value();
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

std::unexpected<base::Failure> WrongType(std::string_view path, std::string_view want) {
  return Fail(fmt::format("decode reply: {}: not {}", path, want));
}

Status ReadString(const json::object& o, std::string_view name, std::string_view path, std::string& out) {
  const json::value* v = Field(o, name);
  if (!v) return base::Ok();
  if (!v->is_string()) return WrongType(path, "a string");
  out = std::string(v->get_string());
  return base::Ok();
}

Result<const json::object*> ReadObject(const json::object& o, std::string_view name, std::string_view path) {
  const json::value* v = Field(o, name);
  if (!v) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return Fail(fmt::format("decode reply: {}: not an object", path));
  return &v->get_object();
}

Status ReadNetworks(const json::object& o, Networks& out) {
  KM_ASSIGN_OR_RETURN(const json::object* settings, ReadObject(o, "NetworkSettings", "NetworkSettings"));
  if (!settings) return base::Ok();
  KM_ASSIGN_OR_RETURN(const json::object* nets, ReadObject(*settings, "Networks", "NetworkSettings.Networks"));
  if (!nets) return base::Ok();
  for (const auto& m : *nets) {
    network n;
    if (!m.value().is_null()) {
      if (!m.value().is_object()) return WrongType("NetworkSettings.Networks", "a map of objects");
      const json::object& no = m.value().get_object();
      KM_TRY(ReadString(no, "IPAddress", "IPAddress", n.IPAddress));
      KM_TRY(ReadString(no, "GlobalIPv6Address", "GlobalIPv6Address", n.GlobalIPv6Address));
    }
    out[std::string(m.key())] = std::move(n);
  }
  return base::Ok();
}

Result<summary> ReadSummary(const json::value& v) {
  if (!v.is_object()) return Fail("decode reply: container: not an object");
  const json::object& o = v.get_object();
  summary s;
  if (const json::value* names = Field(o, "Names")) {
    if (!names->is_array()) return WrongType("Names", "a list of strings");
    for (const auto& n : names->get_array()) {
      if (!n.is_string()) return WrongType("Names", "a list of strings");
      s.Names.emplace_back(n.get_string());
    }
  }
  KM_TRY(ReadString(o, "State", "State", s.State));
  if (const json::value* labels = Field(o, "Labels")) {
    if (!labels->is_object()) return WrongType("Labels", "a map of strings");
    for (const auto& m : labels->get_object()) {
      if (!m.value().is_string()) return WrongType("Labels", "a map of strings");
      s.Labels[std::string(m.key())] = std::string(m.value().get_string());
    }
  }
  if (const json::value* ports = Field(o, "Ports")) {
    if (!ports->is_array()) return WrongType("Ports", "a list");
    for (const auto& p : ports->get_array()) {
      if (!p.is_object()) return WrongType("Ports", "a list of objects");
      summary::port port;
      if (const json::value* pp = Field(p.get_object(), "PrivatePort")) {
        boost::system::error_code ec;
        const auto n = pp->is_number() ? pp->to_number<std::uint16_t>(ec) : std::uint16_t{0};
        if (!pp->is_number() || ec) return WrongType("Ports.PrivatePort", "a port number");
        port.PrivatePort = n;
      }
      KM_TRY(ReadString(p.get_object(), "Type", "Ports.Type", port.Type));
      s.Ports.push_back(std::move(port));
    }
  }
  KM_TRY(ReadNetworks(o, s.NetworkSettings));
  return s;
}

Result<json::value> Parse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Fail("decode reply: " + ec.message());
  return v;
}

}  // namespace

Result<std::vector<summary>> DecodeSummaries(std::string_view body) {
  KM_ASSIGN_OR_RETURN(json::value v, Parse(body));
  std::vector<summary> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("decode reply: not a list of containers");
  for (const auto& e : v.get_array()) {
    KM_ASSIGN_OR_RETURN(summary s, ReadSummary(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<inspect> DecodeInspect(std::string_view body) {
  KM_ASSIGN_OR_RETURN(json::value v, Parse(body));
  if (!v.is_object()) return Fail("decode reply: not a container");
  inspect out;
  KM_ASSIGN_OR_RETURN(const json::object* state, ReadObject(v.get_object(), "State", "State"));
  if (state) {
    if (const json::value* running = Field(*state, "Running")) {
      if (!running->is_bool()) return WrongType("State.Running", "a boolean");
      out.Running = running->get_bool();
    }
  }
  KM_TRY(ReadNetworks(v.get_object(), out.NetworkSettings));
  return out;
}

Result<netip::Addr> pickAddr(const Networks& networks, std::string_view network_name) {
  auto usable = [](const std::string& text) -> std::optional<netip::Addr> {
    if (text.empty()) return std::nullopt;
    auto a = netip::Addr::Parse(text);
    if (!a) return std::nullopt;
    netip::Addr plain = a->Unmap();
    if (plain.IsUnspecified() || plain.IsLoopback()) return std::nullopt;
    return plain;
  };
  // std::map keeps the networks in name order.
  for (const auto& [name, net] : networks) {
    if (!network_name.empty() && name != network_name) continue;
    if (auto a = usable(net.IPAddress)) return *a;
    if (auto a = usable(net.GlobalIPv6Address)) return *a;
  }
  return Fail("the container has no address on the network");
}

}  // namespace kestramar::docker
