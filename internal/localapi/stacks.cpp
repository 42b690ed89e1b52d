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


}  // namespace kestramar::localapi
