/*
 * Compares tables, rule lists and per-device access rows by content, so the records need no
 * operator== of their own. The public functions at the end hand their arguments to one recursive
 * template that picks a branch from the static type. It opens containers, pairs and optionals,
 * follows pointers, and turns a record into a tuple of references whose elements go through the
 * template again; what remains is compared with ==. A new record type needs its own overload of
 * the field function, and a new container type its own trait specialisation.
 */
#include "internal/policy/same_rows.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestramar::policy {
namespace {

// The fields of each record, as references. The binding names every field:
// the count must match the record's.
auto Fields(const Org& r) {
  // Binding by reference names the caller's own members, so the returned tuple points into r and
  // must not outlive it. A plain auto binding would copy r and leave the tuple dangling.
  const auto& [a, b, c, d] = r;
  return std::tie(a, b, c, d);
}
auto Fields(const User& r) {
  const auto& [a, b, c, d, e] = r;
  return std::tie(a, b, c, d, e);
}
auto Fields(const Membership& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const OrgNode& r) {
  const auto& [a, b, c, d, e, f, g, h, i] = r;
  return std::tie(a, b, c, d, e, f, g, h, i);
}
auto Fields(const App& r) {
  // The compiler checks the number of names bound here, not that each one reaches the tie below. A
  // letter left out there drops its field from the comparison.
  const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = r;
  return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}
auto Fields(const Subject& r) {
  const auto& [a, b, c, d, e] = r;
  return std::tie(a, b, c, d, e);
}
auto Fields(const AccessRule& r) {
  const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o] = r;
  return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o);
}
auto Fields(const Route& r) {
  const auto& [a, b, c, d, e] = r;
  return std::tie(a, b, c, d, e);
}
auto Fields(const OSRequirement& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const DeviceCheck& r) {
  const auto& [a, b, c, d, e, f] = r;
  return std::tie(a, b, c, d, e, f);
}
auto Fields(const Share& r) {
  const auto& [a, b, c, d, e, f, g, h, i] = r;
  return std::tie(a, b, c, d, e, f, g, h, i);
}
auto Fields(const Domain& r) {
  const auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r;
  return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
}
auto Fields(const Subscription& r) {
  const auto& [a, b, c, d, e, f] = r;
  return std::tie(a, b, c, d, e, f);
}
auto Fields(const DNSRule& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const ExternalExit& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const WireGuardDevice& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const Flow& r) {
  const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = r;
  return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
}
auto Fields(const ExitUse& r) {
  const auto& [a, b] = r;
  return std::tie(a, b);
}
auto Fields(const InternetUse& r) {
  const auto& [a, b, c, d] = r;
  return std::tie(a, b, c, d);
}
auto Fields(const ResState& r) {
  const auto& [a, b, c] = r;
  return std::tie(a, b, c);
}
auto Fields(const LocalUse& r) {
  const auto& [a, b, c] = r;
  return std::tie(a, b, c);
}

// The tables' rows, without the access rules and the derived indexes.
auto TablesRows(const OrgTables& t) {
  // Names are bound by position, so this list must keep the order in which OrgTables declares its
  // fields.
  const auto& [org, device_ids, device_index, users, teams, networks, roles, memberships, shared_relays,
               org_nodes, apps, access_rules, routes, has_routes, route_devices, device_checks, shares,
               foreign_addrs, addrs_abroad, foreign_app_addrs, app_addrs_abroad, zones, upstreams, ca, domains,
               subscriptions, dns_rules, dns_version, tunnel_host, external_exits, acme_email, entry_strict,
               health_checks, server_reach, app_addrs, local_app_addrs, wireguard, wireguard_off,
               apps_of_device, devices_of_user, devices_of_team, devices_of_role, owner_memberships, owner_users,
               owner_teams, team_names, domains_by_fqdn, devices_by_name] = t;
  // A table bound above takes part only if it is repeated here. Left out are device_index,
  // access_rules and the names from apps_of_device on.
  return std::tie(org, device_ids, users, teams, networks, roles, memberships, shared_relays, org_nodes, apps,
                  routes, has_routes, route_devices, device_checks, shares, foreign_addrs, addrs_abroad,
                  foreign_app_addrs, app_addrs_abroad, zones, upstreams, ca, domains, subscriptions, dns_rules,
                  dns_version, tunnel_host, external_exits, acme_email, entry_strict, health_checks, server_reach,
                  app_addrs, local_app_addrs, wireguard, wireguard_off);
}

// Marks the containers that are compared element by element. One that is not listed falls back to
// its own ==, which would compare pointers in it by address.
template <class T>
struct IsSeq : std::false_type {};
template <class T>
struct IsSeq<std::vector<T>> : std::true_type {};
template <class T>
struct IsSeq<IdMap<T>> : std::true_type {};
template <class K, class V>
struct IsSeq<std::map<K, V>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// Declared ahead because SameEach calls it before its definition, and argument-dependent lookup
// does not search this unnamed namespace. For the same reason the Fields overloads must stand
// above the definition.
template <class T>
bool Same(const T& a, const T& b);

template <class... T, std::size_t... I>
bool SameEach(const std::tuple<T...>& a, const std::tuple<T...>& b, std::index_sequence<I...>) {
  // The fold stops at the first pair of fields that differ.
  return (Same(std::get<I>(a), std::get<I>(b)) && ...);
}

template <class T>
bool Same(const T& a, const T& b) {
  // With if constexpr the branches not chosen are discarded, so a.size() need not compile for a
  // number.
  if constexpr (IsTuple<T>::value) {
    return SameEach(a, b, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (IsSeq<T>::value) {
    // The size test comes first because std::equal takes no end for b and would read past a
    // shorter one. Position counts: {1, 2} and {2, 1} differ.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return Same<std::remove_cvref_t<decltype(x)>>(x, y);
           });
  } else if constexpr (IsPair<T>::value) {
    return Same(a.first, b.first) && Same(a.second, b.second);
  } else if constexpr (IsOptional<T>::value) {
    // Once both sides agree on holding a value, testing a alone is enough to guard both
    // dereferences.
    return a.has_value() == b.has_value() && (!a || Same(*a, *b));
  } else if constexpr (std::is_pointer_v<T>) {
    // A record pointed to: equal when both are absent or hold equal fields.
    return a == b || (a && b && Same(*a, *b));
  } else if constexpr (requires { Fields(a); }) {
    // Wrapping a tuple in std::tuple deduces the same tuple type, so these are still references
    // and no field is copied.
    return Same(std::tuple(Fields(a)), std::tuple(Fields(b)));
  } else {
    return a == b;
  }
}

}  // namespace

bool SameRowsBesidesRules(const OrgTables& a, const OrgTables& b) { return Same(TablesRows(a), TablesRows(b)); }
// The same rules in another order count as different, since vectors are compared by position.
bool SameRules(const std::vector<AccessRule>& a, const std::vector<AccessRule>& b) { return Same(a, b); }
bool SameFlow(const Flow& a, const Flow& b) { return Same(a, b); }
bool SameExitUse(const ExitUse& a, const ExitUse& b) { return Same(a, b); }
bool SameInternet(const std::vector<InternetUse>& a, const std::vector<InternetUse>& b) { return Same(a, b); }
// Entries are pairs, so the keys must match as well as the states.
bool SameResStates(const std::map<AppIdx, ResState>& a, const std::map<AppIdx, ResState>& b) { return Same(a, b); }
bool SameLocal(const std::map<AppIdx, LocalUse>& a, const std::map<AppIdx, LocalUse>& b) { return Same(a, b); }

}  // namespace kestramar::policy
