#pragma once
// The policy compiler: one organisation's immutable snapshot (OrgState) and
// the network maps compiled from it.
//
// A snapshot is built once by BuildSnapshot (builder.h) from rows in any
// order: every table is sorted and indexed there, so that the compiler works
// on dense integer indices and sorted vectors and no order of reading reaches
// any output. A published snapshot is shared by const pointer and read
// without locks; live state is applied to a Clone, which copies only the
// device table and shares everything else.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/controlproto/keys.h"
#include "internal/controlproto/proto.h"
#include "platform/base/clock.h"
#include "platform/netip/netip.h"

namespace kestramar::policy {

using base::TimePoint;
using Duration = std::chrono::nanoseconds;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;

// Dense index of a device in its snapshot; equal to its rank in id order.
using DevIdx = std::uint32_t;
// Dense index of a resource in its snapshot; equal to its rank in id order.
using AppIdx = std::uint32_t;

// ---------------------------------------------------------------------------
// Records of a snapshot.

struct Org {
  std::string ID;
  std::string Slug;
  std::string Name;
  bool Active = false;
};

// What a device is. The compiler compares kinds and states as these values;
// their texts belong to the edges (fixtures, generated organisations, JSON,
// database rows).
enum class DeviceKind : std::uint8_t {
  kStationaryUser,
  kOtgUser,
  kStationaryNetwork,
  kExternalExit,
  kGatewayStack
};
// "stationary_user", "otg_user", "stationary_network", "external_exit", "gateway_stack".
std::string_view DeviceKindText(DeviceKind kind);
std::optional<DeviceKind> ParseDeviceKind(std::string_view text);

enum class AppKind : std::uint8_t { kApp, kSubnet, kInternet };
// "app", "subnet", "internet".
std::string_view AppKindText(AppKind kind);
std::optional<AppKind> ParseAppKind(std::string_view text);

// A device's state, in the order in which Status checks them.
enum class DeviceState : std::uint8_t {
  kOrgSuspended,
  kBlocked,
  kOwnerSuspended,
  kKeyExpired,
  kActive,
  kPendingApproval
};
// "org_suspended", "blocked", "owner_suspended", "key_expired", "active", "pending_approval".
std::string_view DeviceStateText(DeviceState state);

struct Device {
  std::string ID;
  std::string Name;
  DeviceKind Kind = DeviceKind::kStationaryUser;
  std::string OwnerUserID;
  std::string NetworkID;
  controlproto::NodeKey NodeKey;
  controlproto::DiscoKey DiscoKey;
  std::vector<Addr> Addrs;  // IPv4 first, then IPv6
  std::vector<AddrPort> Endpoints;
  int HomeRelay = 0;
  bool Approved = false;
  bool Blocked = false;
  std::optional<TimePoint> KeyExpiry;
  bool Online = false;
  std::optional<TimePoint> LastSeen;
  std::string OS;
  std::string OSVersion;
  std::string AgentVersion;
  controlproto::Posture Posture;
  std::vector<std::string> Flags;  // ascending
  std::vector<std::string> Capabilities;
  std::string RelayCert;
  bool ExitAllowLAN = false;
  bool ExitDown = false;
  std::vector<Prefix> Collisions;
  bool Diagnostic = false;
  std::string WireGuard;  // "phone", "network" or empty
  int WireGuardPort = 0;

  friend bool operator==(const Device&, const Device&) = default;
};

// Whether the two records differ at most in live state that the access
// computation never reads: discovery key, endpoints, home relay, online
// state, last seen time and relay certificate.
bool SameAccessInputs(const Device& a, const Device& b);

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  bool Active = false;
  std::optional<TimePoint> LastLogin;
};

struct Membership {
  std::string TeamID;
  std::string RoleID;
};

struct OrgNode {
  int RegionID = 0;
  std::string Region;
  std::string Hostname;
  int RelayPort = 0;
  int STUNPort = 0;
  bool RelayEnabled = false;
  bool EntryEnabled = false;
  std::string IPv4;
  std::string IPv6;
};

struct AppPort {
  std::string ID;
  int Proto = 0;  // 6 TCP, 17 UDP
  std::uint16_t First = 0;
  std::uint16_t Last = 0;
  std::string Mode;  // "raw", "http", "https", "ssh"

  friend bool operator==(const AppPort&, const AppPort&) = default;
};

struct App {
  std::string ID;
  std::string Name;
  AppKind Kind = AppKind::kApp;
  std::string Description;
  std::string Icon;
  std::string HostDevice;
  std::string GatewayDevice;
  std::string Host;
  bool Container = false;
  std::string Network;
  std::vector<AppPort> Ports;  // TCP before UDP, each by first port
  Prefix CIDR;
  std::string Failure;
  std::string Failover;
  std::vector<std::string> Patterns;
  std::vector<Prefix> Blocks;
};

struct Subject {
  std::string UserID;
  std::string TeamID;
  std::string RoleID;
  std::string DeviceID;
  bool Everyone = false;
};

struct AccessRule {
  std::string ID;
  policy::Subject Subject;
  std::string AppID;
  std::vector<std::string> Ports;
  std::string Path;  // "any", "internal_only", "external_only", "domains"
  std::string DeviceCheckID;
  TimePoint ValidFrom{};
  std::optional<TimePoint> ValidUntil;
  Duration MaxSessionAge{0};
  bool NeedsApproval = false;
  bool Approved = false;
  std::vector<std::string> Domains;
  std::vector<std::string> SSHUsers;
  std::string Internet;
  // When the rule was created; with the resource's name it orders the rules.
  TimePoint Created{};
};

struct Route {
  Prefix CIDR;
  Prefix Virtual;  // unset when the subnet is offered under its own prefix
  bool Approved = false;
  bool Masquerade = false;
  int Priority = 0;
};

struct OSRequirement {
  std::string OS;
  std::string MinVersion;
};

struct DeviceCheck {
  std::string Name;
  std::string MinAgentVersion;
  std::vector<OSRequirement> OS;
  bool DiskEncryption = false;
  bool ScreenLock = false;
  bool ForbidRoot = false;
};

struct Share {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string AppID;
  std::vector<std::string> Ports;
  std::string DeviceCheckID;
  std::optional<TimePoint> ValidUntil;
  std::vector<Subject> Subjects;
  // When the share was created; shares are listed newest first.
  TimePoint Created{};
};

struct Domain {
  std::string ID;
  std::string FQDN;
  bool External = false;
  bool Verified = false;
  std::string AppID;
  std::string PortID;
  bool InternalOnly = false;
  std::vector<std::string> PublicPaths;
  bool InjectHeaders = false;
  Duration MaxSessionAge{0};
  std::string Cert;
  std::string CertName;
};

struct Subscription {
  std::string ListID;
  std::string Scope;  // "org", "team", "user"
  std::string TeamID;
  std::string UserID;
  // Ordering keys: the list's name and the subscription's creation time.
  std::string ListName;
  TimePoint Created{};
};

struct DNSRule {
  std::string Pattern;
  bool Allow = false;
};

struct ExternalExit {
  std::string Gateway;
  std::string Version;
};

struct ServerReach {
  std::string AppID;
  std::uint16_t Port = 0;

  friend auto operator<=>(const ServerReach&, const ServerReach&) = default;
};

struct WireGuardDevice {
  std::string Gateway;
  controlproto::WireGuardDevice Hosted;
};

struct HealthTarget {
  std::string AppID;
  AddrPort Addr;
  std::string Mode;
};

// A device's addresses that are still missing in another organisation's
// address space.
struct AddrNeed {
  std::string Owner;
  std::string DeviceOrg;
  std::string DeviceID;

  friend bool operator==(const AddrNeed&, const AddrNeed&) = default;
};

// A virtual resource address that is still missing.
struct AppNeed {
  std::string Owner;
  std::string AppOrg;
  std::string AppID;
  bool Local = false;

  friend bool operator==(const AppNeed&, const AppNeed&) = default;
};

// ---------------------------------------------------------------------------
// Pointers to the items in ascending order of their keys; of items with
// equal keys only the first stays. Sorting pointers lets each item move once.
template <class T, class Key>
std::vector<T*> FirstByKey(std::vector<T>& items, Key key) {
  std::vector<T*> out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [&](const T* a, const T* b) { return key(*a) < key(*b); });
  out.erase(std::unique(out.begin(), out.end(), [&](const T* a, const T* b) { return key(*a) == key(*b); }),
            out.end());
  return out;
}

// A map from text ids to values, kept as a vector sorted by id: lookups by
// binary search, iteration in byte order of the ids.
template <class V>
class IdMap {
 public:
  using Entry = std::pair<std::string, V>;

  IdMap() = default;
  // Sorts the entries by id; of entries with equal ids the first one stays.
  explicit IdMap(std::vector<Entry> entries);

  const V* Find(std::string_view id) const {
    auto it = LowerBound(id);
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
  }
  // The rank of the id, when present.
  std::optional<std::uint32_t> Index(std::string_view id) const {
    auto it = LowerBound(id);
    if (it == entries_.end() || it->first != id) return std::nullopt;
    return static_cast<std::uint32_t>(it - entries_.begin());
  }
  const Entry& At(std::uint32_t i) const { return entries_[i]; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  typename std::vector<Entry>::const_iterator LowerBound(std::string_view id) const {
    auto lo = entries_.begin();
    auto n = entries_.size();
    while (n > 0) {
      auto half = n / 2;
      auto mid = lo + static_cast<std::ptrdiff_t>(half);
      if (std::string_view(mid->first) < id) {
        lo = mid + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  std::vector<Entry> entries_;
};

template <class V>
IdMap<V>::IdMap(std::vector<Entry> entries) {
  std::vector<Entry*> by_id = FirstByKey(entries, [](const Entry& e) -> const std::string& { return e.first; });
  entries_.reserve(by_id.size());
  for (Entry* e : by_id) entries_.push_back(std::move(*e));
}

struct Access;
struct Memo;
struct NodeCache;
struct OrgTables;

// ---------------------------------------------------------------------------
// The snapshot of one organisation.
class OrgState {
 public:
  // Use BuildSnapshot (builder.h).
  OrgState(std::shared_ptr<const OrgTables> tables, std::vector<std::shared_ptr<const Device>> devices,
           std::optional<std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>> partners);
  ~OrgState();
  OrgState(const OrgState&) = delete;
  OrgState& operator=(const OrgState&) = delete;

  // A copy that patches may change without touching this snapshot: its own
  // device table (records shared until patched), clones of the partners,
  // a memo of its own; every other table is shared. While the copy's
  // patches (and its partners') change only live state, its first access
  // computation takes this snapshot's record when that covers the moment:
  // the computation reads no live state, so it would give the same result.
  std::shared_ptr<OrgState> Clone() const;

  // Replaces the device's record by a patched copy. Only live state may
  // change (endpoints, keys, online state, host information); the device's
  // identity and ownership are indexed and must stay. Patches belong on a
  // fresh Clone, partners' before the first access computation; a patch
  // that changes what the access computation reads drops a result already
  // computed. Returns false when the device does not exist.
  bool PatchDevice(std::string_view id, const std::function<void(Device&)>& patch);
  // The partner snapshot for patching; null when absent.
  OrgState* MutablePartner(std::string_view org_id);

  // --- Tables.
  const policy::Org& org() const;
  std::size_t DeviceCount() const { return devices_.size(); }
  const Device& DeviceAt(DevIdx i) const { return *devices_[i]; }
  std::optional<DevIdx> DeviceIndex(std::string_view id) const;
  const Device* FindDevice(std::string_view id) const;
  // The user; a missing id yields an inactive user with empty fields.
  const User& UserOf(std::string_view id) const;
  const User* FindUser(std::string_view id) const;
  const IdMap<User>& users() const;
  const IdMap<std::string>& teams() const;
  const IdMap<std::string>& networks() const;
  const IdMap<std::string>& roles() const;
  const IdMap<std::vector<Membership>>& memberships() const;
  const std::vector<controlproto::RelayRegion>& shared_relays() const;
  const IdMap<OrgNode>& org_nodes() const;
  const IdMap<App>& apps() const;
  const App* FindApp(std::string_view id) const;
  const std::vector<AccessRule>& access_rules() const;
  // The routes that the device announces, in the order of their prefix text.
  const std::vector<Route>& RoutesOf(DevIdx i) const;
  // Whether the device has an entry in the route table.
  bool HasRoutes(DevIdx i) const;
  // Devices with an entry in the route table, ascending.
  const std::vector<DevIdx>& route_devices() const;
  const IdMap<DeviceCheck>& device_checks() const;
  const std::vector<Share>& shares() const;
  // Whether the snapshot carries partners (partner snapshots do not).
  bool has_partners() const { return partners_.has_value(); }
  // Partner organisation ids ascending with their snapshots; empty when none.
  const std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>& partners() const;
  const OrgState* FindPartner(std::string_view org_id) const;
  // Position of the partner in id order, or -1.
  int PartnerIndex(std::string_view org_id) const;
  const IdMap<std::vector<Addr>>& foreign_addrs() const;
  const IdMap<IdMap<std::vector<Addr>>>& addrs_abroad() const;
  const IdMap<Addr>& foreign_app_addrs() const;
  const IdMap<IdMap<Addr>>& app_addrs_abroad() const;
  const std::vector<std::string>& zones() const;
  const std::vector<std::string>& upstreams() const;
  const controlproto::OrgCA& ca() const;
  const IdMap<Domain>& domains() const;
  const std::vector<Subscription>& subscriptions() const;
  const IdMap<std::vector<DNSRule>>& dns_rules() const;
  const std::string& dns_version() const;
  const std::string& tunnel_host() const;
  const IdMap<ExternalExit>& external_exits() const;
  const std::string& acme_email() const;
  bool entry_strict() const;
  bool health_checks() const;
  const std::vector<ServerReach>& server_reach() const;
  const IdMap<Addr>& app_addrs() const;
  const IdMap<Addr>& local_app_addrs() const;
  const IdMap<WireGuardDevice>& wireguard() const;
  bool wireguard_off() const;

  // Devices owned by the user, by a member of the team or of the role,
  // ascending by index (and so by id).
  const std::vector<DevIdx>& DevicesOfUser(std::string_view user_id) const;
  const std::vector<DevIdx>& DevicesOfTeam(std::string_view team_id) const;
  const std::vector<DevIdx>& DevicesOfRole(std::string_view role_id) const;
  // The memberships of the device's owner; empty without owner.
  const std::vector<Membership>& OwnerMemberships(DevIdx i) const;

  // --- Derived state.
  DeviceState State(const Device& d, TimePoint now) const;
  // The same for the device at index i, without looking up its owner.
  DeviceState State(DevIdx i, TimePoint now) const;
  // The state's text, as the map carries it.
  std::string_view Status(const Device& d, TimePoint now) const { return DeviceStateText(State(d, now)); }
  std::string_view Status(DevIdx i, TimePoint now) const { return DeviceStateText(State(i, now)); }
  bool usable(const Device& d, TimePoint now) const { return State(d, now) == DeviceState::kActive; }
  bool usable(DevIdx i, TimePoint now) const { return State(i, now) == DeviceState::kActive; }
  // The node record of a device: the self record and the base of every peer.
  controlproto::Node node(DevIdx i) const;
  // The same record, made at first need and shared by every map compiled
  // from this snapshot, and by its clones until the device is patched.
  // Safe to call from several threads at once.
  std::shared_ptr<const controlproto::Node> sharedNode(DevIdx i) const;
  std::optional<controlproto::RelayService> relayService(const Device& d, TimePoint now) const;
  controlproto::RelayMap Relays(TimePoint now) const;
  // Organisation ids of the partners, ascending.
  std::vector<std::string> partnerIDs() const;

  // The access record at now: remembered for the window from the moment it
  // was computed (inclusive) to its next change time (exclusive).
  std::shared_ptr<Access> accessAt(TimePoint now) const;

  const OrgTables& tables() const { return *tables_; }

 private:
  // Whether a patch of this snapshot or of a partner changed what the
  // access computation reads.
  bool AccessInputsPatched() const;
  // The access record a clone may take over: the computed one, else the
  // one this snapshot itself took over.
  std::shared_ptr<Access> Reusable() const;

  std::shared_ptr<const OrgTables> tables_;
  std::vector<std::shared_ptr<const Device>> devices_;
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>> partners_;
  friend struct OrgStateTestPeer;  // holds mu_ to show that other snapshots never wait for it

  // Guards this snapshot's memo_ and inherited_ against a Clone and a patch
  // at once. Each snapshot has its own, so organisations never contend.
  mutable std::mutex mu_;
  mutable std::shared_ptr<Memo> memo_;
  // One slot per device for sharedNode; empty until first asked for.
  std::unique_ptr<NodeCache> nodes_;
  // The record of the snapshot this one was cloned from; cleared by a patch
  // that changes what the access computation reads.
  std::shared_ptr<Access> inherited_;
  // Set by a patch under mu_; read by the owner's Clone and access
  // computation without this snapshot's lock.
  std::atomic<bool> access_inputs_patched_ = false;
};

using Snapshot = std::shared_ptr<const OrgState>;

// The device's flags that its agent also reports as capabilities, in the
// order of the flags.
std::vector<std::string> ActiveFlags(const Device& d);
bool HasCapability(const Device& d, std::string_view cap);

// The result of one compilation.
struct Compiled {
  std::map<std::string, controlproto::Netmap> maps;
  // The next moment at which the maps can change by time alone.
  std::optional<TimePoint> next;
  // The access record the maps were compiled with; null when no map was.
  std::shared_ptr<const Access> access;
  // How many of the maps were updated from their previous map (CompileLive)
  // instead of being compiled whole.
  std::size_t updated = 0;
  // For each map updated from its previous one: whether it differs from it.
  std::map<std::string, bool> changed;
};

// Compiles the maps of the named devices (every device when `device_ids` is
// null); ids without a device get no map.
Compiled Compile(const OrgState& s, TimePoint now, const std::vector<std::string>* device_ids);

// Copies of the addresses still missing at now, in the order of recording.
std::pair<std::vector<AddrNeed>, std::vector<AppNeed>> Needs(const OrgState& s, TimePoint now);

// Node keys of partner devices in the flows at now, in flow order, repeats kept.
std::vector<controlproto::NodeKey> ForeignPeerKeys(const OrgState& s, TimePoint now);

// For each flow of the device at now, in flow order, the id of the other end.
std::vector<std::string> peersOf(const OrgState& s, std::string_view device_id, TimePoint now);

}  // namespace kestramar::policy
