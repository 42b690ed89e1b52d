/*
 * Holds one organisation's snapshot and compiles it into a network map per device. Tables are
 * shared between snapshots, while device records sit behind pointers that a patch swaps one at a
 * time. The expected order is to clone a snapshot, patch the clone, then publish it; after that,
 * readers on several threads share its cached access record and node records. Compile fetches the
 * relay map and the access record once and hands both to compileMap for each device. Partner
 * organisations are snapshots of the same type, nested one level deep.
 */
#include "internal/policy/policy.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <stdexcept>

#include "internal/controlproto/relay_pin.h"
#include "internal/policy/compiler.h"

namespace kestramar::policy {
namespace {

// Accessors below return references, so an empty answer needs an object that outlives the call.
const std::vector<DevIdx> kNoDevices;
const std::vector<Membership> kNoMemberships;
const std::vector<Route> kNoRoutes;
const std::vector<std::pair<std::string, std::shared_ptr<OrgState>>> kNoPartners;

}  // namespace

// Node records by device index. A record is made by the first compilation
// that needs it; threads that race store one and the loser takes it.
struct NodeCache {
  // One slot per device index. Atomics can be neither copied nor moved, so the vector cannot grow
  // later.
  explicit NodeCache(std::size_t n) : slots(n) {}
  std::vector<std::atomic<std::shared_ptr<const controlproto::Node>>> slots;
};

// nodes_ takes its size from the member devices_, because the parameter of that name has already
// been moved from. This works only while devices_ is declared before nodes_ in the class.
OrgState::OrgState(std::shared_ptr<const OrgTables> tables,
                   std::vector<std::shared_ptr<const Device>> devices,
                   std::optional<std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>> partners)
    : tables_(std::move(tables)),
      devices_(std::move(devices)),
      partners_(std::move(partners)),
      memo_(std::make_shared<Memo>()),
      nodes_(std::make_unique<NodeCache>(devices_.size())) {}

// Defined here because deleting the NodeCache needs its complete type.
OrgState::~OrgState() = default;

// Copies `b`, overwrites the live fields with those of `a` and compares the rest in one go. A
// field that is not listed here therefore counts as an access input as soon as Device's comparison
// covers it, which costs a recomputation but never keeps an outdated access record.
bool SameAccessInputs(const Device& a, const Device& b) {
  Device live_only = b;
  live_only.DiscoKey = a.DiscoKey;
  live_only.Endpoints = a.Endpoints;
  live_only.HomeRelay = a.HomeRelay;
  live_only.Online = a.Online;
  live_only.LastSeen = a.LastSeen;
  live_only.RelayCert = a.RelayCert;
  return live_only == a;
}

// A record published by this snapshot comes first; the one inherited from its source is offered
// only while no access input has been patched. The result may be null, and its time window is left
// for accessAt to check.
std::shared_ptr<Access> OrgState::Reusable() const {
  if (std::shared_ptr<Access> acc = memo_->published.load(std::memory_order_acquire)) return acc;
  return AccessInputsPatched() ? nullptr : inherited_;
}

// Device records and tables are shared with the source; the vectors of pointers, the memo and the
// partner snapshots are new, so patches to the clone or its partners do not reach the source. The
// node slots can be filled with relaxed stores because no other thread has the clone yet.
std::shared_ptr<OrgState> OrgState::Clone() const {
  std::lock_guard lock(mu_);
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>> partners;
  if (partners_) {
    partners.emplace();
    partners->reserve(partners_->size());
    for (const auto& [id, p] : *partners_) {
      // Partners have no partners of their own, so this goes one level deep:
      // a partner's lock is only ever taken inside its owner's, never the
      // other way round.
      std::shared_ptr<OrgState> copy;
      // A null partner stays in the list as null, which keeps the positions of those after it.
      if (p) {
        std::lock_guard partner_lock(p->mu_);
        copy = std::make_shared<OrgState>(p->tables_, p->devices_, std::nullopt);
        // A partner with a list, even an empty one, gets an empty list; one without stays without.
        if (p->partners_) copy->partners_.emplace();
        copy->inherited_ = p->Reusable();
      }
      partners->emplace_back(id, std::move(copy));
    }
  }
  auto copy = std::make_shared<OrgState>(tables_, devices_, std::move(partners));
  // Only a candidate: accessAt still tests its time window and whether the clone has been patched
  // since.
  copy->inherited_ = Reusable();
  // The clone has the same device records until it patches one, and a node
  // record reads only its device and the shared tables.
  for (std::size_t i = 0; i < devices_.size(); ++i)
    copy->nodes_->slots[i].store(nodes_->slots[i].load(std::memory_order_acquire), std::memory_order_relaxed);
  return copy;
}

// Works by copy on write, since other snapshots may hold the same record: `patch` edits a copy,
// which then replaces the pointer. An unknown id returns false and `patch` is not called. Must run
// before the snapshot is published, because devices_ and memo_ change here without protection from
// readers.
bool OrgState::PatchDevice(std::string_view id, const std::function<void(Device&)>& patch) {
  auto i = DeviceIndex(id);
  if (!i) return false;
  const Device& old = *devices_[*i];
  Device copy = old;
  patch(copy);
  // The shared tables hold lookups built from such fields, for example the index by id and the
  // owner's record by device index. They are not rebuilt here, so a change would leave them
  // describing the old device. The throw comes before anything is stored.
  if (copy.ID != old.ID || copy.OwnerUserID != old.OwnerUserID || copy.NetworkID != old.NetworkID ||
      copy.Name != old.Name) {
    throw std::logic_error("policy: a patch changed an indexed field of device " + old.ID);
  }
  // A change of endpoints or online state alone skips this block and the access record stays
  // usable. Any other difference drops the inherited record and, if one was already published,
  // starts a fresh memo.
  if (!SameAccessInputs(old, copy)) {
    std::lock_guard lock(mu_);
    access_inputs_patched_ = true;
    inherited_.reset();
    if (memo_->published.load()) memo_ = std::make_shared<Memo>();
  }
  devices_[*i] = std::make_shared<const Device>(std::move(copy));
  // Needed for live changes as well, since a node record copies the endpoints, the relay and the
  // online state.
  nodes_->slots[*i].store(nullptr, std::memory_order_release);
  return true;
}

// Flows can end at a partner's device, so a patched partner spoils the access record as much as a
// patch of this snapshot's own devices.
bool OrgState::AccessInputsPatched() const {
  if (access_inputs_patched_) return true;
  if (!partners_) return false;
  return std::any_of(partners_->begin(), partners_->end(),
                     [](const auto& p) { return p.second && p.second->access_inputs_patched_; });
}

// Null means either that the organisation is no partner or that its entry has no snapshot.
OrgState* OrgState::MutablePartner(std::string_view org_id) {
  if (!partners_) return nullptr;
  for (auto& [id, p] : *partners_)
    if (id == org_id) return p.get();
  return nullptr;
}

const policy::Org& OrgState::org() const { return tables_->org; }

std::optional<DevIdx> OrgState::DeviceIndex(std::string_view id) const {
  const auto& index = tables_->device_index;
  auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// The pointer is good only while some snapshot holds that record. PatchDevice swaps in a new one,
// so look the device up again after a patch.
const Device* OrgState::FindDevice(std::string_view id) const {
  auto i = DeviceIndex(id);
  return i ? devices_[*i].get() : nullptr;
}

// An unknown id yields a shared default User, which the caller cannot tell from a real record; use
// FindUser where that matters.
const User& OrgState::UserOf(std::string_view id) const {
  static const User kMissing;
  const User* u = tables_->users.Find(id);
  return u ? *u : kMissing;
}
const User* OrgState::FindUser(std::string_view id) const { return tables_->users.Find(id); }
const IdMap<User>& OrgState::users() const { return tables_->users; }
const IdMap<std::string>& OrgState::teams() const { return tables_->teams; }
const IdMap<std::string>& OrgState::networks() const { return tables_->networks; }
const IdMap<std::string>& OrgState::roles() const { return tables_->roles; }
const IdMap<std::vector<Membership>>& OrgState::memberships() const { return tables_->memberships; }
const std::vector<controlproto::RelayRegion>& OrgState::shared_relays() const {
  return tables_->shared_relays;
}
const IdMap<OrgNode>& OrgState::org_nodes() const { return tables_->org_nodes; }
const IdMap<App>& OrgState::apps() const { return tables_->apps; }
const App* OrgState::FindApp(std::string_view id) const { return tables_->apps.Find(id); }
const std::vector<AccessRule>& OrgState::access_rules() const { return tables_->access_rules; }
const std::vector<Route>& OrgState::RoutesOf(DevIdx i) const {
  return i < tables_->routes.size() ? tables_->routes[i] : kNoRoutes;
}
bool OrgState::HasRoutes(DevIdx i) const {
  return i < tables_->has_routes.size() && tables_->has_routes[i];
}
const std::vector<DevIdx>& OrgState::route_devices() const { return tables_->route_devices; }
const IdMap<DeviceCheck>& OrgState::device_checks() const { return tables_->device_checks; }
const std::vector<Share>& OrgState::shares() const { return tables_->shares; }
const std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>& OrgState::partners() const {
  return partners_ ? *partners_ : kNoPartners;
}
const OrgState* OrgState::FindPartner(std::string_view org_id) const {
  int i = PartnerIndex(org_id);
  return i < 0 ? nullptr : (*partners_)[static_cast<std::size_t>(i)].second.get();
}
// The binary search needs partners_ sorted by organisation id without duplicates. Clone keeps the
// order it finds.
int OrgState::PartnerIndex(std::string_view org_id) const {
  if (!partners_) return -1;
  const auto& v = *partners_;
  auto it = std::lower_bound(v.begin(), v.end(), org_id,
                             [](const auto& a, std::string_view b) { return a.first < b; });
  if (it == v.end() || it->first != org_id) return -1;
  return static_cast<int>(it - v.begin());
}
const IdMap<std::vector<Addr>>& OrgState::foreign_addrs() const { return tables_->foreign_addrs; }
const IdMap<IdMap<std::vector<Addr>>>& OrgState::addrs_abroad() const { return tables_->addrs_abroad; }
const IdMap<Addr>& OrgState::foreign_app_addrs() const { return tables_->foreign_app_addrs; }
const IdMap<IdMap<Addr>>& OrgState::app_addrs_abroad() const { return tables_->app_addrs_abroad; }
const std::vector<std::string>& OrgState::zones() const { return tables_->zones; }
const std::vector<std::string>& OrgState::upstreams() const { return tables_->upstreams; }
const controlproto::OrgCA& OrgState::ca() const { return tables_->ca; }
const IdMap<Domain>& OrgState::domains() const { return tables_->domains; }
const std::vector<Subscription>& OrgState::subscriptions() const { return tables_->subscriptions; }
const IdMap<std::vector<DNSRule>>& OrgState::dns_rules() const { return tables_->dns_rules; }
const std::string& OrgState::dns_version() const { return tables_->dns_version; }
const std::string& OrgState::tunnel_host() const { return tables_->tunnel_host; }
const IdMap<ExternalExit>& OrgState::external_exits() const { return tables_->external_exits; }
const std::string& OrgState::acme_email() const { return tables_->acme_email; }
bool OrgState::entry_strict() const { return tables_->entry_strict; }
bool OrgState::health_checks() const { return tables_->health_checks; }
const std::vector<ServerReach>& OrgState::server_reach() const { return tables_->server_reach; }
const IdMap<Addr>& OrgState::app_addrs() const { return tables_->app_addrs; }
const IdMap<Addr>& OrgState::local_app_addrs() const { return tables_->local_app_addrs; }
const IdMap<WireGuardDevice>& OrgState::wireguard() const { return tables_->wireguard; }
bool OrgState::wireguard_off() const { return tables_->wireguard_off; }

const std::vector<DevIdx>& OrgState::DevicesOfUser(std::string_view user_id) const {
  const auto* v = tables_->devices_of_user.Find(user_id);
  return v ? *v : kNoDevices;
}
const std::vector<DevIdx>& OrgState::DevicesOfTeam(std::string_view team_id) const {
  const auto* v = tables_->devices_of_team.Find(team_id);
  return v ? *v : kNoDevices;
}
const std::vector<DevIdx>& OrgState::DevicesOfRole(std::string_view role_id) const {
  const auto* v = tables_->devices_of_role.Find(role_id);
  return v ? *v : kNoDevices;
}
// The table holds a pointer per device; null and an index past its end both read as no
// memberships.
const std::vector<Membership>& OrgState::OwnerMemberships(DevIdx i) const {
  const auto* m = i < tables_->owner_memberships.size() ? tables_->owner_memberships[i] : nullptr;
  return m ? *m : kNoMemberships;
}

namespace {

// The state of a device whose owner's record (null when none) is known.
DeviceState StateOf(const Org& org, const Device& d, const User* owner, TimePoint now) {
  if (!org.Active) return DeviceState::kOrgSuspended;
  if (d.Blocked) return DeviceState::kBlocked;
  // An owner id without a user record counts as a suspended owner.
  if (!d.OwnerUserID.empty() && !(owner && owner->Active)) return DeviceState::kOwnerSuspended;
  // A key that expires exactly at `now` has already expired.
  if (d.KeyExpiry && !(*d.KeyExpiry > now)) return DeviceState::kKeyExpired;
  // Approval alone is not enough: a device without a node key remains pending.
  if (d.Approved && !d.NodeKey.IsZero()) return DeviceState::kActive;
  return DeviceState::kPendingApproval;
}

}  // namespace

// ParseDeviceKind compares against these texts. A new kind needs a case here and an entry in the
// parser's list, or it could be written but not read back.
std::string_view DeviceKindText(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kStationaryUser: return "stationary_user";
    case DeviceKind::kOtgUser: return "otg_user";
    case DeviceKind::kStationaryNetwork: return "stationary_network";
    case DeviceKind::kExternalExit: return "external_exit";
    case DeviceKind::kGatewayStack: return "gateway_stack";
  }
  return "";
}

namespace {

// The value among `values` whose text is `text`.
template <typename Enum>
std::optional<Enum> EnumFromText(std::string_view text, std::initializer_list<Enum> values,
                                 std::string_view (*to_text)(Enum)) {
  // Parsing goes through the function that writes the text, so the two directions cannot drift
  // apart. The match is exact, including case.
  for (Enum v : values) {
    if (to_text(v) == text) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DeviceKind> ParseDeviceKind(std::string_view text) {
  return EnumFromText(text,
                      {DeviceKind::kStationaryUser, DeviceKind::kOtgUser, DeviceKind::kStationaryNetwork,
                       DeviceKind::kExternalExit, DeviceKind::kGatewayStack},
                      DeviceKindText);
}

std::string_view AppKindText(AppKind kind) {
  switch (kind) {
    case AppKind::kApp: return "app";
    case AppKind::kSubnet: return "subnet";
    case AppKind::kInternet: return "internet";
  }
  return "";
}

std::optional<AppKind> ParseAppKind(std::string_view text) {
  return EnumFromText(text, {AppKind::kApp, AppKind::kSubnet, AppKind::kInternet}, AppKindText);
}

std::string_view DeviceStateText(DeviceState state) {
  switch (state) {
    case DeviceState::kOrgSuspended: return "org_suspended";
    case DeviceState::kBlocked: return "blocked";
    case DeviceState::kOwnerSuspended: return "owner_suspended";
    case DeviceState::kKeyExpired: return "key_expired";
    case DeviceState::kActive: return "active";
    case DeviceState::kPendingApproval: return "pending_approval";
  }
  return "";
}

// For a caller that has the record but no index; the owner is looked up by id.
DeviceState OrgState::State(const Device& d, TimePoint now) const {
  return StateOf(tables_->org, d, d.OwnerUserID.empty() ? nullptr : FindUser(d.OwnerUserID), now);
}

// Uses the owner found when the tables were built and saves the lookup. `i` must be a valid index,
// as it is not checked.
DeviceState OrgState::State(DevIdx i, TimePoint now) const {
  return StateOf(tables_->org, DeviceAt(i), tables_->owner_users[i], now);
}

bool HasCapability(const Device& d, std::string_view cap) {
  return std::find(d.Capabilities.begin(), d.Capabilities.end(), cap) != d.Capabilities.end();
}

// A flag takes effect only if the device also has the capability of that name: flags "entry" and
// "exit" with the sole capability "entry" give just "entry". The order of Flags is kept.
std::vector<std::string> ActiveFlags(const Device& d) {
  std::vector<std::string> out;
  for (const std::string& f : d.Flags)
    if (HasCapability(d, f)) out.push_back(f);
  return out;
}

// Reads nothing but the device and the shared tables. Clone copies cached results on that basis,
// so a new input from elsewhere, such as the clock, would leave outdated records in the cache.
controlproto::Node OrgState::node(DevIdx i) const {
  const Device& d = DeviceAt(i);
  controlproto::Node n;
  n.id = d.ID;
  n.name = d.Name;
  n.kind = std::string(DeviceKindText(d.Kind));
  n.os = d.OS;
  n.nodeKey = d.NodeKey;
  n.discoKey = d.DiscoKey;
  n.homeRelay = d.HomeRelay;
  n.online = d.Online;
  n.keyExpiry = d.KeyExpiry;
  n.lastSeen = d.LastSeen;
  n.addresses = d.Addrs;
  n.endpoints = d.Endpoints;
  n.flags = ActiveFlags(d);
  // With an owner id but no user record, `user` is still set, with its fields left at their
  // defaults, and `owner` stays as it was.
  if (!d.OwnerUserID.empty()) {
    controlproto::UserRef ref;
    if (const User* u = tables_->owner_users[i]) {
      n.owner = u->Email;
      ref.id = u->ID;
      ref.email = u->Email;
      ref.name = u->Name;
    }
    n.user = std::move(ref);
    if (const std::vector<std::string>* teams = tables_->owner_teams[i]) n.teams = *teams;
  } else if (!d.NetworkID.empty()) {
    if (const std::string* name = tables_->networks.Find(d.NetworkID)) n.owner = *name;
  }
  return n;
}

// Takes no lock: the slot is either null or points to a finished, constant record that all callers
// share. Two threads may both build one, which wastes work but does no harm.
std::shared_ptr<const controlproto::Node> OrgState::sharedNode(DevIdx i) const {
  std::atomic<std::shared_ptr<const controlproto::Node>>& slot = nodes_->slots[i];
  std::shared_ptr<const controlproto::Node> n = slot.load(std::memory_order_acquire);
  if (n) return n;
  std::shared_ptr<const controlproto::Node> made = std::make_shared<const controlproto::Node>(node(i));
  // `n` is null here, the expected value. If the exchange fails, it loads the winner's record into
  // `n`, which is then returned.
  if (slot.compare_exchange_strong(n, made, std::memory_order_acq_rel)) return made;
  return n;  // another thread stored its record first
}

// A relay needs its node record enabled, an active device, "entry" as both capability and flag,
// and "relay" as a capability.
std::optional<controlproto::RelayService> OrgState::relayService(const Device& d, TimePoint now) const {
  const OrgNode* on = tables_->org_nodes.Find(d.ID);
  if (!on || !on->RelayEnabled) return std::nullopt;
  if (State(d, now) != DeviceState::kActive) return std::nullopt;
  bool entry = HasCapability(d, "entry") &&
               std::find(d.Flags.begin(), d.Flags.end(), "entry") != d.Flags.end();
  if (!entry || !HasCapability(d, "relay")) return std::nullopt;
  controlproto::RelayService rs;
  rs.regionId = on->RegionID;
  rs.hostName = on->Hostname;
  rs.relayPort = on->RelayPort;
  rs.stunPort = on->STUNPort;
  return rs;
}

std::vector<std::string> OrgState::partnerIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : partners()) out.push_back(id);
  return out;
}

// Moves a partner's region by 100 per position: region 901 becomes 1001 for the first partner and
// 1101 for the second. Ids from 900 to 999 thus land in a separate block for each partner.
std::int64_t remapRegion(std::int64_t region, int index) { return region + (index + 1) * 100; }

// Collects the shared regions, then one region per usable relay of this organisation, then the
// partners' own regions under new ids. The recursion ends after one level because partners have
// none themselves.
controlproto::RelayMap OrgState::Relays(TimePoint now) const {
  controlproto::RelayMap m;
  m.regions = tables_->shared_relays;
  for (const auto& [dev_id, on] : tables_->org_nodes) {
    const Device* d = FindDevice(dev_id);
    // A relay that has not reported a certificate is left out, even if it is otherwise in service.
    if (!d || d->RelayCert.empty() || !relayService(*d, now)) continue;
    controlproto::RelayRegion r;
    r.id = on.RegionID;
    r.code = "org-" + on.Region;
    r.name = on.Region;
    controlproto::RelayNode rn;
    rn.name = d->Name;
    rn.hostName = on.Hostname;
    rn.ipv4 = on.IPv4;
    rn.ipv6 = on.IPv6;
    rn.relayPort = on.RelayPort;
    rn.stunPort = on.STUNPort;
    // "webpki": checked against the roots, so no pin.
    rn.certSha256 = d->RelayCert == controlproto::kWebPKIPin ? "" : d->RelayCert;
    r.nodes.push_back(std::move(rn));
    m.regions.push_back(std::move(r));
  }
  const auto& ps = partners();
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // The skipped partner still uses up its position, so the others keep their region ids.
    if (!ps[i].second) continue;
    const OrgState& p = *ps[i].second;
    controlproto::RelayMap pm = p.Relays(now);
    for (controlproto::RelayRegion& r : pm.regions) {
      // A partner's map starts with its shared regions as well; those numbered below 900 are not
      // carried over.
      if (r.id < 900) continue;
      r.id = remapRegion(r.id, static_cast<int>(i));
      r.code = p.org().Slug + "-" + r.code;
      r.noHome = true;
      m.regions.push_back(std::move(r));
    }
  }
  // Regions with equal ids keep the order in which they were added.
  std::stable_sort(m.regions.begin(), m.regions.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return m;
}

// Returns a record valid at `now`, trying the cheapest source first: the published one without a
// lock, then the memo, then the inherited one, and last a full computation. A record covers the
// time from its own `now` up to but not including `next`: computed at 12:00 with a change at
// 12:30, it serves 12:29 but neither 11:59 nor 12:30. Without `next` it has no end.
std::shared_ptr<Access> OrgState::accessAt(TimePoint now) const {
  // The memo is made with the snapshot and replaced only by patches, which
  // come before publication, so readers reach it without the package lock.
  Memo& memo = *memo_;
  auto covers = [now](const std::shared_ptr<Access>& a) {
    return a && !(now < a->now) && (!a->next || now < *a->next);
  };
  if (std::shared_ptr<Access> warm = memo.published.load(std::memory_order_acquire); covers(warm)) {
    return warm;
  }
  std::lock_guard lock(memo.mu);
  // Another thread may have finished the work while this one waited for the lock.
  if (covers(memo.acc)) return memo.acc;
  if (covers(inherited_) && !AccessInputsPatched()) {
    memo.acc = inherited_;
  } else {
    memo.acc = computeAccess(*this, now);
  }
  memo.now = now;
  // The release pairs with the acquire load above, so a reader that gets the pointer without the
  // lock sees a finished record.
  memo.published.store(memo.acc, std::memory_order_release);
  return memo.acc;
}

// `base`, if given, supplies finished sections in place of compiling them, and the caller must
// make sure that they still hold for this device. `base_access` extends this to the sections that
// compileAccess would fill, and means nothing without `base`. `next` is passed in and out so that
// the earliest change can build up over several devices. A device that is not active gets just the
// organisation, itself, its status and the relays.
controlproto::Netmap compileMap(const OrgState& s, DevIdx i, TimePoint now, const controlproto::RelayMap& relays,
                                const Access& acc, std::optional<TimePoint>& next,
                                const controlproto::Netmap* base, bool base_access) {
  const Device& d = s.DeviceAt(i);
  controlproto::Netmap nm;
  nm.org.id = s.org().ID;
  nm.org.slug = s.org().Slug;
  nm.org.name = s.org().Name;
  nm.self = s.node(i);
  const DeviceState state = s.State(i, now);
  nm.status.state = std::string(DeviceStateText(state));
  nm.status.keyExpiry = d.KeyExpiry;
  nm.relays = relays;
  nm.services.relay = s.relayService(d, now);
  if (state == DeviceState::kActive) {
    // The entry section is compiled in every case: its rule checks note
    // their change moments in `next`.
    compileEntry(s, nm, d, acc, now, next);
    // With `base` but not `base_access`, peers and filters are compiled anew while the sections
    // further down are still copied.
    if (base && base_access) {
      nm.peers = base->peers;
      nm.filter = base->filter;
      nm.exits = base->exits;
      nm.services.jump = base->services.jump;
      nm.services.exit = base->services.exit;
      nm.services.ssh = base->services.ssh;
    } else {
      compileAccess(s, nm, d, acc);
    }
    // Sidecar, domains and resources depend on `acc` too when compiled, so a base is fit for use
    // only if the new access record leaves them unchanged.
    if (base) {
      nm.services.sidecar = base->services.sidecar;
      nm.services.stacks = base->services.stacks;
      nm.services.wireguard = base->services.wireguard;
      nm.dns = base->dns;
      nm.ca = base->ca;
      nm.resources = base->resources;
      return nm;
    }
    compileSidecar(s, nm, d, acc, now);
    nm.services.stacks = hostedStacks(s, d, now);
    nm.services.wireguard = wireGuardService(s, d);
    nm.dns.zones = s.zones();
    nm.dns.upstreams = s.upstreams();
    nm.dns.domains = viewDomains(s, d, acc);
    nm.dns.all = filtered(s, d);
    nm.dns.version = s.dns_version();
    nm.ca = s.ca();
    nm.resources = resourcesOf(s, d, acc);
  }
  return nm;
}

// A null `device_ids` means every device, an empty list means none. Unknown ids are skipped.
Compiled Compile(const OrgState& s, TimePoint now, const std::vector<std::string>* device_ids) {
  Compiled out;
  std::vector<DevIdx> which;
  if (!device_ids) {
    which.reserve(s.DeviceCount());
    for (DevIdx i = 0; i < s.DeviceCount(); ++i) which.push_back(i);
  } else {
    for (const std::string& id : *device_ids)
      if (auto i = s.DeviceIndex(id)) which.push_back(*i);
  }
  // In this case `next` and `access` in the result stay unset, and no access record is computed.
  if (which.empty()) return out;

  const controlproto::RelayMap relays = s.Relays(now);
  std::shared_ptr<Access> acc = s.accessAt(now);
  // The access record's next change, moved earlier by the entry rules that
  // this compilation checks.
  std::optional<TimePoint> next = acc->next;
  for (DevIdx i : which) {
    // An id listed twice is compiled twice and ends up as a single map.
    out.maps.insert_or_assign(s.DeviceAt(i).ID, compileMap(s, i, now, relays, *acc, next, nullptr, false));
  }
  // For a partial list this takes in the entry rules of the listed devices alone, so it says
  // nothing about when the others' entry sections change.
  out.next = next;
  out.access = std::move(acc);
  return out;
}

std::pair<std::vector<AddrNeed>, std::vector<AppNeed>> Needs(const OrgState& s, TimePoint now) {
  std::shared_ptr<Access> acc = s.accessAt(now);
  return {acc->needs, acc->appNeed};
}

// The two ends are tested separately, and a key is added per flow, so a device with several flows
// appears several times.
std::vector<controlproto::NodeKey> ForeignPeerKeys(const OrgState& s, TimePoint now) {
  std::shared_ptr<Access> acc = s.accessAt(now);
  std::vector<controlproto::NodeKey> out;
  for (const Flow& f : acc->flows) {
    if (!f.src.local()) out.push_back(deviceOf(s, f.src).NodeKey);
    if (!f.dst.local()) out.push_back(deviceOf(s, f.dst).NodeKey);
  }
  return out;
}

// Looks for the device in this organisation first, then in the partners in list order, and names
// the far end of each of its flows. An unknown device has no peers. An id is added per flow,
// without removing repeats.
std::vector<std::string> peersOf(const OrgState& s, std::string_view device_id, TimePoint now) {
  std::shared_ptr<Access> acc = s.accessAt(now);
  std::vector<std::string> out;
  std::uint16_t slot = 0;
  std::optional<DevIdx> idx = s.DeviceIndex(device_id);
  if (!idx) {
    const auto& ps = s.partners();
    for (std::size_t i = 0; i < ps.size() && !idx; ++i) {
      if (!ps[i].second) continue;
      idx = ps[i].second->DeviceIndex(device_id);
      // Slot 0 stands for this organisation, so the partner at position 0 has slot 1.
      slot = static_cast<std::uint16_t>(i + 1);
    }
    if (!idx) return out;
  }
  for (std::uint32_t fi : acc->FlowsOf(slot, *idx)) {
    const Flow& f = acc->flows[fi];
    // Index and slot are compared together, because device 3 here and device 3 of a partner share
    // an index.
    const End& far = f.src == End{*idx, slot} ? f.dst : f.src;
    out.push_back(deviceOf(s, far).ID);
  }
  return out;
}

}  // namespace kestramar::policy
