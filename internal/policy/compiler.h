#pragma once
// The compiler's internal operations, shared by its source files.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/policy/access.h"
#include "internal/policy/policy.h"
#include "internal/policy/tables.h"

namespace kestramar::policy {

// --- Access flows.
std::shared_ptr<Access> computeAccess(const OrgState& o, TimePoint now);
bool ruleActive(const OrgState& o, const AccessRule& r, TimePoint now, Access& acc);
bool conditionsMet(const OrgState& o, const Device& d, std::string_view check_id,
                   const IdMap<DeviceCheck>& checks, Duration max_session_age, TimePoint now,
                   Access& acc);
std::vector<DevIdx> devicesOf(const OrgState& o, const Subject& s);
bool covers(const OrgState& o, DevIdx d, const Subject& s);
// Prefix coverage: the inner prefix is not shorter and lies inside the outer.
bool covers(const Prefix& outer, const Prefix& inner);
std::vector<AppPort> portsOf(const App& a, const std::vector<std::string>& ids);
bool isSSH(const AppPort& p);
std::vector<AppPort> domainPorts(const OrgState& o, const App& a, const std::vector<AppPort>& ports,
                                 const std::vector<std::string>& domain_ids);
std::vector<DevIdx> targets(const OrgState& o, const App& a, TimePoint now);
bool JumpActive(const Device& d);
bool serves(const OrgState& o, const Device& d, const App& a);
void shareFlows(const OrgState& o, Access& acc, const Share& sh, const OrgState& src,
                const OrgState& tgt, TimePoint now);
std::optional<Addr> appAddrIn(const OrgState& o, std::string_view org_id, std::string_view app_id);
bool masqReady(const OrgState& o, Access& acc, const Device& d, const OrgState& ds, const Device& t,
               const OrgState& ts);
std::span<const Addr> addrsIn(const OrgState& o, std::string_view owner, std::string_view device_org,
                              std::string_view device_id);
// The addresses of a flow end's device in this snapshot's address space:
// its own addresses, or for a partner's device those allocated here.
std::span<const Addr> sourceAddrs(const OrgState& o, const End& e);
void diagFlows(const OrgState& o, Access& acc, TimePoint now);
Addr translate(const Addr& a, const Prefix& real, const Prefix& virt);
// The node record of a partner's device as this snapshot's peers see it.
controlproto::Node foreignNode(const OrgState& o, const End& e, const Device& self);
std::int64_t remapRegion(std::int64_t region, int index);
// The end of a flow for a device of `s` (this snapshot or a partner of `o`).
End endOf(const OrgState& o, const OrgState& s, DevIdx idx);

// --- One map.
// The map of the device at index i. With `base` (an active map of the
// device compiled from the same access record and tables), the sections
// that read neither live device state (online state, endpoints, keys, home
// relay, relay certificate, last seen time) nor the moment beyond what the
// access record fixes are copied from that map instead of being compiled:
// DNS, CA, resources and the sidecar, stack and WireGuard services; with
// `base_access` also the sections of the device's flows (peers, filter,
// exits, and the jump, exit and SSH services), whose route choice reads
// the online state of competing gateways. The organisation, the node
// itself, its status, the relay map, the relay service and the entry
// service are compiled as always.
controlproto::Netmap compileMap(const OrgState& s, DevIdx i, TimePoint now, const controlproto::RelayMap& relays,
                                const Access& acc, std::optional<TimePoint>& next,
                                const controlproto::Netmap* base, bool base_access);

// --- Packet filters, peers and translations.
void compileAccess(const OrgState& o, controlproto::Netmap& nm, const Device& d, const Access& acc);
std::vector<controlproto::FilterRule> mergeRules(std::vector<controlproto::FilterRule> rules);

// --- Names, local sites and needs.
bool hostname(const App* a);
std::string_view nameCap(const App& a);
bool named(const OrgState& o, const App* a);
std::optional<Addr> namedAddr(const OrgState& o, const Flow& f);
std::optional<controlproto::Translation> localSite(const OrgState& o, const Device* d, const App* a,
                                                   const LocalUse& u);
std::optional<Addr> localAddr(const OrgState& o, const Device* d, const App* a, const Access& acc);
void namedNeeds(const OrgState& o, Access& acc);
// An IP address text, IPv6 with or without a zone.
std::optional<Addr> parseHostAddr(std::string_view text);

// --- Hooks of the later compiler stages. Each has its final signature;
// those that are not built yet contribute nothing.
void noteStates(const OrgState& o, Access& acc, const AccessRule& r, bool active, TimePoint now);
std::vector<controlproto::Resource> resourcesOf(const OrgState& o, const Device& d, const Access& acc);
void internetFlows(const OrgState& o, Access& acc, const AccessRule& r, const App& a, TimePoint now);
std::vector<controlproto::FilterRule> compileExits(const OrgState& o, controlproto::Netmap& nm,
                                                   const Device& d, const Access& acc);
std::vector<controlproto::FilterRule> compileSSH(const OrgState& o, controlproto::Netmap& nm,
                                                 const Device& d, const Access& acc);
bool SSHActive(const Device& d);
std::vector<controlproto::HostedStack> hostedStacks(const OrgState& o, const Device& d, TimePoint now);
void entryFlows(const OrgState& o, Access& acc, TimePoint now);
// Sets the entry service of an entry node. The rule checks it makes note
// their change moments in `next` (the compilation's own next-change time), so
// the shared access record stays read-only once built.
void compileEntry(const OrgState& o, controlproto::Netmap& nm, const Device& d, const Access& acc,
                  TimePoint now, std::optional<TimePoint>& next);
void compileSidecar(const OrgState& o, controlproto::Netmap& nm, const Device& d, const Access& acc,
                    TimePoint now);
// The sorted ids of the domains a sidecar serves on the flow, and the sorted
// ids of the ports it takes over.
std::pair<std::vector<std::string>, std::vector<std::string>> sidecarReach(const OrgState& o,
                                                                           const Flow& f);
void healthFlows(const OrgState& o, Access& acc, TimePoint now);
void serverFlows(const OrgState& o, Access& acc, TimePoint now);
std::optional<controlproto::WireGuardService> wireGuardService(const OrgState& o, const Device& d);
bool wireGuardReach(const OrgState& o, const App& a);
struct WireGuardPathResult {
  Addr addr;
  bool ok = false;
  bool need = false;
};
WireGuardPathResult wireGuardPath(const OrgState& o, const App& a, const Device& t);
std::vector<std::string> viewDomains(const OrgState& o, const Device& d, const Access& acc);
bool filtered(const OrgState& o, const Device& d);

// --- Orders shared by the compile stages.
// Address order: unset first, IPv4 before IPv6, then by value.
inline bool AddrLess(const Addr& a, const Addr& b) { return a < b; }
// Prefix order: masked address, then length, then the unmasked address;
// an unset prefix first.
int ComparePrefix(const Prefix& a, const Prefix& b);
inline bool PrefixLess(const Prefix& a, const Prefix& b) { return ComparePrefix(a, b) < 0; }
int ComparePrefixList(const std::vector<Prefix>& a, const std::vector<Prefix>& b);
// The address as a prefix of its full length.
Prefix Full(const Addr& a);
// The address as a prefix of length 32.
Prefix Host32(const Addr& a);

}  // namespace kestramar::policy
