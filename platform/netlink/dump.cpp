/*
 * Asks the kernel for its whole list of one kind of object and turns the replies into typed
 * values. Each public call picks the request type, reply type and parser, and DumpTyped does the
 * rest.
 */
#include "platform/netlink/dump.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace kestramar::netlink {

namespace {

template <class T, class Parse>
base::Result<std::vector<T>> DumpTyped(Socket& s, std::uint16_t type, std::uint16_t reply, int family, Parse parse) {
  KM_ASSIGN_OR_RETURN(auto raw, s.Dump(type, EncodeDumpRequest(type, family), reply));
  std::vector<T> out;
  out.reserve(raw.size());
  for (const auto& bytes : raw) {
    // Dump gives one message per element with its header kept, so this split finds that message
    // again. One malformed reply fails the whole call instead of giving a partial list.
    KM_ASSIGN_OR_RETURN(auto messages, SplitMessages(bytes));
    for (const Message& m : messages) {
      KM_ASSIGN_OR_RETURN(T v, parse(m));
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<Link>> DumpLinks(Socket& s) {
  return DumpTyped<Link>(s, RTM_GETLINK, RTM_NEWLINK, AF_UNSPEC, ParseLink);
}
base::Result<std::vector<Address>> DumpAddresses(Socket& s, int family) {
  return DumpTyped<Address>(s, RTM_GETADDR, RTM_NEWADDR, family, ParseAddress);
}
base::Result<std::vector<Route>> DumpRoutes(Socket& s, int family) {
  return DumpTyped<Route>(s, RTM_GETROUTE, RTM_NEWROUTE, family, ParseRoute);
}
base::Result<std::vector<Rule>> DumpRules(Socket& s, int family) {
  return DumpTyped<Rule>(s, RTM_GETRULE, RTM_NEWRULE, family, ParseRule);
}

}  // namespace kestramar::netlink
