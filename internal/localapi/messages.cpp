#include "internal/localapi/messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/localapi/json_value.h"
#include "platform/base/encoding.h"

namespace kestramar::localapi {

namespace json = boost::json;

namespace {

// ---- writing ----

void Str(json::object& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o[key] = json::string_view(v.data(), v.size());
}
void Bool(json::object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}
void Int(json::object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
void Time(json::object& o, std::string_view key, controlproto::Time t) {
  if (!controlproto::IsZeroTime(t)) Str(o, key, controlproto::FormatTime(t));
}
json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(json::string_view(s.data(), s.size()));
  return a;
}
json::array Addrs(const std::vector<netip::Addr>& v) {
  json::array a;
  for (const auto& x : v) a.emplace_back(json::string(x.ToString()));
  return a;
}
// A record with a JSON form of its own, as a value.
template <class T>
json::value Record(const T& r) {
  return json::parse(controlproto::ToJSON(r));
}
std::string Text(const json::object& o) { return json::serialize(o); }

json::object ExitObject(const ExitStatus& v) {
  json::object o;
  json::array nodes;
  for (const auto& n : v.Nodes) {
    json::object e;
    e["id"] = json::string_view(n.ID.data(), n.ID.size());
    e["name"] = json::string_view(n.Name.data(), n.Name.size());
    e["alive"] = n.Alive;
    nodes.emplace_back(std::move(e));
  }
  o["nodes"] = std::move(nodes);
  Str(o, "assigned", v.Assigned);
  Bool(o, "required", v.Required);
  Bool(o, "off", v.Off);
  Str(o, "selected", v.Selected);
  Str(o, "active", v.Active);
  Str(o, "failure", v.Failure);
  Str(o, "fallback", v.Fallback);
  return o;
}

// ---- reading ----

base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(fmt::format("invalid value for {}: want {}", base::Quote(name), want));
}

base::Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Fail(fmt::format("invalid JSON: {}", ec.message()));
  if (v.is_null()) return json::object();
  if (!v.is_object()) return base::Fail("invalid JSON: want an object");
  return std::move(v.get_object());
}

const json::value* Member(const json::object& o, std::string_view key) {
  const auto* m = o.if_contains(key);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}
base::Status ReadStr(const json::object& o, std::string_view key, std::string& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return TypeError(key, "a string");
  out.assign(m->get_string().data(), m->get_string().size());
  return base::Ok();
}
base::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_bool()) return TypeError(key, "a boolean");
  out = m->get_bool();
  return base::Ok();
}
template <class I>
base::Status ReadInt(const json::object& o, std::string_view key, I& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (m->is_int64()) {
    out = static_cast<I>(m->get_int64());
  } else if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<I>(m->get_uint64());
  } else {
    return TypeError(key, "an integer");
  }
  return base::Ok();
}
base::Status ReadTime(const json::object& o, std::string_view key, controlproto::Time& out) {
  std::string text;
  KM_TRY(ReadStr(o, key, text));
  if (text.empty()) return base::Ok();
  auto t = controlproto::ParseTime(text);
  if (!t) return base::Wrap(t, fmt::format("invalid value for {}", base::Quote(key)));
  out = *t;
  return base::Ok();
}
base::Status ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_array()) return TypeError(key, "a list");
  for (const auto& e : m->get_array()) {
    if (!e.is_string()) return TypeError(key, "a list of strings");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return base::Ok();
}
base::Status ReadAddrs(const json::object& o, std::string_view key, std::vector<netip::Addr>& out) {
  std::vector<std::string> texts;
  KM_TRY(ReadStrings(o, key, texts));
  for (const auto& t : texts) {
    auto a = netip::Addr::Parse(t);
    if (!a) return base::Wrap(a, fmt::format("invalid value for {}", base::Quote(key)));
    out.push_back(*a);
  }
  return base::Ok();
}
template <class T>
base::Status ReadRecord(const json::object& o, std::string_view key, std::optional<T>& out) {
  const auto* m = Member(o, key);
  if (m == nullptr) return base::Ok();
  T r;
  KM_TRY(controlproto::FromJSON(json::serialize(*m), r));
  out = std::move(r);
  return base::Ok();
}
base::Status ReadObject(const json::value& v, std::string_view key, const json::object*& out) {
  if (!v.is_object()) return TypeError(key, "an object");
  out = &v.get_object();
  return base::Ok();
}

base::Status ReadExit(const json::object& o, ExitStatus& v) {
  if (const auto* m = Member(o, "nodes")) {
    if (!m->is_array()) return TypeError("nodes", "a list");
    for (const auto& e : m->get_array()) {
      const json::object* n = nullptr;
      KM_TRY(ReadObject(e, "nodes", n));
      ExitNode x;
      KM_TRY(ReadStr(*n, "id", x.ID));
      KM_TRY(ReadStr(*n, "name", x.Name));
      KM_TRY(ReadBool(*n, "alive", x.Alive));
      v.Nodes.push_back(std::move(x));
    }
  }
  KM_TRY(ReadStr(o, "assigned", v.Assigned));
  KM_TRY(ReadBool(o, "required", v.Required));
  KM_TRY(ReadBool(o, "off", v.Off));
  KM_TRY(ReadStr(o, "selected", v.Selected));
  KM_TRY(ReadStr(o, "active", v.Active));
  KM_TRY(ReadStr(o, "failure", v.Failure));
  KM_TRY(ReadStr(o, "fallback", v.Fallback));
  return base::Ok();
}

// Parses `text` and reads it into a fresh T with `read`, then moves it out.
template <class T, class F>
base::Status Decode(std::string_view text, T& out, F read) {
  KM_ASSIGN_OR_RETURN(json::object o, ParseObject(text));
  T v;
  KM_TRY(read(o, v));
  out = std::move(v);
  return base::Ok();
}

}  // namespace

std::string ToJSON(const PingRequest& v) {
  json::object o;
  o["target"] = json::string_view(v.Target.data(), v.Target.size());
  return Text(o);
}

std::string ToJSON(const PingResult& v) {
  json::object o;
  o["peer"] = json::string_view(v.Peer.data(), v.Peer.size());
  o["ip"] = json::string_view(v.IP.data(), v.IP.size());
  Str(o, "endpoint", v.Endpoint);
  Int(o, "relay", v.Relay);
  Str(o, "relayName", v.RelayName);
  o["latency"] = static_cast<std::int64_t>(v.Latency.count());
  return Text(o);
}

std::string ToJSON(const WhoIs& v) {
  json::object o;
  o["node"] = Record(v.Node);
  return Text(o);
}

std::string ToJSON(const InternetRequest& v) {
  json::object o;
  o["exit"] = json::string_view(v.Exit.data(), v.Exit.size());
  return Text(o);
}

std::string ToJSON(const ExitStatus& v) { return Text(ExitObject(v)); }

std::string ToJSON(const DNSQueryRequest& v) {
  json::object o;
  o["name"] = json::string_view(v.Name.data(), v.Name.size());
  o["type"] = json::string_view(v.Type.data(), v.Type.size());
  return Text(o);
}

std::string ToJSON(const DNSQueryResult& v) {
  json::object o;
  o["rcode"] = json::string_view(v.Rcode.data(), v.Rcode.size());
  o["answers"] = Strings(v.Answers);
  return Text(o);
}

std::string ToJSON(const APIImage& v) {
  json::object o;
  o["type"] = json::string_view(v.Type.data(), v.Type.size());
  o["data"] = json::string(base::Base64Encode(v.Data));
  return Text(o);
}

std::string ToJSON(const Status& v) {
  json::object o;
  o["state"] = json::string_view(v.State.data(), v.State.size());
  Str(o, "error", v.Error);
  Str(o, "server", v.Server);
  if (v.Org) o["org"] = Record(*v.Org);
  if (v.Device) o["device"] = Record(*v.Device);
  if (v.SharedNode) o["sharedNode"] = Record(*v.SharedNode);
  Str(o, "deviceState", v.DeviceState);
  Time(o, "keyExpiry", v.KeyExpiry);
  if (!v.Addresses.empty()) o["addresses"] = Addrs(v.Addresses);
  Str(o, "interface", v.Interface);
  Int(o, "homeRelay", v.HomeRelay);
  if (!v.Endpoints.empty()) o["endpoints"] = Strings(v.Endpoints);
  if (v.Relay) {
    json::object r;
    Int(r, "regionId", v.Relay->RegionID);
    Str(r, "hostName", v.Relay->HostName);
    Str(r, "relayAddr", v.Relay->RelayAddr);
    Str(r, "stunAddr", v.Relay->STUNAddr);
    Str(r, "certSha256", v.Relay->CertSHA256);
    Int(r, "admitted", v.Relay->Admitted);
    o["relay"] = std::move(r);
  }
  if (v.Login) o["login"] = json::parse(ToJSON(*v.Login));
  o["prefs"] = json::parse(ToJSON(v.Prefs));
  json::array peers;
  for (const auto& p : v.Peers) {
    json::object e;
    e["id"] = json::string_view(p.ID.data(), p.ID.size());
    e["name"] = json::string_view(p.Name.data(), p.Name.size());
    Str(e, "kind", p.Kind);
    Str(e, "owner", p.Owner);
    Str(e, "os", p.OS);
    e["addresses"] = Addrs(p.Addresses);
    e["online"] = p.Online;
    Str(e, "direct", p.Direct);
    Str(e, "relay", p.Relay);
    Time(e, "lastHandshake", p.LastHandshake);
    e["rxBytes"] = p.RxBytes;
    e["txBytes"] = p.TxBytes;
    peers.emplace_back(std::move(e));
  }
  o["peers"] = std::move(peers);
  if (v.Exit) o["exit"] = ExitObject(*v.Exit);
  if (!v.Resources.empty()) {
    json::array rs;
    for (const auto& r : v.Resources) rs.push_back(Record(r));
    o["resources"] = std::move(rs);
  }
  Str(o, "trustedCa", v.TrustedCA);
  if (!v.Entry.empty()) o["entry"] = Strings(v.Entry);
  if (!v.Sidecar.empty()) o["sidecar"] = Strings(v.Sidecar);
  Bool(o, "ssh", v.SSH);
  return Text(o);
}

base::Status FromJSON(std::string_view text, PingRequest& out) {
  return Decode(text, out, [](const json::object& o, PingRequest& v) { return ReadStr(o, "target", v.Target); });
}

base::Status FromJSON(std::string_view text, PingResult& out) {
  return Decode(text, out, [](const json::object& o, PingResult& v) -> base::Status {
    KM_TRY(ReadStr(o, "peer", v.Peer));
    KM_TRY(ReadStr(o, "ip", v.IP));
    KM_TRY(ReadStr(o, "endpoint", v.Endpoint));
    KM_TRY(ReadInt(o, "relay", v.Relay));
    KM_TRY(ReadStr(o, "relayName", v.RelayName));
    std::int64_t ns = 0;
    KM_TRY(ReadInt(o, "latency", ns));
    v.Latency = std::chrono::nanoseconds(ns);
    return base::Ok();
  });
}

base::Status FromJSON(std::string_view text, WhoIs& out) {
  return Decode(text, out, [](const json::object& o, WhoIs& v) -> base::Status {
    std::optional<controlproto::Node> n;
    KM_TRY(ReadRecord(o, "node", n));
    if (n) v.Node = std::move(*n);
    return base::Ok();
  });
}

base::Status FromJSON(std::string_view text, InternetRequest& out) {
  return Decode(text, out, [](const json::object& o, InternetRequest& v) { return ReadStr(o, "exit", v.Exit); });
}

base::Status FromJSON(std::string_view text, ExitStatus& out) { return Decode(text, out, ReadExit); }

base::Status FromJSON(std::string_view text, DNSQueryRequest& out) {
  return Decode(text, out, [](const json::object& o, DNSQueryRequest& v) -> base::Status {
    KM_TRY(ReadStr(o, "name", v.Name));
    return ReadStr(o, "type", v.Type);
  });
}

base::Status FromJSON(std::string_view text, DNSQueryResult& out) {
  return Decode(text, out, [](const json::object& o, DNSQueryResult& v) -> base::Status {
    KM_TRY(ReadStr(o, "rcode", v.Rcode));
    return ReadStrings(o, "answers", v.Answers);
  });
}

base::Status FromJSON(std::string_view text, APIImage& out) {
  return Decode(text, out, [](const json::object& o, APIImage& v) -> base::Status {
    KM_TRY(ReadStr(o, "type", v.Type));
    std::string data;
    KM_TRY(ReadStr(o, "data", data));
    auto bytes = base::Base64Decode(data);
    if (!bytes) return base::Wrap(bytes, "invalid value for \"data\"");
    v.Data = std::move(*bytes);
    return base::Ok();
  });
}

base::Status FromJSON(std::string_view text, Status& out) {
  return Decode(text, out, [](const json::object& o, Status& v) -> base::Status {
    KM_TRY(ReadStr(o, "state", v.State));
    KM_TRY(ReadStr(o, "error", v.Error));
    KM_TRY(ReadStr(o, "server", v.Server));
    KM_TRY(ReadRecord(o, "org", v.Org));
    KM_TRY(ReadRecord(o, "device", v.Device));
    KM_TRY(ReadRecord(o, "sharedNode", v.SharedNode));
    KM_TRY(ReadStr(o, "deviceState", v.DeviceState));
    KM_TRY(ReadTime(o, "keyExpiry", v.KeyExpiry));
    KM_TRY(ReadAddrs(o, "addresses", v.Addresses));
    KM_TRY(ReadStr(o, "interface", v.Interface));
    KM_TRY(ReadInt(o, "homeRelay", v.HomeRelay));
    KM_TRY(ReadStrings(o, "endpoints", v.Endpoints));
    if (const auto* m = Member(o, "relay")) {
      const json::object* r = nullptr;
      KM_TRY(ReadObject(*m, "relay", r));
      RelayStatus rs;
      KM_TRY(ReadInt(*r, "regionId", rs.RegionID));
      KM_TRY(ReadStr(*r, "hostName", rs.HostName));
      KM_TRY(ReadStr(*r, "relayAddr", rs.RelayAddr));
      KM_TRY(ReadStr(*r, "stunAddr", rs.STUNAddr));
      KM_TRY(ReadStr(*r, "certSha256", rs.CertSHA256));
      KM_TRY(ReadInt(*r, "admitted", rs.Admitted));
      v.Relay = std::move(rs);
    }
    if (const auto* m = Member(o, "login")) {
      LoginResponse l;
      KM_TRY(FromJSON(json::serialize(*m), l));
      v.Login = std::move(l);
    }
    if (const auto* m = Member(o, "prefs")) KM_TRY(FromJSONValue(*m, v.Prefs));
    if (const auto* m = Member(o, "peers")) {
      if (!m->is_array()) return TypeError("peers", "a list");
      for (const auto& e : m->get_array()) {
        const json::object* p = nullptr;
        KM_TRY(ReadObject(e, "peers", p));
        Peer x;
        KM_TRY(ReadStr(*p, "id", x.ID));
        KM_TRY(ReadStr(*p, "name", x.Name));
        KM_TRY(ReadStr(*p, "kind", x.Kind));
        KM_TRY(ReadStr(*p, "owner", x.Owner));
        KM_TRY(ReadStr(*p, "os", x.OS));
        KM_TRY(ReadAddrs(*p, "addresses", x.Addresses));
        KM_TRY(ReadBool(*p, "online", x.Online));
        KM_TRY(ReadStr(*p, "direct", x.Direct));
        KM_TRY(ReadStr(*p, "relay", x.Relay));
        KM_TRY(ReadTime(*p, "lastHandshake", x.LastHandshake));
        KM_TRY(ReadInt(*p, "rxBytes", x.RxBytes));
        KM_TRY(ReadInt(*p, "txBytes", x.TxBytes));
        v.Peers.push_back(std::move(x));
      }
    }
    if (const auto* m = Member(o, "exit")) {
      const json::object* e = nullptr;
      KM_TRY(ReadObject(*m, "exit", e));
      ExitStatus x;
      KM_TRY(ReadExit(*e, x));
      v.Exit = std::move(x);
    }
    if (const auto* m = Member(o, "resources")) {
      if (!m->is_array()) return TypeError("resources", "a list");
      for (const auto& e : m->get_array()) {
        controlproto::Resource r;
        KM_TRY(controlproto::FromJSON(json::serialize(e), r));
        v.Resources.push_back(std::move(r));
      }
    }
    KM_TRY(ReadStr(o, "trustedCa", v.TrustedCA));
    KM_TRY(ReadStrings(o, "entry", v.Entry));
    KM_TRY(ReadStrings(o, "sidecar", v.Sidecar));
    return ReadBool(o, "ssh", v.SSH);
  });
}

}  // namespace kestramar::localapi
