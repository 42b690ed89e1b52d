#pragma once
// Mesh DNS verdicts: how one device sees one name at one moment, and the
// inputs of a node's DNS view.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

struct Access;

// The verdict kinds; the numbers are part of the contract with the DNS
// answerer.
enum class VerdictKind : std::uint8_t {
  Forward = 0,      // not a mesh name: ask the upstream resolvers
  Answer = 1,       // answer with the addresses, or with the alias when set
  NXDomain = 2,     // the name does not exist for this device
  Blocked = 3,      // a personal rule or a filter list blocks it
  ExitMapping = 4,  // map the name into the block of the exit resource
};

struct Verdict {
  VerdictKind kind = VerdictKind::Forward;
  // Answer only: the addresses (a copy the caller may keep), or the alias
  // target. At most one of them is set.
  std::vector<Addr> addrs;
  std::string alias;
  // ExitMapping only: the exit resource whose domain route matched.
  std::string exit;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct FilterVerdict {
  bool blocked = false;
  bool allowed = false;
};

// The subscribed filter lists of one organisation. Verdict is called with
// the normalised name; a list that cannot be consulted answers neither
// blocked nor allowed. It may wait for a list to load but must return.
class Filters {
 public:
  virtual ~Filters() = default;
  virtual FilterVerdict Verdict(std::string_view list_id, std::string_view name) = 0;
};

// The verdict for a query of `name` by the device. `filters` may be null.
Verdict Resolve(const OrgState& o, std::string_view device_id, std::string_view name, TimePoint now,
                bool skip_exit_mapping, Filters* filters);

// Internal domains and zone names; `decided` is false when the name is
// neither an internal domain nor inside a zone.
struct InternalVerdict {
  Verdict verdict;
  bool decided = false;
};
InternalVerdict resolveInternal(const OrgState& o, const Device& d, std::string_view name,
                                const Access& acc, TimePoint now);

// The device's flows or local use authorise the domain.
bool domainAuthorized(const OrgState& o, const Device& d, const Domain& dom, const Access& acc);

// The records of an authorised domain for the device.
Verdict appRecords(const OrgState& o, const Device& d, const Domain& dom, const Access& acc,
                   TimePoint now);

// Moves an IPv4 address from a real prefix into a virtual prefix of the same
// length; the invalid address when that is not possible.
Addr translateAddr(const Addr& a, const Prefix& real, const Prefix& virt);

// The names outside the zones that the device sends to the server, sorted.
std::vector<std::string> viewDomains(const OrgState& o, const Device& d, const Access& acc);

// The name is a zone or lies below one.
bool inZone(const OrgState& o, std::string_view name);

// Filtering applies to the device: its owner has personal rules, or a
// subscription covers it.
bool filtered(const OrgState& o, const Device& d);

// A personal rule or a covering filter list blocks the normalised name.
bool blocked(const OrgState& o, const Device& d, std::string_view name, Filters* filters);

// The filter lists that cover the device, sorted, without repeats.
std::vector<std::string> SubscribedLists(const OrgState& o, const Device& d);

// "*.x" matches names strictly below x; any other pattern matches itself
// and every name below it. The name is normalised, the pattern used as is.
bool MatchRule(std::string_view pattern, std::string_view name);

// A subscription's scope covers the device.
bool ruleCovers(const OrgState& o, std::string_view scope, std::string_view team_id,
                std::string_view user_id, const Device& d);

}  // namespace kestramar::policy
