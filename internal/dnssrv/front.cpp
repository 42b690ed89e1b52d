/*
 * Puts a DNS answerer behind transport handlers with a fixed snapshot, device and time, and builds
 * the synthetic load to query it with. SynthWorkload sorts names by the policy's own verdicts, and
 * the setup it returns is what FrontHandler reads on each query.
 */
#include "internal/dnssrv/front.h"

#include <iterator>

#include <fmt/format.h>

#include "internal/policy/builder.h"
#include "internal/policy/dns.h"
#include "internal/policy/synth.h"

namespace kestramar::dnssrv {

dns::Handlers FrontHandler(const Server& answerer, const FrontSetup& setup) {
  return {
      .now = [&answerer, &setup](const base::Context& ctx, dns::Message& query, dns::Message& reply) {
        // The policy is judged at the fixed setup.now, not at the time of the query, so repeated
        // runs see the same rules in force.
        return answerer.AnswerNow(ctx, *setup.snapshot, setup.org, setup.device, query, setup.now, reply)
                   ? dns::Immediate::kReply
                   : dns::Immediate::kLater;
      },
      .later = [&answerer, &setup](const base::Context& ctx, dns::Message& query,
                                   dns::Message& reply) -> base::Task<bool> {
        // Answer turns failures into reply messages too, so there is always a reply to send.
        co_await answerer.Answer(ctx, *setup.snapshot, setup.org, setup.device, query, setup.now, reply);
        co_return true;
      },
  };
}

std::string SynthHostsList(std::size_t n, std::string_view tag) {
  std::string out;
  out.reserve(n * 26);
  out += "# generated block list\n127.0.0.1 localhost\n";
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) out += "# section\n";
    // The counter in the first label keeps names distinct even where the hashed second label
    // repeats: i = 1 with tag "t" gives t1.d78394.io.
    fmt::format_to(std::back_inserter(out), "0.0.0.0 {}{}.d{:x}.io\n", tag, i, i * 2654435761u % 0xfffffu);
  }
  return out;
}

FrontWorkload SynthWorkload(int devices, base::TimePoint now, std::vector<std::string> upstreams,
                            std::vector<std::string> lists) {
  policy::SynthOptions opt;
  opt.devices = devices;
  opt.now = now;
  policy::SynthOrg org = policy::Synthesize(opt);
  if (!upstreams.empty()) org.rows.Upstreams = std::move(upstreams);
  for (std::string& list : lists) {
    policy::Subscription sub;
    // Copied before the next line moves the string away.
    sub.ListID = list;
    sub.ListName = std::move(list);
    sub.Scope = "org";
    sub.Created = now;
    org.rows.Subscriptions.push_back(std::move(sub));
  }
  FrontWorkload w;
  w.setup.device = org.client;
  w.setup.now = now;
  w.setup.org = org.rows.Org.ID;
  std::string owner;
  for (const policy::Device& d : org.rows.Devices) {
    if (d.ID == org.client) owner = d.OwnerUserID;
  }
  // A personal rule of the asking device's owner makes the blocked names.
  if (!owner.empty()) org.rows.DNSRules.emplace_back(owner, policy::DNSRule{"*.blocked.test", false});
  // Consumes the rows, so the rule and subscriptions must be added, and the organisation's ID
  // read, before this.
  w.setup.snapshot = policy::BuildSnapshot(std::move(org.rows));
  const policy::OrgState& s = *w.setup.snapshot;
  for (policy::DevIdx i = 0; i < s.DeviceCount(); ++i) {
    std::string name = dns::Lower(s.DeviceAt(i).Name) + ".corp.internal.";
    // Passing no filters keeps the subscribed lists from affecting how names are sorted.
    policy::Verdict v = policy::Resolve(s, w.setup.device, name, now, false, nullptr);
    if (v.kind == policy::VerdictKind::Answer && !v.addrs.empty() && w.answered.size() < 200) {
      w.answered.push_back(name);
    } else if (v.kind == policy::VerdictKind::NXDomain && w.missing.size() < 200) {
      w.missing.push_back(name);
    }
  }
  for (int k = 0; k < 200; ++k) w.blocked.push_back(fmt::format("ads{}.blocked.test.", k));
  // Always 200, since blocked has 200 names and the others are capped there; shorter lists wrap
  // around.
  const std::size_t n = std::max({w.answered.size(), w.missing.size(), w.blocked.size()});
  for (std::size_t k = 0; k < n; ++k) {
    if (!w.answered.empty()) {
      w.queries.emplace_back(w.answered[k % w.answered.size()], dns::kTypeA);
      // The stride of 7 separates the AAAA name from the A name: with 50 names, k = 3 asks A for
      // name 3 and AAAA for name 21.
      w.queries.emplace_back(w.answered[(k * 7) % w.answered.size()], dns::kTypeAAAA);
    }
    w.queries.emplace_back(w.blocked[k % w.blocked.size()], dns::kTypeA);
    if (!w.missing.empty()) w.queries.emplace_back(w.missing[k % w.missing.size()], dns::kTypeA);
  }
  return w;
}

}  // namespace kestramar::dnssrv
