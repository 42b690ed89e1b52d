#include "internal/core/testing.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <latch>

#include "internal/controlproto/json.h"
#include "internal/core/certificates.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/test_util.h"
#include "internal/store/scopes.h"

namespace kestramar::core::testing {

// Wakes the waiters in WaitForLogouts although the logout count is unchanged; their condition
// sends them back to sleep.
void RecordingHooks::Record(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<RecordingHooks::Call> RecordingHooks::CallsOf(std::string_view hook) const {
  std::vector<Call> out;
  for (auto& c : Calls())
    if (c.hook == hook) out.push_back(std::move(c));
  return out;
}

// `n` is the total since this object was made, not a number of further logouts. A logout counts
// once it has begun, even if its delivery is still blocked. There is no time limit, so the call
// hangs if fewer than `n` arrive.
void RecordingHooks::WaitForLogouts(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return logouts_ >= n; });
}

// The hooks capture `this`, so this object must outlive their use by `svc`. The answers are read
// at the time of each call, which lets a test change them after Install; they are read outside the
// mutex, so change them only while no hook can be running.
void RecordingHooks::Install(Service& svc) {
  svc.SetGatewayPinger([this](const base::Context&, const std::string& org, const std::string& address) {
    Record({"ping", org, address});
    return ping;
  });
  svc.SetAvailability([this](const base::Context&, const std::string& org) {
    Record({"availability", org, ""});
    return unavailable;
  });
  svc.SetWireGuardOnly([this](const base::Context&, const std::string& org, const std::string& user) {
    Record({"wireguard_only", org, user});
    return wireguard_only;
  });
  svc.SetNetworkDialer([this](const base::Context&, const std::string& org, const std::string& resource,
                              std::uint16_t port) -> base::Result<http::ByteStreamPtr> {
    // Target and port are kept as one string, such as "r1:443" for resource "r1" and port 443. The
    // dial then fails whatever the target.
    Record({"dial", org, fmt::format("{}:{}", resource, port)});
    return base::Fail("no mesh in tests");
  });
  svc.SetLogoutDelivery([this](const base::Context& ctx, const std::string& org, const std::string& session) {
    {
      // Call and count change under one lock, so whoever sees the count reach n also finds the n
      // calls in the list. Record would release the lock between the two.
      std::lock_guard lock(mu_);
      calls_.push_back({"logout", org, session});
      ++logouts_;
    }
    changed_.notify_all();
    if (!logout_waits_for_cancel) return logout_result;
    // Holds the delivery until its context is cancelled. `registration` is declared after `ended`
    // and so destroyed before it. The mutex is not held during the wait, so other hooks can still
    // record.
    std::latch ended(1);
    auto registration = ctx.OnCancel([&] { ended.count_down(); });
    ended.wait();
    std::lock_guard lock(mu_);
    ++logouts_cancelled_;
    return base::Status(base::Fail(*ctx.Err()));
  });
}

// A second answer for the same name and type replaces the first. An empty list is an answer too:
// the name then exists without records of that type.
void FakeDNS::Answer(std::string fqdn, DNSType type, std::vector<std::string> records) {
  std::lock_guard lock(mu_);
  answers_[{std::move(fqdn), type}] = std::move(records);
}

// A negative `rcode` stands for no reply at all and comes back as a timeout; any other value is
// returned as the response code. It applies to every question put to that server.
void FakeDNS::FailServer(std::string server, int rcode) {
  std::lock_guard lock(mu_);
  failing_[std::move(server)] = rcode;
}

std::vector<std::string> FakeDNS::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

// Checks a failing server first, then the answers, which are the same whichever server is asked.
// The question is noted before either, so failed attempts show up in Questions() as well.
base::Result<DNSAnswer> FakeDNS::Exchange(const base::Context&, const std::string& server,
                                          std::string_view fqdn, DNSType type,
                                          std::chrono::milliseconds) const {
  // Indexed by the value of DNSType, so the order must follow that enum, and a new type needs an
  // entry here.
  static constexpr const char* kTypes[] = {"A", "AAAA", "TXT", "CNAME"};
  std::lock_guard lock(mu_);
  questions_.push_back(fmt::format("{} {} {}", server, fqdn, kTypes[static_cast<int>(type)]));
  if (auto it = failing_.find(server); it != failing_.end()) {
    if (it->second < 0) return base::Fail("i/o timeout");
    return DNSAnswer{it->second, {}, {}};
  }
  // A CNAME given for the name answers its A and AAAA questions too.
  std::string cname;
  if (type != DNSType::kTXT) {
    if (auto c = answers_.find({std::string(fqdn), DNSType::kCNAME}); c != answers_.end() && !c->second.empty()) {
      cname = c->second.front();
    }
  }
  auto it = answers_.find({std::string(fqdn), type});
  // With only a CNAME to "b.test" given, an A question yields kNoError, no records and cname
  // "b.test". With neither an answer nor a CNAME it yields kNXDomain, even if the name has records
  // of another type.
  if (it == answers_.end() && cname.empty()) return DNSAnswer{DNSAnswer::kNXDomain, {}, {}};
  return DNSAnswer{DNSAnswer::kNoError, it == answers_.end() ? std::vector<std::string>{} : it->second, cname};
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a record in failure
// messages.
void PrintTo(const AuditRecord& r, std::ostream* os) {
  *os << "{" << r.action << " by " << r.actor.Type << ":" << r.actor.ID << " (" << r.actor.Name << ", "
      << r.actor.IP << ") on " << r.target_type << ":" << r.target_id << " " << r.details << "}";
}

// Compares values, not text: {"a":1,"b":2} equals {"b":2,"a":1}, while the order inside arrays
// counts. Input that does not parse equals nothing, not even itself.
bool SameJSON(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const boost::json::value va = boost::json::parse(a, ea);
  const boost::json::value vb = boost::json::parse(b, eb);
  return !ea && !eb && va == vb;
}

// An empty result means a match. The action is compared in any case, the other parts only if
// `want` sets them, and all differences are gathered, joined by "; ", instead of stopping at the
// first.
std::string AuditMismatch(const AuditRecord& r, const AuditWant& want) {
  std::string why;
  auto differs = [&](std::string_view what, const std::string& got, const std::string& wanted) {
    if (got != wanted)
      why += fmt::format("{}{} is \"{}\", not \"{}\"", why.empty() ? "" : "; ", what, got, wanted);
  };
  differs("action", r.action, want.action);
  // An actor is compared in full once given: a field left empty in `want` demands an empty one in
  // the record.
  if (want.actor) {
    differs("actor type", r.actor.Type, want.actor->Type);
    differs("actor id", r.actor.ID, want.actor->ID);
    differs("actor name", r.actor.Name, want.actor->Name);
    differs("actor address", r.actor.IP, want.actor->IP);
    differs("support access id", r.actor.SupportAccessID, want.actor->SupportAccessID);
  }
  if (want.target_type) differs("target type", r.target_type, *want.target_type);
  if (want.target_id) differs("target id", r.target_id, *want.target_id);
  if (want.details && !SameJSON(r.details, *want.details)) differs("details", r.details, *want.details);
  return why;
}

namespace {

// Reads columns by position, so each query passed in must select the same eight in the same order.
// The support access id has no column of its own and is taken from the details; if these are no
// JSON object or lack the id, it stays empty.
std::vector<AuditRecord> ReadAudit(db::DBTX& db, std::string_view sql, std::vector<db::Value> args) {
  std::vector<AuditRecord> out;
  Must(db.QueryContext(base::Context::Background(), sql, args, [&](const db::Row& row) -> base::Status {
    AuditRecord r;
    r.action = row.Text(0);
    r.actor = {row.Text(1), row.Text(2), row.Text(3), row.Text(4), ""};
    r.target_type = row.Text(5);
    r.target_id = row.Text(6);
    r.details = row.Text(7);
    boost::system::error_code ec;
    const boost::json::value details = boost::json::parse(r.details, ec);
    if (!ec && details.is_object()) {
      if (const auto* id = details.as_object().if_contains("support_access_id"); id && id->is_string()) {
        r.actor.SupportAccessID = std::string(id->as_string());
      }
    }
    out.push_back(std::move(r));
    return base::Ok();
  }));
  return out;
}

std::vector<std::string> Actions(const std::vector<AuditRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.action);
  return out;
}

}  // namespace

// This accessor and the two after it return references into the running service, not copies, so
// they must not be kept beyond the life of `svc_`.
ConcurrentMap<signer>& DomainTest::Signers() { return svc_->OIDCProvider().signers_; }
acmeLocks& DomainTest::AcmeLocks() { return svc_->Certificates().locks_; }
acmeChallenges& DomainTest::AcmeTXT() { return svc_->Certificates().acmeTXT_; }

// Records with an equal timestamp fall back to rowid, that is to the order of insertion. Tests
// that compare the sequence of actions need this.
std::vector<AuditRecord> DomainTest::AuditRecords(const std::string& org) {
  return ReadAudit(db_->Writer(),
                   "SELECT action, actor_type, actor_id, actor_name, ip, target_type, target_id, details "
                   "FROM audit_events WHERE org_id = ?1 ORDER BY ts, rowid",
                   {org});
}

std::vector<AuditRecord> DomainTest::InstanceAuditRecords() {
  return ReadAudit(db_->Writer(),
                   "SELECT action, actor_type, actor_id, actor_name, ip, target_type, target_id, details "
                   "FROM instance_audit_events ORDER BY ts, rowid",
                   {});
}

std::vector<std::string> DomainTest::AuditActions(const std::string& org) {
  return Actions(AuditRecords(org));
}

std::vector<std::string> DomainTest::InstanceAuditActions() { return Actions(InstanceAuditRecords()); }

// ---- Instance gateways.

ControlDriver::Reply ControlDriver::ErrorReply(const base::Failure& f) {
  // A protocol error keeps its own status; a service Error keeps status, code and message but
  // loses its field. Anything else becomes a general 500 that does not show the underlying
  // message.
  if (const auto* e = controlproto::AsError(f)) return {e->HTTPStatus(), controlproto::ToJSON(*e)};
  if (const Error* e = AsError(f)) return {e->Status, controlproto::ToJSON(controlproto::Error{e->Code, e->Message})};
  return {500, controlproto::ToJSON(controlproto::Error{std::string(controlproto::kInternal),
                                                        std::string(controlproto::kMsgInternal)})};
}

ControlDriver::Reply ControlDriver::RegisterReply(const base::Context& ctx, const RegisterInput& in) {
  auto r = svc_.Register(ctx, in);
  if (!r) return ErrorReply(r.error());
  return {200, controlproto::ToJSON(*r)};
}

ControlDriver::Reply ControlDriver::Stack(const base::Context& ctx, const controlproto::MachineKey& machine,
                                          std::string_view body) {
  const auto fail = [](std::string_view code, std::string_view message) {
    return ErrorReply(controlproto::ToFailure({std::string(code), std::string(message)}));
  };
  controlproto::StackRequest req;
  // A body that parses but carries an all-zero node key is refused like one that does not parse.
  if (!controlproto::FromJSON(body, req) || req.nodeKey.IsZero()) {
    return fail(controlproto::kInvalidRequest, controlproto::kMsgInvalidStackRequest);
  }
  auto gateway = svc_.Store.Instance().GetSharedGatewayByMachineKey(ctx, machine.String());
  if (!gateway) {
    // Organisation devices (external exits) are not driven here.
    return fail(controlproto::kRegistrationDenied, controlproto::kMsgMayNotDoThat);
  }
  if (gateway->Status != "active") return fail(controlproto::kNotRegistered, controlproto::kMsgGatewayDisabled);
  std::string org = req.ref;
  std::string vpn;
  // For a shared VPN the reference is split at the first slash: "o1/v2" gives org "o1" and vpn
  // "v2". Without a slash the whole text is the org and the vpn stays empty. For an entry stack
  // the reference is the org as it stands.
  if (req.kind == kStackSharedVPN) {
    const auto slash = req.ref.find('/');
    org = req.ref.substr(0, slash);
    vpn = slash == std::string::npos ? "" : req.ref.substr(slash + 1);
  } else if (req.kind != kStackEntry) {
    return fail(controlproto::kRegistrationDenied, controlproto::kMsgMayNotDoThat);
  }
  auto r = svc_.RegisterGatewayStack(ctx, *gateway, org, vpn, req.nodeKey, req.discoKey);
  if (!r) return ErrorReply(r.error());
  return {200, controlproto::ToJSON(*r)};
}

ControlDriver::Reply ControlDriver::GatewayMapStacks(const base::Context& ctx, const controlproto::MachineKey& machine,
                                                     const controlproto::NodeKey& node,
                                                     const controlproto::Hostinfo& hostinfo) {
  const auto q = svc_.Store.Instance();
  auto gateway = q.GetSharedGatewayByMachineKey(ctx, machine.String());
  if (!gateway) return ErrorReply(gateway.error());
  if (auto live = svc_.UpdateSharedGatewayLive(ctx, gateway->ID, node, hostinfo); !live) {
    return ErrorReply(live.error());
  }
  // The row read above predates the live update, so it is read again before status and key are
  // judged.
  gateway = q.GetSharedGateway(ctx, gateway->ID);
  if (!gateway) return ErrorReply(gateway.error());
  // A disabled gateway and a node key other than the stored one get the same reply.
  if (gateway->Status != "active" || gateway->PublicKey != node.String()) {
    return ErrorReply(controlproto::ToFailure({std::string(controlproto::kNotRegistered),
                                               std::string(controlproto::kMsgGatewayDisabled)}));
  }
  std::string body = "[";
  // A gateway with none of these three flags is no error: it gets status 200 and "[]".
  if (gateway->EntryEnabled == 1 || gateway->ExitEnabled == 1 || gateway->Builtin == 1) {
    auto stacks = svc_.GatewayStacks(ctx, *gateway);
    if (!stacks) return ErrorReply(stacks.error());
    for (const auto& s : *stacks) {
      // A body longer than the opening bracket already holds a stack, so a comma goes before each
      // one but the first.
      if (body.size() > 1) body += ',';
      controlproto::AppendJSON(body, s);
    }
  }
  body += ']';
  return {200, body};
}

}  // namespace kestramar::core::testing
