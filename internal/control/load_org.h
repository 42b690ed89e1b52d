#pragma once
// Loading an organisation's snapshot from the database. Every read goes
// through the store's read-only pool, one statement after another (no
// transaction: a change committed meanwhile queues another reload through
// its event). The loaders fill policy::OrgRows and end in BuildSnapshot;
// the first failing read ends the load with its failure unchanged, while
// malformed stored values never do (zero keys, skipped addresses and
// prefixes, empty values for JSON that does not decode).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/shared_tables.h"
#include "internal/policy/builder.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}

namespace kestramar::control {

class ControlServer;

// One accepted share as loadOrg reads it.
struct shareRow {
  std::string id;
  std::string source;  // owning organisation
  std::string target;  // receiving organisation
  std::string app;
  std::string posture;  // device check id; empty when none
  std::optional<std::int64_t> until;
  std::int64_t created = 0;
};

// A filter list's state as far as it reaches the DNS version.
struct listVersion {
  std::string ID;
  std::string Etag;
  std::int64_t Entries = 0;
  std::int64_t Updated = 0;  // Unix milliseconds
};

// The worker's snapshot: the organisation's base, its accepted shares with
// a base snapshot of every partner, and the cross-organisation address
// tables; records the partner set on the server last.
base::Result<std::shared_ptr<policy::OrgState>> loadOrg(const base::Context& ctx, ControlServer& srv,
                                                         const std::string& org_id);
// Everything that belongs to the organisation alone (a partner snapshot).
base::Result<std::shared_ptr<policy::OrgState>> loadBase(const base::Context& ctx, ControlServer& srv,
                                                         const std::string& org_id);
// The rows of loadBase, before BuildSnapshot.
base::Result<policy::OrgRows> loadBaseRows(const base::Context& ctx, ControlServer& srv, const std::string& org_id);

// The section loaders of the base, run in this order on the rows being
// built: loadDNS completes the access rules loadAccess read.
base::Status loadAccess(const base::Context& ctx, const store::OrgQ& q, const std::string& org_id,
                        policy::OrgRows& rows);
base::Status loadDNS(const base::Context& ctx, ControlServer& srv, const store::OrgQ& q, const std::string& org_id,
                     policy::OrgRows& rows);
base::Status loadEntry(const base::Context& ctx, ControlServer& srv, const store::OrgQ& q, policy::OrgRows& rows);

// Sets the roles of a gateway stack device from the instance gateway that
// runs it (none when the gateway is gone).
void gatewayRoles(policy::Device& d, const sharedGateway* gateway, const std::string& org_id, bool vpn_exit);
// The texts that parse as IP addresses, in order.
std::vector<policy::Addr> parseAddrs(const std::vector<std::string_view>& texts);

// The DNS version of the rows' DNS view: 16 lower-case hex digits.
std::string dnsVersion(const policy::OrgRows& rows, const std::vector<listVersion>& lists,
                       std::uint64_t filter_gen);

}  // namespace kestramar::control
