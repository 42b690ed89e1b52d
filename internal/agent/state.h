#pragma once
// The node's persisted state and its file, "state.json" in the state
// directory: the JSON text written with two spaces per level, members in a
// fixed order, empty ones left out as each member's rule says, and no
// newline at the end.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "internal/localapi/prefs.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

inline constexpr std::string_view kStateFile = "state.json";

// The organisation CA installed in the trust store.
struct trustedCA {
  std::string name;
  std::string pem;
  friend bool operator==(const trustedCA&, const trustedCA&) = default;
};

struct persisted {
  std::string Server;
  std::string ServerCA;
  controlproto::MachineKey ServerKey;
  controlproto::MachinePrivate Machine;
  std::string NodeKey;
  std::string Hostname;
  std::optional<controlproto::DeviceInfo> Device;
  std::optional<controlproto::SharedNode> SharedNode;
  bool WantRunning = false;
  localapi::Prefs Prefs;
  // Shared and never changed once stored: a copy of the state for a save
  // shares the map.
  std::shared_ptr<const controlproto::Netmap> Netmap;
  std::map<std::string, std::vector<netip::Addr>> HostAddrs;
  std::optional<trustedCA> TrustedCA;
  std::map<std::string, std::string> StackKeys;
  std::string Enrolled;

  bool enrolled() const { return Device.has_value() || SharedNode.has_value(); }
};

// The file's text for `st`.
std::string EncodeState(const persisted& st);
// Reads the file's text; the failure is the parse failure alone (the
// caller names the file).
base::Result<persisted> DecodeState(std::string_view text);

// Puts compact JSON text (no whitespace outside strings) into the file's
// layout: two spaces per level, ": " after each name, "{}" and "[]" kept.
void Indent(std::string_view compact, std::string& out);

// Writes `text` as `dir`/state.json: a temporary file beside it, made anew
// (an old one is removed first, never followed if it is a link) with mode
// 0600, synced, renamed over the state file, then the directory synced, so
// that after a crash the file holds the old state or the new one.
base::Status WriteStateFile(const std::string& dir, std::string_view text);

}  // namespace kestramar::agent
