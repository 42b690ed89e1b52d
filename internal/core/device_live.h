#pragma once
// Live device state: what an agent reports about its own machine (host
// information, disco key, endpoints, home relay), stored in the device row
// so that views and freshly loaded snapshots show it. The operations are
// members of Service (core.h): DeviceLiveStored, UpdateDeviceLive and
// TouchDevice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/db/sqlcgen/devices.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

// One report of an agent.
struct DeviceLive {
  std::optional<controlproto::Hostinfo> Hostinfo;  // absent: the report carries none
  std::string DiscoKey;                            // "discokey:" and 64 lower-case hex digits
  std::vector<netip::AddrPort> Endpoints;          // in the order reported
  std::int64_t HomeRelay = 0;                      // region id, 0 for none
};

// The JSON texts a report is stored as, from the one encoder that writes
// them and compares them with the stored row.
struct liveTexts {
  std::string Endpoints;     // ["1.2.3.4:41641","[2001:db8::1]:41641"], "[]" for none
  std::string Capabilities;  // list of texts, "[]" for none
  std::string Posture;       // the wire form of the posture, "{}" without one
  std::string Collisions;    // list of prefix texts, "[]" for none

  // The texts of `live`; those of the host information stay empty when it
  // has none.
  static liveTexts Of(const DeviceLive& live);
};

// Whether `device` already holds every value that writing `live` would
// store (last-seen and posture times aside). Routes are not compared here.
// Any row of the device's columns serves (by id, by machine key).
template <class Row>
bool liveStored(const Row& d, const DeviceLive& live, const liveTexts& t) {
  if (d.Endpoints != t.Endpoints || d.HomeRelay != live.HomeRelay) return false;
  if (!live.Hostinfo) return true;
  const auto& h = *live.Hostinfo;
  return d.Hostname == h.hostname && d.OS == h.os && d.OSVersion == h.osVersion && d.AgentVersion == h.agentVersion &&
         d.HostCapabilities == t.Capabilities && d.DiscoKey == live.DiscoKey && d.RelayCert == h.relayCert &&
         d.Posture == t.Posture && d.LocalCollisions == t.Collisions;
}

}  // namespace kestramar::core
