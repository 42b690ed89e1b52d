// The SSH section of a node's map with the filter rules that open port 22
// to exactly its login sources, and the external-exit stacks of a gateway.

#include "internal/policy/ssh.h"

#include <algorithm>
#include <map>

#include "internal/policy/compiler.h"
#include "internal/policy/exits.h"

namespace kestramar::policy {

bool SSHActive(const Device& d) { return HasCapability(d, "ssh"); }

bool hostsSSH(const OrgState& o, const Device& d) {
  for (const auto& [id, app] : o.apps()) {
    if (app.HostDevice == d.ID && std::any_of(app.Ports.begin(), app.Ports.end(), isSSH)) return true;
  }
  return false;
}

std::vector<controlproto::FilterRule> compileSSH(const OrgState& o, controlproto::Netmap& nm,
                                                 const Device& d, const Access& acc) {
  std::vector<controlproto::FilterRule> rules;
  if (!SSHActive(d) || !hostsSSH(o, d)) return rules;
  auto self = o.DeviceIndex(d.ID);
  if (!self) return rules;
  struct Source {
    std::vector<Prefix> srcs;
    std::vector<std::string> users;
  };
  std::map<std::string_view, Source> by_source;
  for (std::uint32_t fi : acc.FlowsOf(0, *self)) {
    const Flow& f = acc.flows[fi];
    if (f.sshUsers.empty() || !f.dst.is(*self)) continue;
    const Device& src = deviceOf(o, f.src);
    auto [it, fresh] = by_source.try_emplace(src.ID);
    if (fresh) {
      for (const Addr& a : src.Addrs) it->second.srcs.push_back(Full(a));
    }
    it->second.users.insert(it->second.users.end(), f.sshUsers.begin(), f.sshUsers.end());
  }
  std::vector<controlproto::PortRange> dsts;
  for (const Addr& a : d.Addrs) {
    controlproto::PortRange pr;
    pr.net = Full(a);
    pr.first = 22;
    pr.last = 22;
    dsts.push_back(std::move(pr));
  }
  controlproto::SSHService svc;
  for (auto& [id, src] : by_source) {
    std::sort(src.users.begin(), src.users.end());
    src.users.erase(std::unique(src.users.begin(), src.users.end()), src.users.end());
    controlproto::FilterRule fr;
    fr.srcs = src.srcs;
    fr.dsts = dsts;
    fr.protos = {6};
    rules.push_back(std::move(fr));
    svc.rules.push_back(controlproto::SSHRule{std::move(src.srcs), std::move(src.users)});
  }
  nm.services.ssh = std::move(svc);
  return rules;
}

std::vector<controlproto::HostedStack> hostedStacks(const OrgState& o, const Device& d, TimePoint) {
  std::vector<controlproto::HostedStack> out;
  if (!HostsExits(d)) return out;
  // The table is in id order, which is the order of the result.
  for (const auto& [id, x] : o.external_exits()) {
    if (x.Gateway != d.ID) continue;
    const Device* exit = o.FindDevice(id);
    if (!exit || exit->Blocked) continue;
    out.push_back(controlproto::HostedStack{"external_exit", id, exit->Name, x.Version});
  }
  return out;
}

}  // namespace kestramar::policy
