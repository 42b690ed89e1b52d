#pragma once
// Declarations of the registration records that Service's members name
// (full definitions: registration.h, auth_keys.h).

#include "internal/controlproto/keys.h"

namespace kestramar::sqlcgen {
struct GetAuthKeyRow;
}  // namespace kestramar::sqlcgen

namespace kestramar::controlproto {
struct RegisterResponse;
struct DeviceInfo;
}  // namespace kestramar::controlproto

namespace kestramar::core {

struct AuthKeyInput;
using AuthKeyView = sqlcgen::GetAuthKeyRow;
struct IssuedAuthKey;
struct RegisterInput;
struct PendingRegistration;
struct registeredDeviceInput;
struct EnrolmentHandOffs;
struct RegistrationStatusReply;

}  // namespace kestramar::core
