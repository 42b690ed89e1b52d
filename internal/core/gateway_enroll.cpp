// Enrolment of an instance gateway's agent with the gateway's node token,
// the reset that issues a new token, and the live state the enrolled
// gateway reports.

#include <string>

#include "internal/audit/audit.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/relay_pin.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/registration.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/events/events.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

// The same answer serves a token that does not parse, one that names no gateway and one with a
// wrong secret, so the caller cannot tell which of the three it was.
base::Failure invalidNodeToken() {
  return controlproto::ToFailure(
      {std::string(controlproto::kInvalidNodeToken), std::string(controlproto::kMsgInvalidNodeToken)});
}

}  // namespace

// A refusal by refuseBuiltin ends the call before a token is made or a row is touched.
Result<std::string> Service::ResetSharedGatewayEnrollment(const base::Context& ctx, std::string_view id,
                                                          const audit::Actor& actor) {
  KM_TRY(refuseBuiltin(ctx, id));
  return resetGatewayEnrollment(ctx, id, actor);
}

Result<std::string> Service::resetGatewayEnrollment(const base::Context& ctx, std::string_view id,
                                                    const audit::Actor& actor) {
  // The token carries the gateway's id beside a secret, so enrolment can find the row by id. Only
  // the hash of the secret goes into the row; the full text leaves through the return value alone.
  const secrets::Token token = secrets::NewTokenWithID(kNodeTokenKind, id);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::int64_t changed,
                        tx.Instance().ResetSharedGatewayEnrollment(
                            ctx, {.EnrollmentTokenHash = secrets::HashSecret(token.secret),
                                  .UpdatedAt = tx.NowMillis(),
                                  .ID = std::string(id)}));
    // No row changed means no gateway has this id; failing here also skips the key clearing, the
    // event and the audit entry.
    if (changed == 0) return base::Fail(ErrNotFound("gateway"));
    // The stack keys are cleared in the same write that replaces the token hash, so the two
    // changes belong together.
    KM_TRY(tx.Auth().ClearGatewayStackKeys(ctx, std::string(id)));
    emitGatewayChanged(ctx, tx, id);
    return audit::Instance(ctx, tx, actor, "shared_gateway.reset_enrollment", "shared_gateway", id);
  }));
  // Reached only after the write succeeded, so a caller never receives a token whose hash was not
  // stored.
  return token.Text();
}

// Finds the gateway by the id inside the token, checks the secret, and binds the calling machine
// if the gateway is still pending. The machine already bound may call again with the current
// token: it skips the binding, its event and its audit entry, and gets the same answer. A node key
// that changed in between is not stored here but by UpdateSharedGatewayLive.
Result<controlproto::RegisterResponse> Service::enrollSharedNode(const base::Context& ctx, const RegisterInput& in) {
  // An installed hand-off takes the enrolment over (tests of the register
  // roads install one).
  if (auto h = enrolments_.load(std::memory_order_acquire); h && h->SharedNode) return h->SharedNode(ctx, in);

  auto token = secrets::ParseToken(unicode::TrimSpace(in.Req.nodeToken), kNodeTokenKind);
  if (!token) return base::Fail(invalidNodeToken());
  const std::string machine = in.Machine.String();
  sqlcgen::SharedGateway gateway;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    auto row = q.GetSharedGateway(ctx, token->id);
    if (!row) {
      // Only a missing row counts as a bad token; other database errors are passed on as they are.
      if (row.error().Is(db::kNoRows)) return base::Fail(invalidNodeToken());
      return base::Fail(row.error());
    }
    // The secret is checked before the machine key and status, so a caller without it does not
    // learn whether the gateway is enrolled.
    if (!secrets::VerifySecret(token->secret, row->EnrollmentTokenHash.value_or(""))) {
      return base::Fail(invalidNodeToken());
    }
    if (row->MachineKey != machine) {
      const auto already = [] {
        return base::Fail(controlproto::ToFailure({std::string(controlproto::kNodeAlreadyEnrolled),
                                                   std::string(controlproto::kMsgNodeAlreadyEnrolled)}));
      };
      // A gateway that has left "pending" does not move to another machine.
      if (row->Status != "pending") return already();
      auto enrolled = q.EnrollSharedGateway(ctx, {.MachineKey = machine,
                                                  .PublicKey = in.Req.nodeKey.String(),
                                                  .UpdatedAt = tx.NowMillis(),
                                                  .ID = row->ID});
      if (!enrolled) {
        // The machine key is unique: this machine is bound to another gateway.
        if (enrolled.error().message().find("UNIQUE") == std::string::npos) return base::Fail(enrolled.error());
        return base::Fail(controlproto::ToFailure(
            {std::string(controlproto::kMachineInUse), std::string(controlproto::kMsgMachineOtherGateway)}));
      }
      // An update that matched no row is answered like a gateway that is no longer pending.
      if (*enrolled == 0) return already();
      tx.Emit(events::kRelays, "", "");
      KM_TRY(audit::Instance(ctx, tx, audit::Actor{"system", "", "node enrollment", in.IP, ""},
                             "shared_gateway.enroll", "shared_gateway", row->ID, {{"name", row->Name}}));
    }
    // Read again so that the response is built from the row as it stands after a binding; a
    // repeated call takes this path too.
    KM_ASSIGN_OR_RETURN(gateway, q.GetSharedGateway(ctx, row->ID));
    return base::Ok();
  }));
  controlproto::RegisterResponse out;
  out.state = "registered";
  out.sharedNode = controlproto::SharedNode{gateway.ID, gateway.Name};
  return out;
}

// Stores what the gateway reports and returns whether its node key or relay pin differs from the
// stored one. A report with the same key and pin but a newer agent version is written too, yet
// returns false.
Result<bool> Service::UpdateSharedGatewayLive(const base::Context& ctx, std::string_view id,
                                              const controlproto::NodeKey& node,
                                              const controlproto::Hostinfo& hostinfo) {
  bool changed = false;
  const std::string node_key = node.String();
  // A pin that is not one is kept as none: the gateway then offers no
  // relay region, and nodes are never given a pin no certificate matches.
  const std::optional<std::string> pin = controlproto::RelayPinOf(hostinfo.relayCert);
  if (!pin) Log.Warn("ignored a malformed relay pin", {{"gateway", std::string(id)}});
  const std::string relay_cert = pin.value_or("");
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    KM_ASSIGN_OR_RETURN(const auto row, q.GetSharedGateway(ctx, id));
    // Compared before the update below, inside the same write, since afterwards the old values are
    // gone. Routine reports thus renew LastSeenAt without raising a relay event.
    changed = row.PublicKey != node_key || row.RelayCert != relay_cert;
    if (changed) tx.Emit(events::kRelays, "", "");
    return q.UpdateSharedGatewayLive(ctx, {.PublicKey = node_key,
                                           .RelayCert = relay_cert,
                                           .Version = hostinfo.agentVersion,
                                           .LastSeenAt = tx.NowMillis(),
                                           .ID = std::string(id)});
  }));
  return changed;
}

}  // namespace kestramar::core
