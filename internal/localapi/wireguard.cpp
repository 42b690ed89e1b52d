#include "internal/localapi/wireguard.h"

#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"

namespace kestramar::localapi {

namespace {

void Key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  controlproto::AppendJSONString(out, key);
  out += ':';
}

void Text(std::string& out, std::string_view key, std::string_view value, bool always = false) {
  if (value.empty() && !always) return;
  Key(out, key);
  controlproto::AppendJSONString(out, value);
}

}  // namespace

void AppendJSON(std::string& out, const WireGuardDeviceStatus& s) {
  out += '{';
  Text(out, "id", s.ID, true);
  Text(out, "name", s.Name, true);
  Text(out, "kind", s.Kind, true);
  Text(out, "state", s.State, true);
  Text(out, "deviceState", s.DeviceState);
  Text(out, "error", s.Error);
  if (!s.Addresses.empty()) {
    Key(out, "addresses");
    out += '[';
    for (std::size_t i = 0; i < s.Addresses.size(); ++i) {
      if (i > 0) out += ',';
      controlproto::AppendJSONString(out, s.Addresses[i].ToString());
    }
    out += ']';
  }
  out += fmt::format(",\"peers\":{}", s.Peers);
  if (s.LastHandshake != base::TimePoint{}) Text(out, "lastHandshake", controlproto::FormatTime(s.LastHandshake));
  if (s.Endpoint.IsValid()) Text(out, "endpoint", s.Endpoint.ToString());
  out += fmt::format(",\"rxBytes\":{},\"txBytes\":{}}}", s.RxBytes, s.TxBytes);
}

void AppendJSON(std::string& out, const WireGuardStatus& s) {
  out += '{';
  Text(out, "listen", s.Listen);
  Text(out, "error", s.Error);
  Key(out, "devices");
  out += '[';
  for (std::size_t i = 0; i < s.Devices.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(out, s.Devices[i]);
  }
  out += "]}";
}

std::string ToJSON(const WireGuardStatus& s) {
  std::string out;
  AppendJSON(out, s);
  return out;
}

}  // namespace kestramar::localapi
