#pragma once
// Who is calling: an instance gateway or a device of an organisation, and
// which hosted stack a stack name stands for.

#include <optional>
#include <string>
#include <string_view>

#include "internal/controlproto/keys.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "platform/base/context.h"

namespace kestramar::control {

// Exactly one of the two is set.
struct caller {
  std::optional<sqlcgen::SharedGateway> gateway;
  std::optional<sqlcgen::GetDeviceByMachineKeyRow> device;
};

// The organisation and device a stack name resolves to.
struct stackRef {
  std::string orgID;
  std::string deviceID;
};

// A stack name split at its first ":" (all kind when there is none).
struct stackName {
  std::string_view kind;
  std::string_view ref;
};
stackName splitStackName(std::string_view name);
// A "shared_vpn" ref split at its first "/" into organisation and VPN exit
// (the exit empty when there is no "/").
std::pair<std::string_view, std::string_view> splitVPNRef(std::string_view ref);
// A control-protocol failure with its code and message.
base::Failure controlErr(std::string_view code, std::string_view message);
// The machine key of the request's control connection; all zero without one.
controlproto::MachineKey peerMachine(const base::Context& ctx);

}  // namespace kestramar::control
