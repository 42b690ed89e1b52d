#pragma once
// The instance gateways as the control server sees them, and the relay
// regions they offer.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/controlproto/proto.h"

namespace kestramar::sqlcgen {
struct SharedGateway;
struct SharedGatewayOrg;
}  // namespace kestramar::sqlcgen

namespace kestramar::control {

struct sharedGateway {
  bool active = false;
  bool relay = false;
  bool entry = false;
  bool exit = false;
  bool all = false;
  bool builtin = false;
  std::set<std::string> orgs;
  std::optional<controlproto::RelayRegion> region;
};

using gatewayTable = std::map<std::string, sharedGateway>;

// The table built from the gateway rows and their organisation assignments.
gatewayTable buildGateways(const std::vector<sqlcgen::SharedGateway>& rows,
                           const std::vector<sqlcgen::SharedGatewayOrg>& assigned);
// The regions offered to the organisation (every region for an empty id),
// sorted by id.
std::vector<controlproto::RelayRegion> regionsFor(const gatewayTable& gateways, const std::string& org_id);
// Fills an empty IPv4 or IPv6 field from a host name that is itself an
// address literal.
void literalIPs(const std::string& host, std::string& ipv4, std::string& ipv6);

}  // namespace kestramar::control
