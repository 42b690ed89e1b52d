#pragma once
// Declarations of the device records that Service's members name (full
// definitions: devices.h).

namespace kestramar::sqlcgen {
struct Device;
}  // namespace kestramar::sqlcgen

namespace kestramar::audit {
struct Actor;
}  // namespace kestramar::audit

namespace kestramar::core {

struct DeviceView;
struct DeviceUpdate;
struct InstanceExits;

}  // namespace kestramar::core
