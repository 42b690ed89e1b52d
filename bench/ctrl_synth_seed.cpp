// Prepares a data directory for ctrl_loadgen: a generated organisation
// (internal/policy/synth.h) written by the database writer, every device
// that runs an agent given the machine key of bench/ctrl_synth_keys.h, and
// a reusable pre-auth key of a network of its own for nodes that register.
//
//   ctrl_synth_seed <data dir> <master key, base64> <public URL> <devices> <ids file>
//
// Writes the devices that hold map streams to <ids file>, one a line: the
// id, a tab, and the body of the map request that repeats what the device's
// row holds (so that connecting writes nothing and changes no map), and
// prints "name=value" lines: org, auth_key, devices, an entry session for
// "/entry/check" (entry_node, entry_domain, entry_token; empty when no user
// may use a published domain), and what the load generator's rule changes
// need: an API token of an administrator (api_token), a server's service
// that neither everyone nor one team reaches (rule_resource), that team
// (rule_team, the team whose members' connecting devices come nearest to
// 1,000) and how many connecting devices its members hold (rule_team_devices),
// and the team whose members hold the most (rule_big_team, rule_big_team_devices).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ctrl_synth_keys.h"
#include "internal/control/db_writer.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/proto.h"
#include "internal/core/certificates.h"
#include "internal/core/device_live.h"
#include "internal/core/access_tokens.h"
#include "internal/core/auth_keys.h"
#include "internal/core/networks.h"
#include "internal/core/entry.h"
#include "internal/db/db.h"
#include "internal/policy/entry.h"
#include "internal/policy/policy.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

struct seeded {
  std::string org, auth_key;
  std::vector<std::string> ids;
  std::vector<std::string> requests;  // by ids: each device's map request
  // An entry session for "/entry/check": an entry node, the domain, the token.
  std::string entry_node, entry_domain, entry_token;
  // The rule changes of the load generator: an administrator's API token, a
  // team and a service no rule gives it or everyone.
  std::string api_token, rule_team, rule_resource, rule_big_team;
  int rule_team_devices = 0, rule_big_team_devices = 0;
};

// Devices whose agent connects: not the stacks and external exits that
// gateways run, nor the plain WireGuard devices that gateways host.
// A disco key of the device's own, from the fixtures' key of another name.
std::string synthDisco(const std::string& id) {
  const std::string node = policy::FixtureKey(id + "/disco").String();
  return "discokey:" + node.substr(node.find(':') + 1);
}

// The map request of a device whose agent tells the server nothing new: its
// row's host information, disco key, endpoints and home relay. Checked with
// the comparison the server makes, so that a difference shows here rather
// than as database writes and changed maps under load.
base::Result<std::string> unchangedRequest(const base::Context& ctx, core::Service& svc, store::Store& st,
                                           const std::string& org, const std::string& id) {
  KM_ASSIGN_OR_RETURN(auto row, st.Org(org).GetDevice(ctx, id));
  controlproto::MapRequest req;
  req.version = controlproto::kProtocolVersion;
  req.nodeKey = policy::FixtureKey(id);
  KM_ASSIGN_OR_RETURN(req.discoKey, controlproto::DiscoKey::Parse(row.DiscoKey));
  for (const auto& e : core::JSONStrings(row.Endpoints))
    if (auto ap = netip::AddrPort::Parse(e)) req.endpoints.push_back(*ap);
  req.homeRelay = row.HomeRelay;
  controlproto::Hostinfo& h = req.hostinfo;
  h.hostname = row.Hostname;
  h.os = row.OS;
  h.osVersion = row.OSVersion;
  h.agentVersion = row.AgentVersion;
  h.capabilities = core::JSONStrings(row.HostCapabilities);
  h.relayCert = row.RelayCert;
  if (row.Posture != "{}" && !row.Posture.empty()) {
    controlproto::Posture posture;
    KM_TRY(controlproto::FromJSON(row.Posture, posture));
    h.posture = posture;
  }
  for (const auto& c : core::JSONStrings(row.LocalCollisions))
    if (auto p = netip::Prefix::Parse(c)) h.collisions.push_back(*p);
  core::DeviceLive live;
  live.Hostinfo = h;
  live.DiscoKey = req.discoKey.String();
  live.Endpoints = req.endpoints;
  live.HomeRelay = req.homeRelay;
  KM_ASSIGN_OR_RETURN(bool stored, svc.DeviceLiveStored(ctx, org, id, live));
  if (!stored) {
    const core::liveTexts t = core::liveTexts::Of(live);
    return base::Fail(fmt::format(
        "the map request of device {} differs from its row: endpoints {} / {}, capabilities {} / {}, posture {} / "
        "{}, collisions {} / {}, disco {} / {}",
        id, t.Endpoints, row.Endpoints, t.Capabilities, row.HostCapabilities, t.Posture, row.Posture, t.Collisions,
        row.LocalCollisions, live.DiscoKey, row.DiscoKey));
  }
  return controlproto::ToJSON(req);
}

std::vector<std::string> agents(const policy::OrgRows& rows) {
  std::set<std::string> hosted;
  for (const auto& [id, w] : rows.WireGuard) hosted.insert(id);
  std::vector<std::string> out;
  for (const auto& d : rows.Devices) {
    if (d.Kind == policy::DeviceKind::kGatewayStack || d.Kind == policy::DeviceKind::kExternalExit) continue;
    if (hosted.contains(d.ID) || d.Blocked) continue;
    out.push_back(d.ID);
  }
  return out;
}

// The team whose members hold nearest to 1,000 of the connecting devices,
// and a server's service that no rule gives to that team or to everyone:
// a rule giving it to the team changes those devices' maps and its host's,
// one giving it to everyone every map.
base::Status pickRuleChange(const policy::OrgRows& rows, seeded& out) {
  const std::set<std::string> connecting(out.ids.begin(), out.ids.end());
  std::map<std::string, int> owned;  // user id: connecting devices
  for (const auto& d : rows.Devices)
    if (connecting.contains(d.ID) && !d.OwnerUserID.empty()) ++owned[d.OwnerUserID];
  std::map<std::string, int> team_devices;
  for (const auto& [user, m] : rows.Memberships)
    if (!m.TeamID.empty()) team_devices[m.TeamID] += owned[user];
  for (const auto& [team, n] : team_devices) {
    if (out.rule_team.empty() || std::abs(n - 1000) < std::abs(out.rule_team_devices - 1000)) {
      out.rule_team = team;
      out.rule_team_devices = n;
    }
    if (n > out.rule_big_team_devices) {
      out.rule_big_team = team;
      out.rule_big_team_devices = n;
    }
  }
  for (const auto& app : rows.Apps) {
    if (app.Kind != policy::AppKind::kApp || app.HostDevice.empty() || !connecting.contains(app.HostDevice)) continue;
    const bool given = std::any_of(rows.AccessRules.begin(), rows.AccessRules.end(), [&](const policy::AccessRule& r) {
      return r.AppID == app.ID && (r.Subject.Everyone || r.Subject.TeamID == out.rule_team ||
                                   r.Subject.TeamID == out.rule_big_team);
    });
    if (!given) {
      out.rule_resource = app.ID;
      return base::Ok();
    }
  }
  return base::Fail("no server's service for the rule changes");
}

base::Result<seeded> Seed(const base::Context& ctx, core::Service& svc, store::Store& st, int devices) {
  policy::SynthOptions o;
  o.devices = devices;
  o.now = store::SystemNow();
  KM_ASSIGN_OR_RETURN(policy::SynthOrg synth,
                      control::testing::WriteSynth(ctx, st, o, {.now_ms = base::UnixMillis(o.now)}));
  seeded out;
  out.org = synth.rows.Org.ID;
  out.ids = agents(synth.rows);
  // One transaction for every machine key, and a disco key for the agents
  // that have none (an agent always tells one).
  KM_TRY(st.DB.Writer().ExecContext(ctx, "BEGIN", {}));
  for (const auto& id : out.ids) {
    const db::Value args[] = {bench::SynthMachine(id).Public().String(), id, synthDisco(id)};
    if (auto set = st.DB.Writer().ExecContext(
            ctx,
            "UPDATE devices SET machine_key = ?1, disco_key = CASE WHEN disco_key = '' THEN ?3 ELSE disco_key END "
            "WHERE id = ?2",
            args);
        !set) {
      IgnoreFailure(st.DB.Writer().ExecContext(ctx, "ROLLBACK", {}), "the write failed already");
      return base::Fail(set.error());
    }
  }
  KM_TRY(st.DB.Writer().ExecContext(ctx, "COMMIT", {}));
  for (const auto& id : out.ids) {
    KM_ASSIGN_OR_RETURN(std::string req, unchangedRequest(ctx, svc, st, out.org, id));
    out.requests.push_back(std::move(req));
  }

  // Registered nodes join a network of their own with a reusable key.
  authn::Principal owner;
  owner.Kind = authn::kKindUser;
  owner.OrgID = out.org;
  owner.Role = authz::Role("owner");
  owner.UserID = synth.rows.Users.front().ID;
  owner.SessionID = "seed";
  KM_ASSIGN_OR_RETURN(auto network, svc.CreateNetwork(ctx, owner, "loadgen", "", std::nullopt));
  core::AuthKeyInput key;
  key.Description = "loadgen";
  key.Reusable = true;
  key.ExpiresAt = store::SystemNow() + std::chrono::hours(24);
  key.NetworkID = network.ID;
  KM_ASSIGN_OR_RETURN(auto issued, svc.CreateAuthKey(ctx, owner, key));
  out.auth_key = issued.Token;

  KM_TRY(pickRuleChange(synth.rows, out));
  KM_ASSIGN_OR_RETURN(auto account, svc.CreateServiceAccount(ctx, owner, "loadgen", "owner",
                                                              store::SystemNow() + std::chrono::hours(24)));
  out.api_token = account.Token;

  // The first published domain that some user may use, with an entry node
  // whose compiled map serves it (an entry node acts only for the domains
  // its map lists) and whose agent connects.
  const std::set<std::string> connecting(out.ids.begin(), out.ids.end());
  std::vector<std::string> entry_nodes;
  for (const auto& [id, n] : synth.rows.OrgNodes)
    if (n.EntryEnabled && connecting.contains(id)) entry_nodes.push_back(id);
  auto snap = policy::BuildSnapshot(synth.rows);
  const policy::Compiled compiled = policy::Compile(*snap, o.now, &entry_nodes);
  auto serving = [&](const std::string& domain_id) -> std::string {
    for (const auto& [id, nm] : compiled.maps) {
      if (!nm.services.entry) continue;
      for (const auto& d : nm.services.entry->domains)
        if (d.id == domain_id) return id;
    }
    return {};
  };
  for (const auto& d : synth.rows.Domains) {
    if (!d.External || !d.Verified || d.InternalOnly || !out.entry_token.empty()) continue;
    const std::string node = serving(d.ID);
    if (node.empty()) continue;
    for (const auto& u : synth.rows.Users) {
      if (!policy::EntryAccessUntil(*snap, u.ID, d.ID, o.now).ok) continue;
      KM_ASSIGN_OR_RETURN(std::string code, svc.Certificates().IssueEntryCode(ctx, out.org, u.ID, d.ID));
      KM_ASSIGN_OR_RETURN(core::EntryLogin login, svc.Certificates().RedeemEntryCode(ctx, code, d.FQDN));
      out.entry_node = node;
      out.entry_domain = d.FQDN;
      out.entry_token = login.Token;
      break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: ctrl_synth_seed <data dir> <master key> <public URL> <devices> <ids file>\n");
    return 2;
  }
  seeded out;
  const int devices = std::atoi(argv[4]);
  auto st = testutil::WithService(argv[1], argv[2], argv[3],
                                  [&](const base::Context& ctx, core::Service& svc, store::Store& s) -> base::Status {
                                    KM_ASSIGN_OR_RETURN(out, Seed(ctx, svc, s, devices));
                                    return base::Ok();
                                  });
  if (!st) {
    std::fprintf(stderr, "ctrl_synth_seed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::ofstream ids(argv[5]);
  for (std::size_t i = 0; i < out.ids.size(); ++i) ids << out.ids[i] << '\t' << out.requests[i] << '\n';
  std::printf(
      "org=%s\nauth_key=%s\ndevices=%zu\nentry_node=%s\nentry_domain=%s\nentry_token=%s\napi_token=%s\n"
      "rule_team=%s\nrule_team_devices=%d\nrule_big_team=%s\nrule_big_team_devices=%d\nrule_resource=%s\n",
      out.org.c_str(), out.auth_key.c_str(), out.ids.size(), out.entry_node.c_str(), out.entry_domain.c_str(),
      out.entry_token.c_str(), out.api_token.c_str(), out.rule_team.c_str(), out.rule_team_devices,
      out.rule_big_team.c_str(), out.rule_big_team_devices,
      out.rule_resource.c_str());
  return ids ? 0 : 1;
}
