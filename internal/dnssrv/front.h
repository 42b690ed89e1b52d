#pragma once
// Test and benchmark front, never part of the server: Answer behind the DNS
// transport, with one fixed snapshot and one asking device, so that real
// clients (dig, kdig, dnsperf) can query the answerer.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/dnssrv/server.h"
#include "internal/policy/policy.h"
#include "platform/dns/server.h"

namespace kestramar::dnssrv {

struct FrontSetup {
  std::shared_ptr<policy::OrgState> snapshot;
  std::string org;
  std::string device;
  base::TimePoint now{};
};

// The transport handlers that answer every query as `device` would be
// answered from `setup`'s snapshot: what needs no wait at once, the rest
// through Answer. `answerer` and `setup` must outlive them.
dns::Handlers FrontHandler(const Server& answerer, const FrontSetup& setup);

// A synthetic organisation of `devices` devices and the names its client
// laptop asks: peers' names (answered A and AAAA), blocked names and names
// of no device (NXDOMAIN).
struct FrontWorkload {
  FrontSetup setup;
  std::vector<std::string> answered;
  std::vector<std::string> blocked;
  std::vector<std::string> missing;
  // Name and type lines ("web.corp.internal A"), interleaving the kinds.
  std::vector<std::pair<std::string, std::uint16_t>> queries;
};
// `upstreams`, when not empty, replace the organisation's upstream URLs;
// `lists` are filter lists the whole organisation subscribes to.
FrontWorkload SynthWorkload(int devices, base::TimePoint now, std::vector<std::string> upstreams = {},
                            std::vector<std::string> lists = {});

// A hosts-format filter list of `n` distinct names of three labels ("0.0.0.0
// TAG17.d1f2.io", about 26 bytes a line), with comments and an ignored
// name; the names never meet the mesh's own.
std::string SynthHostsList(std::size_t n, std::string_view tag);

}  // namespace kestramar::dnssrv
