#pragma once
// Registration of agents as devices: what the control server passes in,
// what the approval page sees, the user codes of the interactive flow and
// what a registration asks of the device it creates or renews.
//
// The operations are members of Service (core.h).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/controlproto/proto.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/orgs.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// A register call as the control server hands it over.
struct RegisterInput {
  controlproto::MachineKey Machine;   // the channel's peer, authenticated by the channel
  controlproto::RegisterRequest Req;  // the agent's request as sent
  std::string IP;                     // the agent's client address
};

// A pending registration as the approval page shows it.
struct PendingRegistration {
  std::string UserCode;
  std::string Hostname;
  std::string OS;
  std::string OrgSlug;
  bool Stationary = false;
  base::TimePoint ExpiresAt{};
  friend bool operator==(const PendingRegistration&, const PendingRegistration&) = default;
};

// How long a pending registration waits for approval.
inline constexpr std::chrono::minutes kPendingRegistrationTTL{15};
// The letters of user codes: upper-case consonants without Y.
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

// A new user code: 8 letters, one per random byte (byte modulo 20), in two
// groups of four joined by "-".
std::string newUserCode();
// The user code letters of the given 8 bytes, formatted as newUserCode.
std::string userCodeOf(const unsigned char (&bytes)[8]);
// The canonical form of a typed code (blanks around it trimmed, "-" and " "
// removed, upper case, then "ABCD-EFGH"), or "" when it cannot be one.
std::string NormalizeUserCode(std::string_view typed);

// What upsertRegisteredDevice registers.
struct registeredDeviceInput {
  std::string Kind;  // of a new device
  std::string OwnerUserID;
  std::string MachineKey;  // "mkey:" text
  std::string NodeKey;     // "nodekey:" text
  std::string DiscoKey;    // "discokey:" text
  controlproto::Hostinfo Hostinfo;
  bool Approved = false;  // of a new device
  std::string ApprovedBy;
  bool Ephemeral = false;
  std::string AuthKeyID;
  std::chrono::seconds KeyTTL{0};  // zero or less: key expiry off
  std::vector<std::string> Flags;  // of a new device
  std::string NetworkID;
  audit::Actor Actor;
};

// The DeviceInfo of a device row of `org`: its addresses that parse (IPv4
// first), its key expiry when on, and whether it is approved.
controlproto::DeviceInfo deviceInfoOf(const sqlcgen::Org& org, const sqlcgen::GetDeviceRow& device);

// The enrolment hand-offs of gateway nodes and WireGuard agent nodes. The
// gateway area installs them; Register passes a node token or an
// enrolment token to them unchanged and answers what they answer.
struct EnrolmentHandOffs {
  std::function<base::Result<controlproto::RegisterResponse>(const base::Context&, const RegisterInput&)>
      SharedNode;
  std::function<base::Result<controlproto::RegisterResponse>(const base::Context&, const RegisterInput&)>
      WireGuard;
};

// What RegistrationStatus answers: the reply or the failure, and the id
// of the pending registration read (empty when there was none), on which
// the control server waits for "instance.registration".
struct RegistrationStatusReply {
  base::Result<controlproto::RegisterResponse> Reply;
  std::string PendingID;
};

}  // namespace kestramar::core
