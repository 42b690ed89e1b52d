#pragma once
// The kernel's current links, addresses, routes and rules, typed.

#include <vector>

#include "platform/base/result.h"
#include "platform/netlink/socket.h"
#include "platform/netlink/types.h"

namespace kestramar::netlink {

// `family`: AF_INET, AF_INET6 or AF_UNSPEC (both).
base::Result<std::vector<Link>> DumpLinks(Socket& s);
base::Result<std::vector<Address>> DumpAddresses(Socket& s, int family);
base::Result<std::vector<Route>> DumpRoutes(Socket& s, int family);
base::Result<std::vector<Rule>> DumpRules(Socket& s, int family);

}  // namespace kestramar::netlink
