#pragma once
// Readable, canonical text of what the compiler makes of a snapshot: every
// map split into one line per section and per list entry, so that a change
// of the compiler or of the data shows as a few changed lines in a diff,
// and the verdicts that the server's other components ask for.
//
// The same snapshot and moment always give the same bytes. Used for golden
// files and by the debugging tool.

#include <string>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// The map of one device: a header line "== <id>", then one line per member
// of the map ("self {...}"), with lists written one entry per line
// ("peers[] {...}") and the services one service per line
// ("services.jump {...}"). An empty list is written "peers []".
std::string RenderMap(const std::string& id, const controlproto::Netmap& nm);

// The maps of the named devices (all when null), in id order, and the
// compilation's next change time.
std::string RenderMaps(const OrgState& s, TimePoint now, const std::vector<std::string>* ids = nullptr);

// The verdicts at now, one line each: missing addresses, unavailable
// resources, entry access and groups per user, resources out of reach for
// WireGuard-only users, health and server-reach targets, partner keys, and
// per device its mesh DNS answers for the names the snapshot knows and its
// silent sign-in to each web application.
std::string RenderVerdicts(const OrgState& s, TimePoint now);

}  // namespace kestramar::policy
