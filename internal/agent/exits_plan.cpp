// The exit plan: from the map's exits section, the user's preferences and
// which exits are alive, the routes, blackholes and direct blocks that the
// engine and the DNS stub get.

#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/agent/exits.h"

namespace kestramar::agent {

namespace {

// The comparison is exact, so an id in another case does not match.
bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// One exit choice against the verdicts: the exit in use (empty for none)
// and the fallback ("", "direct" or "block").
struct resolved {
  std::string active;
  std::string fallback;
};

// The order of the checks is the rule: a live exit wins whatever the failure mode. The failover is
// looked at only under "failover", and a mode not known here ends in "block", so traffic stops
// instead of leaving directly. With n1 dead, "failover" and n2 alive the result is {n2, ""}; with
// n2 dead too it is {"", "block"}.
resolved Resolve(const std::string& exit, const std::string& failure, const std::string& failover,
                 const AliveFunc& alive) {
  if (alive(exit)) return {exit, ""};
  if (failure == "direct") return {"", "direct"};
  if (failure == "failover" && !failover.empty() && alive(failover)) return {failover, ""};
  return {"", "block"};
}

bool Usable(const controlproto::Netmap* nm) {
  return nm != nullptr && nm->status.state == "active";
}

}  // namespace

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.Is4() != b.Is4()) return a.Is4();
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

// std::unique drops only neighbouring equals, so the sort must come first.
void SortPrefixes(std::vector<netip::Prefix>& list) {
  std::sort(list.begin(), list.end(), PrefixLess);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::optional<controlproto::ExitChoice> effectiveChoice(const controlproto::Exits& exits,
                                                        const localapi::Prefs& prefs) {
  // A preferred exit that is not allowed counts as no preference.
  std::string name = Contains(exits.allowed, prefs.ExitNode) ? prefs.ExitNode : std::string();
  // The switch yields to a required exit and to an allowed exit the user named.
  if (prefs.InternetOff && !exits.required && name.empty()) return std::nullopt;
  if (exits.default_) {
    controlproto::ExitChoice c = *exits.default_;
    // Only the exit is replaced. With the default n1, "failover" to n3, and the user's n2, the
    // choice is n2, still failing over to n3.
    if (!name.empty()) c.exit = std::move(name);
    return c;
  }
  if (name.empty()) return std::nullopt;
  return controlproto::ExitChoice{.exit = std::move(name), .failure = "block", .failover = {}};
}

std::map<std::string, std::string> exitDisplayNames(const controlproto::Netmap& nm) {
  std::map<std::string, std::string> names;
  for (const auto& p : nm.peers) names[p.id] = p.name;
  // Runs after the peers so that a resource's name replaces the peer's. Resources with domains are
  // skipped and leave the name alone.
  for (const auto& r : nm.resources) {
    if (r.kind == "internet" && r.state == "granted" && !r.exit.empty() && r.domains.empty()) names[r.exit] = r.name;
  }
  return names;
}

exitPlan planExits(const controlproto::Netmap* nm, const localapi::Prefs& prefs, const AliveFunc& alive) {
  exitPlan plan;
  // A default by itself makes no plan: without allowed exits and domain routes the result stays
  // empty, with no status.
  if (!Usable(nm) || (nm->exits.allowed.empty() && nm->exits.domains.empty())) return plan;
  const controlproto::Exits& exits = nm->exits;
  plan.hostDirect = true;
  const std::map<std::string, std::string> names = exitDisplayNames(*nm);
  localapi::ExitStatus& status = plan.status.emplace();
  status.Nodes.reserve(exits.allowed.size());
  for (const std::string& id : exits.allowed) {
    auto it = names.find(id);
    status.Nodes.push_back({id, it == names.end() ? std::string() : it->second, alive(id)});
  }
  if (exits.default_) {
    status.Assigned = exits.default_->exit;
    status.Required = exits.required;
    status.Off = prefs.InternetOff && !exits.required && prefs.ExitNode.empty();
  }
  if (auto choice = effectiveChoice(exits, prefs)) {
    resolved r = Resolve(choice->exit, choice->failure, choice->failover, alive);
    status.Selected = choice->exit;
    status.Active = r.active;
    status.Failure = choice->failure;
    status.Fallback = r.fallback;
    // Blocked traffic still counts as all traffic; it is false for a direct fallback and when
    // there is no choice.
    plan.allTraffic = r.fallback != "direct";
    if (!r.active.empty()) {
      auto& list = plan.routes[r.active];
      list.push_back(kDefaultRoute4);
      list.push_back(kDefaultRoute6);
    } else if (r.fallback == "block") {
      plan.blackhole.push_back(kDefaultRoute4);
      plan.blackhole.push_back(kDefaultRoute6);
    }
  }
  // Domain routes are resolved on their own, so they hold with no exit chosen.
  for (const controlproto::DomainRoute& d : exits.domains) {
    resolved r = Resolve(d.exit, d.failure, d.failover, alive);
    // Routes sharing a pattern append to one string, so a change in one route's outcome changes
    // the pattern's pick.
    std::string& pick = plan.picks[d.pattern];
    pick += r.active;
    pick += '/';
    pick += r.fallback;
    pick += ',';
    if (!r.active.empty()) {
      auto& list = plan.routes[r.active];
      list.insert(list.end(), d.blocks.begin(), d.blocks.end());
    } else if (r.fallback == "direct") {
      // The same blocks go to both lists; direct is left unsorted and may hold duplicates.
      plan.direct.insert(plan.direct.end(), d.blocks.begin(), d.blocks.end());
      plan.blackhole.insert(plan.blackhole.end(), d.blocks.begin(), d.blocks.end());
    } else {
      plan.blackhole.insert(plan.blackhole.end(), d.blocks.begin(), d.blocks.end());
    }
  }
  // Sorted once everything is merged, because one exit can carry the default routes and the blocks
  // of several domain routes.
  for (auto& [_, list] : plan.routes) SortPrefixes(list);
  SortPrefixes(plan.blackhole);
  return plan;
}

// Takes no verdicts, so a failover is listed even while its main exit is alive.
std::vector<std::string> usedExits(const controlproto::Netmap* nm, const localapi::Prefs& prefs) {
  std::vector<std::string> used;
  if (!Usable(nm)) return used;
  if (auto choice = effectiveChoice(nm->exits, prefs)) {
    used.push_back(choice->exit);
    if (!choice->failover.empty()) used.push_back(choice->failover);
  }
  for (const auto& d : nm->exits.domains) {
    used.push_back(d.exit);
    if (!d.failover.empty()) used.push_back(d.failover);
  }
  std::erase(used, std::string());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

std::chrono::nanoseconds exitProbeInterval(std::chrono::nanoseconds configured) {
  return configured > std::chrono::nanoseconds::zero() ? configured : std::chrono::nanoseconds(kExitProbeInterval);
}

std::chrono::nanoseconds exitProbeTimeout(std::chrono::nanoseconds interval) {
  // The explicit type lets the two different durations be compared; 2s stays 2s and 5s becomes 3s.
  return std::min<std::chrono::nanoseconds>(interval, kExitProbeTimeoutCap);
}

}  // namespace kestramar::agent
