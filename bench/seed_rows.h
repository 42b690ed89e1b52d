#pragma once
// Rows the domain benchmarks seed through the query layer by the thousand:
// an approved device with the i-th mesh addresses, and an app resource on
// a host device. Callers set the fields their workload needs beyond these.

#include <optional>
#include <string>

#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/resources.h"

namespace kestramar::bench {

// `i` picks 100.64.(i / 250).(i % 250 + 1) and fd7a:115c:a1e0::(i + 1);
// `v4_base` and `v6_prefix` move those for a second organisation.
inline sqlcgen::CreateDeviceParams DeviceRow(std::string id, std::string org, std::string name, std::string kind,
                                             int i, int v4_base = 0, const std::string& v6_prefix = "") {
  sqlcgen::CreateDeviceParams d;
  d.ID = std::move(id);
  d.OrgID = std::move(org);
  d.Name = std::move(name);
  d.Kind = std::move(kind);
  d.IPv4 = "100.64." + std::to_string(v4_base + i / 250) + "." + std::to_string(i % 250 + 1);
  d.IPv6 = "fd7a:115c:a1e0::" + v6_prefix + std::to_string(i + 1);
  d.HostCapabilities = "[]";
  d.Approved = 1;
  d.ApprovedBy = "auto";
  d.CreatedAt = 1;
  d.UpdatedAt = 1;
  return d;
}

inline sqlcgen::CreateResourceParams AppRow(std::string id, std::string org, std::string name, std::string host) {
  return {.ID = std::move(id),
          .OrgID = std::move(org),
          .Name = std::move(name),
          .Description = "",
          .Kind = "app",
          .HostDeviceID = std::move(host),
          .GatewayDeviceID = std::nullopt,
          .HostAddress = std::nullopt,
          .HostType = "address",
          .ContainerNetwork = "",
          .CIDR = std::nullopt,
          .FailureMode = std::nullopt,
          .FailoverDeviceID = std::nullopt,
          .Icon = "",
          .CreatedAt = 1,
          .UpdatedAt = 1};
}

}  // namespace kestramar::bench
