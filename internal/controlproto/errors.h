#pragma once
// The error reply of every control route, and the catalogue of its codes
// with their HTTP statuses.

#include <string>
#include <string_view>

#include "platform/base/failure.h"

namespace kestramar::controlproto {

// The body of every failed control request. As an error value its text is
// code + ": " + message.
struct Error {
  std::string code;
  std::string message;

  std::string Text() const { return code + ": " + message; }
  // The HTTP status of the reply that carries this error: the catalogue's
  // status for its code (and, for "machine_in_use", its message), 400 for a
  // code the catalogue does not list.
  int HTTPStatus() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// A Failure whose text is e.Text() and whose payload is `e`.
base::Failure ToFailure(Error e);
// The Error that a failure carries (directly, through wrapping or down its
// chain of causes), or null.
const Error* AsError(const base::Failure& f);

// Codes.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kNotRegistered = "not_registered";
inline constexpr std::string_view kNodeKeyInUse = "node_key_in_use";
inline constexpr std::string_view kMachineInUse = "machine_in_use";
inline constexpr std::string_view kInvalidAuthKey = "invalid_auth_key";
inline constexpr std::string_view kInvalidNodeToken = "invalid_node_token";
inline constexpr std::string_view kNodeAlreadyEnrolled = "node_already_enrolled";
inline constexpr std::string_view kRegistrationDenied = "registration_denied";
inline constexpr std::string_view kRegistrationExpired = "registration_expired";
inline constexpr std::string_view kNotServing = "not_serving";
inline constexpr std::string_view kNotGateway = "not_gateway";
inline constexpr std::string_view kNotARelay = "not_a_relay";
inline constexpr std::string_view kSessionInvalid = "session_invalid";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInternal = "internal";

// Fixed messages.
inline constexpr std::string_view kMsgNodeKeyMissing = "node key missing";
inline constexpr std::string_view kMsgInvalidStackRequest = "invalid stack request";
inline constexpr std::string_view kMsgInvalidAddress = "invalid address";
inline constexpr std::string_view kMsgInvalidPeerAddress = "invalid peer address";
inline constexpr std::string_view kMsgInvalidChallenge = "invalid challenge";
inline constexpr std::string_view kMsgInvalidDNSMessage = "invalid DNS message";
inline constexpr std::string_view kMsgUnknownStorageOp = "unknown storage operation";
inline constexpr std::string_view kMsgUnsupportedVersion = "the server does not support this agent version";
inline constexpr std::string_view kMsgNotRegistered = "this machine is not registered";
inline constexpr std::string_view kMsgNodeKeyChanged = "the node key changed; log in again";
inline constexpr std::string_view kMsgGatewayDisabled = "this gateway is disabled";
inline constexpr std::string_view kMsgStackNotRegistered = "the stack is not registered";
inline constexpr std::string_view kMsgNodeKeyOtherMachine = "the node key is registered to another machine";
inline constexpr std::string_view kMsgNodeKeyInUse = "the node key is in use";
inline constexpr std::string_view kMsgMachineOtherDevice = "this machine is registered as another device";
inline constexpr std::string_view kMsgMachineOtherGateway = "this machine is already enrolled as another gateway";
inline constexpr std::string_view kMsgInvalidAuthKey = "the auth key is invalid, expired, revoked or already used";
inline constexpr std::string_view kMsgInvalidEnrollToken = "the enrollment token is invalid or already used";
inline constexpr std::string_view kMsgInvalidNodeToken = "the node token is invalid";
inline constexpr std::string_view kMsgNodeAlreadyEnrolled = "this node token was already used by another machine";
inline constexpr std::string_view kMsgRegistrationDenied = "the registration was denied";
inline constexpr std::string_view kMsgMayNotDoThat = "this machine may not do that";
inline constexpr std::string_view kMsgNodeNotServingDomain = "this node does not serve the domain";
inline constexpr std::string_view kMsgDeviceNotServingDomain = "this device does not serve the domain";
inline constexpr std::string_view kMsgNodeNotServingName = "this node does not serve the name";
inline constexpr std::string_view kMsgDeviceNotActive = "the device is not active";
inline constexpr std::string_view kMsgNoPendingRegistration = "no pending registration";
inline constexpr std::string_view kMsgRegistrationCodeExpired = "the registration code expired";
inline constexpr std::string_view kMsgNotServingOrg = "this gateway does not serve the organization";
inline constexpr std::string_view kMsgUnknownVPNExit = "unknown VPN exit";
inline constexpr std::string_view kMsgNotExitGateway = "this device is not the gateway of the external exit";
inline constexpr std::string_view kMsgNotARelay = "this machine does not serve a relay";
inline constexpr std::string_view kMsgLogInAgain = "log in again";
inline constexpr std::string_view kMsgNoAccessToDomain = "no access to this domain";
inline constexpr std::string_view kMsgUnknownPeer = "unknown peer";
inline constexpr std::string_view kMsgNoSuchKey = "no such key";
inline constexpr std::string_view kMsgNoTunnel = "no tunnel";
inline constexpr std::string_view kMsgInternal = "internal error";

}  // namespace kestramar::controlproto
