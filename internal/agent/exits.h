#pragma once
// Internet exits: which exits the node uses, for all of its internet
// traffic and for the DNS name patterns the organisation routes through
// particular exits, what happens while one is dead, and the node's own view
// of which exits are alive. The plan functions here are pure; the agent
// applies the plan to its engine and probes the exits it uses (exits.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"
#include "internal/localapi/messages.h"
#include "internal/localapi/prefs.h"
#include "platform/netip/netip.h"

namespace kestramar::agent {

inline constexpr std::chrono::seconds kExitProbeInterval{5};
inline constexpr std::chrono::seconds kExitProbeTimeoutCap{3};
// An alive exit is dead at this many failed probes in a row.
inline constexpr int kExitDeadAfter = 3;
// The most ticks a dead exit that the server reports offline goes unprobed.
inline constexpr int kExitMaxSkip = 11;

inline constexpr const char* kUnknownExitText = "; see kestramar internet list";
inline constexpr const char* kRequiredExitText =
    "your organization requires its internet exit; you can switch to another one but not turn it off";

// What the engine is told and the local API shown.
struct exitPlan {
  std::map<std::string, std::vector<netip::Prefix>> routes;  // exit id -> prefixes, sorted
  std::vector<netip::Prefix> blackhole;                      // sorted
  std::vector<netip::Prefix> direct;                         // in route order
  bool hostDirect = false;
  bool allTraffic = false;
  std::map<std::string, std::string> picks;  // pattern -> "<exit>/<fallback>," per route
  std::optional<localapi::ExitStatus> status;
  friend bool operator==(const exitPlan&, const exitPlan&) = default;
};

// The node's own view of one used exit.
struct liveness {
  bool alive = false;
  bool proven = false;  // answered a probe or sent traffic since it was first used
  int fails = 0;        // failed probes in a row
  std::int64_t rx = 0;  // bytes received from the exit at the last check
  std::int64_t tx = 0;  // bytes sent to it at the last check
  int wait = 0;         // ticks still to skip while dead and reported offline
};

using AliveFunc = std::function<bool(const std::string& id)>;

// Orders prefixes IPv4 first, then by length, then by address.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b);
void SortPrefixes(std::vector<netip::Prefix>& list);

// The exit the node's internet traffic is to use, or none.
std::optional<controlproto::ExitChoice> effectiveChoice(const controlproto::Exits& exits,
                                                        const localapi::Prefs& prefs);
// Node id -> the name to show: peers' names, overridden by the names of
// granted internet resources.
std::map<std::string, std::string> exitDisplayNames(const controlproto::Netmap& nm);
exitPlan planExits(const controlproto::Netmap* nm, const localapi::Prefs& prefs, const AliveFunc& alive);
// Every exit the plan may use (the choice and the domain routes with their
// failovers), sorted, without duplicates.
std::vector<std::string> usedExits(const controlproto::Netmap* nm, const localapi::Prefs& prefs);

// The probe interval (the default when zero or negative) and time-out.
std::chrono::nanoseconds exitProbeInterval(std::chrono::nanoseconds configured);
std::chrono::nanoseconds exitProbeTimeout(std::chrono::nanoseconds interval);

}  // namespace kestramar::agent
