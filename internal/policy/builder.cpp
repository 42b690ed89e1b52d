/*
 * Turns the loose rows of one organisation into the sorted, indexed tables of a snapshot. Rows are
 * moved out step by step, so later steps read from the tables and not from the rows. The order of
 * the steps matters: devices come first because their rank is the index used by routes and owners,
 * resources come before the rules that sort by their names, and teams and memberships come before
 * the subject indexes. Some indexes hold pointers or views into earlier tables, which therefore
 * must not change once they are filled.
 */
#include "internal/policy/builder.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/policy/exits.h"
#include "internal/policy/tables.h"

namespace kestramar::policy {
namespace {

template <class V>
IdMap<V> MakeMap(Rows<V> rows) {
  return IdMap<V>(std::move(rows));
}

// A stable sort that moves each record once: sorting the records
// themselves would move every one of them many times. Input already in
// order (rows read in key order, or sorted before) is left as it is.
template <class T, class Less>
void StableSortRecords(std::vector<T>& v, Less less) {
  if (std::is_sorted(v.begin(), v.end(), less)) return;
  // The pointers refer to elements of v, so v must keep its size and place until the records are
  // moved out. Sorting them stably keeps equal records in input order.
  std::vector<T*> order;
  order.reserve(v.size());
  for (T& x : v) order.push_back(&x);
  std::stable_sort(order.begin(), order.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  std::vector<T> out;
  out.reserve(v.size());
  for (T* x : order) out.push_back(std::move(*x));
  v = std::move(out);
}

// Groups (key, value) rows into one list per key, values in the order given.
template <class V>
IdMap<std::vector<V>> Group(Rows<V> rows) {
  // Grouping compares each row only with the last group, so equal keys have to be neighbours. The
  // rows (u1, A), (u2, B), (u1, C) become u1: A, C and u2: B.
  StableSortRecords(rows, [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows<std::vector<V>> out;
  for (auto& [k, v] : rows) {
    if (out.empty() || out.back().first != k) out.emplace_back(k, std::vector<V>{});
    out.back().second.push_back(std::move(v));
  }
  return IdMap<std::vector<V>>(std::move(out));
}

// Puts TCP (6) first, UDP (17) second and other protocols after both. By plain number, ICMP (1)
// would come before TCP.
int ProtoRank(int proto) { return proto == 6 ? 0 : proto == 17 ? 1 : 2; }

// Protocols of equal rank are separated by their number, and the id decides between equal ranges.
// For example udp/53, tcp/443, tcp/80 becomes tcp/80, tcp/443, udp/53.
void SortPorts(std::vector<AppPort>& ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const AppPort& a, const AppPort& b) {
    return std::make_tuple(ProtoRank(a.Proto), a.Proto, a.First, a.Last, std::string_view(a.ID)) <
           std::make_tuple(ProtoRank(b.Proto), b.Proto, b.First, b.Last, std::string_view(b.ID));
  });
}

// An invalid prefix gives empty text, which sorts ahead of real ones, so a route without a virtual
// prefix precedes its twin that has one.
std::string PrefixText(const Prefix& p) { return p.IsValid() ? p.ToString() : std::string(); }

}  // namespace

std::shared_ptr<OrgState> BuildSnapshot(OrgRows rows) {
  // The tables are on the heap from the start, so pointers taken into them below stay valid when t
  // itself is handed over at the end.
  auto t = std::make_shared<OrgTables>();
  t->org = std::move(rows.Org);

  // Devices in id order; the rank is the dense index. Of rows with equal
  // ids the first one stays.
  std::vector<Device*> by_id = FirstByKey(rows.Devices, [](const Device& d) -> const std::string& { return d.ID; });
  std::vector<std::shared_ptr<const Device>> devices;
  devices.reserve(by_id.size());
  t->device_ids.reserve(by_id.size());
  for (Device* d : by_id) {
    // Flags must be sorted here, because the device becomes const two lines further on.
    std::sort(d->Flags.begin(), d->Flags.end());
    // The id has to be copied before the record is moved away.
    t->device_ids.push_back(d->ID);
    devices.push_back(std::make_shared<const Device>(std::move(*d)));
  }
  t->device_index.reserve(t->device_ids.size());
  for (DevIdx i = 0; i < t->device_ids.size(); ++i) t->device_index.emplace(t->device_ids[i], i);
  // The binary search relies on device_ids being sorted and free of duplicates. An unknown id
  // gives no index, and the caller decides what to do with the row.
  auto dev_index = [&](std::string_view id) -> std::optional<DevIdx> {
    auto it = std::lower_bound(t->device_ids.begin(), t->device_ids.end(), id,
                               [](const std::string& a, std::string_view b) { return a < b; });
    if (it == t->device_ids.end() || *it != id) return std::nullopt;
    return static_cast<DevIdx>(it - t->device_ids.begin());
  };

  {
    Rows<User> users;
    // A pair initialises its key before its value, so the id is copied before the record is moved.
    for (User& u : rows.Users) users.emplace_back(u.ID, std::move(u));
    t->users = MakeMap(std::move(users));
  }
  t->teams = MakeMap(std::move(rows.Teams));
  t->networks = MakeMap(std::move(rows.Networks));
  t->roles = MakeMap(std::move(rows.Roles));
  // Fixes the order of each user's memberships by team and role. Group then finds the keys already
  // in order and skips its own sort.
  StableSortRecords(rows.Memberships, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.TeamID, a.second.RoleID) <
           std::tie(b.first, b.second.TeamID, b.second.RoleID);
  });
  t->memberships = Group(std::move(rows.Memberships));

  StableSortRecords(rows.SharedRelays, [](const auto& a, const auto& b) { return a.id < b.id; });
  t->shared_relays = std::move(rows.SharedRelays);
  t->org_nodes = MakeMap(std::move(rows.OrgNodes));

  {
    Rows<App> apps;
    for (App& a : rows.Apps) {
      SortPorts(a.Ports);
      apps.emplace_back(a.ID, std::move(a));
    }
    t->apps = MakeMap(std::move(apps));
    // Lists, for each device, the resources it hosts or serves as gateway. The keys are views of
    // ids inside t->apps, and the lists are ascending because resources are visited by index.
    std::map<std::string_view, std::vector<AppIdx>> carried;
    for (AppIdx ai = 0; ai < t->apps.size(); ++ai) {
      const App& a = t->apps.At(ai).second;
      if (!a.HostDevice.empty()) carried[a.HostDevice].push_back(ai);
      // A device that is both host and gateway of a resource would otherwise list it twice.
      if (!a.GatewayDevice.empty() && a.GatewayDevice != a.HostDevice) carried[a.GatewayDevice].push_back(ai);
    }
    Rows<std::vector<AppIdx>> by_device;
    by_device.reserve(carried.size());
    for (auto& [id, list] : carried) by_device.emplace_back(std::string(id), std::move(list));
    t->apps_of_device = IdMap<std::vector<AppIdx>>(std::move(by_device));
  }

  // Rules by resource name, then creation time, then id.
  {
    // Reads names from the finished resource table. A rule whose resource does not exist counts as
    // having an empty name and sorts to the front.
    auto name_of = [&](const AccessRule& r) -> std::string_view {
      const App* a = t->apps.Find(r.AppID);
      return a ? std::string_view(a->Name) : std::string_view();
    };
    std::sort(rows.AccessRules.begin(), rows.AccessRules.end(),
              [&](const AccessRule& a, const AccessRule& b) {
                return std::make_tuple(name_of(a), a.Created, std::string_view(a.ID)) <
                       std::make_tuple(name_of(b), b.Created, std::string_view(b.ID));
              });
    t->access_rules = std::move(rows.AccessRules);
  }

  // Routes per device in the order of their prefix text.
  t->routes.resize(devices.size());
  t->has_routes.assign(devices.size(), false);
  {
    // Holds the prefix texts next to the route so that they are made once per route and not in
    // every comparison.
    struct Keyed {
      std::string cidr;
      std::string virt;
      Route route;
    };
    std::vector<std::vector<Keyed>> per(devices.size());
    for (auto& [dev_id, r] : rows.Routes) {
      auto i = dev_index(dev_id);
      // Routes of devices that are not in the snapshot are dropped.
      if (!i) continue;
      per[*i].push_back({PrefixText(r.CIDR), PrefixText(r.Virtual), r});
      t->has_routes[*i] = true;
    }
    for (DevIdx i = 0; i < per.size(); ++i) {
      if (!t->has_routes[i]) continue;
      t->route_devices.push_back(i);
      auto& v = per[i];
      std::sort(v.begin(), v.end(), [](const Keyed& a, const Keyed& b) {
        return std::make_tuple(std::string_view(a.cidr), std::string_view(a.virt), a.route.Priority,
                               a.route.Approved, a.route.Masquerade) <
               std::make_tuple(std::string_view(b.cidr), std::string_view(b.virt), b.route.Priority,
                               b.route.Approved, b.route.Masquerade);
      });
      for (auto& k : v) t->routes[i].push_back(k.route);
    }
  }

  t->device_checks = MakeMap(std::move(rows.DeviceChecks));

  // Outgoing shares first, then incoming, each newest first, ties by id.
  {
    const std::string& self = t->org.ID;
    std::sort(rows.Shares.begin(), rows.Shares.end(), [&](const Share& a, const Share& b) {
      // A share is incoming when its source is another organisation. If just one of the two is
      // incoming, the outgoing one goes first.
      bool ain = a.Source != self, bin = b.Source != self;
      if (ain != bin) return !ain;
      if (a.Created != b.Created) return a.Created > b.Created;
      return a.ID < b.ID;
    });
    t->shares = std::move(rows.Shares);
  }

  t->foreign_addrs = MakeMap(std::move(rows.ForeignAddrs));
  {
    // Brings the rows of one organisation together, since the scan below ends a group at the first
    // different id.
    StableSortRecords(rows.AddrsAbroad, [](const auto& a, const auto& b) { return a.OrgID < b.OrgID; });
    Rows<IdMap<std::vector<Addr>>> outer;
    for (std::size_t i = 0; i < rows.AddrsAbroad.size();) {
      std::size_t j = i;
      Rows<std::vector<Addr>> inner;
      // Row i always matches itself, so j moves at least one step and the outer loop cannot stall.
      // Only Addrs is moved out of a row, so its OrgID can still be compared and used as the key
      // afterwards.
      while (j < rows.AddrsAbroad.size() && rows.AddrsAbroad[j].OrgID == rows.AddrsAbroad[i].OrgID) {
        inner.emplace_back(rows.AddrsAbroad[j].DeviceID, std::move(rows.AddrsAbroad[j].Addrs));
        ++j;
      }
      outer.emplace_back(rows.AddrsAbroad[i].OrgID, IdMap<std::vector<Addr>>(std::move(inner)));
      i = j;
    }
    t->addrs_abroad = MakeMap(std::move(outer));
  }
  t->foreign_app_addrs = MakeMap(std::move(rows.ForeignAppAddrs));
  {
    // The same scan as for device addresses, with one address per resource in place of a list.
    StableSortRecords(rows.AppAddrsAbroad, [](const auto& a, const auto& b) { return a.OrgID < b.OrgID; });
    Rows<IdMap<Addr>> outer;
    for (std::size_t i = 0; i < rows.AppAddrsAbroad.size();) {
      std::size_t j = i;
      Rows<Addr> inner;
      while (j < rows.AppAddrsAbroad.size() &&
             rows.AppAddrsAbroad[j].OrgID == rows.AppAddrsAbroad[i].OrgID) {
        inner.emplace_back(rows.AppAddrsAbroad[j].AppID, rows.AppAddrsAbroad[j].Address);
        ++j;
      }
      outer.emplace_back(rows.AppAddrsAbroad[i].OrgID, IdMap<Addr>(std::move(inner)));
      i = j;
    }
    t->app_addrs_abroad = MakeMap(std::move(outer));
  }

  std::sort(rows.Zones.begin(), rows.Zones.end());
  t->zones = std::move(rows.Zones);
  t->upstreams = std::move(rows.Upstreams);
  t->ca = std::move(rows.CA);
  {
    Rows<Domain> domains;
    for (Domain& d : rows.Domains) domains.emplace_back(d.ID, std::move(d));
    t->domains = MakeMap(std::move(domains));
  }
  std::sort(rows.Subscriptions.begin(), rows.Subscriptions.end(),
            [](const Subscription& a, const Subscription& b) {
              return std::tie(a.ListName, a.Scope, a.Created, a.ListID, a.TeamID, a.UserID) <
                     std::tie(b.ListName, b.Scope, b.Created, b.ListID, b.TeamID, b.UserID);
            });
  t->subscriptions = std::move(rows.Subscriptions);
  // As with memberships, the sort by key, pattern and Allow fixes the order inside each group
  // before Group builds the lists.
  StableSortRecords(rows.DNSRules, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.Pattern, a.second.Allow) <
           std::tie(b.first, b.second.Pattern, b.second.Allow);
  });
  t->dns_rules = Group(std::move(rows.DNSRules));
  t->dns_version = std::move(rows.DNSVersion);
  t->tunnel_host = std::move(rows.TunnelHost);
  t->external_exits = MakeMap(std::move(rows.ExternalExits));
  t->acme_email = std::move(rows.ACMEEmail);
  t->entry_strict = rows.EntryStrict;
  t->health_checks = rows.HealthChecks;
  std::sort(rows.ServerReaches.begin(), rows.ServerReaches.end());
  t->server_reach = std::move(rows.ServerReaches);
  t->app_addrs = MakeMap(std::move(rows.AppAddrs));
  t->local_app_addrs = MakeMap(std::move(rows.LocalAppAddrs));
  t->wireguard = MakeMap(std::move(rows.WireGuard));
  t->wireguard_off = rows.WireGuardOff;

  // Subject indexes: devices by owner, by the owner's teams and roles.
  {
    Rows<std::vector<DevIdx>> by_user, by_team, by_role;
    {
      Rows<std::vector<std::string>> names;
      for (const auto& [user, ms] : t->memberships) {
        std::vector<std::string> teams;
        for (const Membership& m : ms) {
          // Memberships with no team, or with one that is not in the table, add no name.
          if (const std::string* name = t->teams.Find(m.TeamID)) teams.push_back(*name);
        }
        std::sort(teams.begin(), teams.end());
        // unique removes only neighbours, hence the sort before it. Teams that share a name
        // collapse, so "ops, dev, ops" becomes "dev, ops".
        teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
        if (!teams.empty()) names.emplace_back(user, std::move(teams));
      }
      t->team_names = IdMap<std::vector<std::string>>(std::move(names));
    }
    // A null entry stands for a device without an owner or an owner without such a record, so
    // readers have to check before use.
    t->owner_memberships.assign(devices.size(), nullptr);
    t->owner_users.assign(devices.size(), nullptr);
    t->owner_teams.assign(devices.size(), nullptr);
    // Keys are views of the devices' and memberships' ids, which the
    // tables keep; the index copies each distinct key once. Devices are
    // visited in index order, so each list comes out ascending, and a
    // device meets a key twice only in a row.
    using byKey = std::map<std::string_view, std::vector<DevIdx>>;
    byKey u, tm, rl;
    // Looking at the last entry is enough to avoid duplicates. An owner with two roles in team t1
    // brings device 3 to that key twice in a row, and it is stored once.
    auto add = [](byKey& m, std::string_view key, DevIdx i) {
      std::vector<DevIdx>& list = m[key];
      if (list.empty() || list.back() != i) list.push_back(i);
    };
    for (DevIdx i = 0; i < devices.size(); ++i) {
      const Device& d = *devices[i];
      if (d.OwnerUserID.empty()) continue;
      // The device is listed under its owner's id even when no user record exists; the pointer set
      // next is what shows whether there is one.
      add(u, d.OwnerUserID, i);
      t->owner_users[i] = t->users.Find(d.OwnerUserID);
      t->owner_teams[i] = t->team_names.Find(d.OwnerUserID);
      const auto* ms = t->memberships.Find(d.OwnerUserID);
      if (!ms) continue;
      t->owner_memberships[i] = ms;
      for (const Membership& m : *ms) {
        // The team and role indexes are independent: a membership may carry only one of the two,
        // and an empty id must not become a key.
        if (!m.TeamID.empty()) add(tm, m.TeamID, i);
        if (!m.RoleID.empty()) add(rl, m.RoleID, i);
      }
    }
    // Turns the views into owned strings. The map is already in key order, so the rows come out
    // sorted.
    auto index = [](byKey m) {
      Rows<std::vector<DevIdx>> out;
      out.reserve(m.size());
      for (auto& [k, list] : m) out.emplace_back(std::string(k), std::move(list));
      return IdMap<std::vector<DevIdx>>(std::move(out));
    };
    t->devices_of_user = index(std::move(u));
    t->devices_of_team = index(std::move(tm));
    t->devices_of_role = index(std::move(rl));
  }

  // Name indexes for the DNS verdicts.
  {
    // Stores pointers to the records in t->domains. The stable sort that follows keeps domains
    // with the same name in table order.
    for (const auto& [id, dom] : t->domains) t->domains_by_fqdn.emplace_back(dom.FQDN, &dom);
    std::stable_sort(t->domains_by_fqdn.begin(), t->domains_by_fqdn.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (DevIdx i = 0; i < devices.size(); ++i) {
      const std::string& name = devices[i]->Name;
      // Devices without a name, or with a dot in it, get no entry in this index.
      if (name.empty() || name.find('.') != std::string::npos) continue;
      t->devices_by_name.emplace_back(NormalizeName(name), i);
    }
    // Sorting comes after normalising, which can change the order of names. Devices with the same
    // name are ordered by index.
    std::sort(t->devices_by_name.begin(), t->devices_by_name.end());
  }

  // Keeps "no partner list given" apart from "a list with no partners".
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<OrgState>>>> partners;
  if (rows.Partners) {
    partners.emplace();
    for (auto& p : *rows.Partners) {
      if (p) partners->emplace_back(p->org().ID, std::move(p));
    }
    // A partner's position here determines the slot that flow ends use for it, so the order by id
    // has to be settled before the snapshot is made. The stable sort also ensures that, of two
    // partners with the same id, the one given first is kept.
    std::stable_sort(partners->begin(), partners->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    partners->erase(std::unique(partners->begin(), partners->end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    partners->end());
  }
  return std::make_shared<OrgState>(std::move(t), std::move(devices), std::move(partners));
}

}  // namespace kestramar::policy
