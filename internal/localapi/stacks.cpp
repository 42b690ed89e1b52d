#include "internal/localapi/stacks.h"

#include <fmt/format.h>

#include "internal/controlproto/json.h"

namespace kestramar::localapi {

namespace {

void Text(std::string& out, std::string_view key, std::string_view value, bool always = false) {
  if (value.empty() && !always) return;
  if (out.back() != '{') out += ',';
  controlproto::AppendJSONString(out, key);
  out += ':';
  controlproto::AppendJSONString(out, value);
}

}  // namespace

void AppendJSON(std::string& out, const StackStatus& s) {
  out += '{';
  Text(out, "kind", s.Kind, true);
  Text(out, "name", s.Name, true);
  Text(out, "state", s.State, true);
  Text(out, "error", s.Error);
  if (!s.Addresses.empty()) {
    out += ",\"addresses\":[";
    for (std::size_t i = 0; i < s.Addresses.size(); ++i) {
      if (i > 0) out += ',';
      controlproto::AppendJSONString(out, s.Addresses[i].ToString());
    }
    out += ']';
  }
  out += fmt::format(",\"peers\":{}}}", s.Peers);
}

std::string ToJSON(const StackStatus& s) {
  std::string out;
  AppendJSON(out, s);
  return out;
}

std::string ToJSON(const PingResult& p) {
  std::string out = "{";
  Text(out, "peer", p.Peer, true);
  Text(out, "ip", p.IP.IsValid() ? p.IP.ToString() : std::string(), true);
  Text(out, "endpoint", p.Endpoint);
  if (p.Relay != 0) out += fmt::format(",\"relay\":{}", p.Relay);
  Text(out, "relayName", p.RelayName);
  out += fmt::format(",\"latency\":{}}}", p.Latency.count());
  return out;
}

}  // namespace kestramar::localapi
