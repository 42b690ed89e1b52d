// Containers reported by gateway devices: the filter of a report, the swap
// of the stored list and the view of it for those who manage the device.

#include "internal/core/containers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/live_state.h"
#include "internal/core/ownership.h"
#include "internal/core/tables.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"

namespace kestramar::core {

// Drops bad entries one by one and keeps the rest in the reported order. The limits count what is
// kept, so a refused entry takes up no place.
std::vector<controlproto::Container> filterContainers(const std::vector<controlproto::Container>& reported) {
  std::vector<controlproto::Container> out;
  // Capped by the limit, so the size of a report does not decide how much is reserved.
  out.reserve(std::min(reported.size(), kMaxContainers));
  for (const auto& c : reported) {
    if (out.size() == kMaxContainers) break;
    if (!MatchesContainerName(c.name)) continue;
    // A container may have no service, but a service that is given must be a valid name.
    if (!c.service.empty() && !MatchesContainerName(c.service)) continue;
    // Filled field by field, so only the parts checked here reach the stored list.
    controlproto::Container kept;
    kept.name = c.name;
    kept.service = c.service;
    kept.networks.reserve(std::min(c.networks.size(), kMaxContainerNetworks));
    for (const auto& n : c.networks) {
      if (kept.networks.size() == kMaxContainerNetworks) break;
      if (MatchesContainerName(n)) kept.networks.push_back(n);
    }
    kept.ports.reserve(std::min(c.ports.size(), kMaxContainerPorts));
    for (const auto& p : c.ports) {
      if (kept.ports.size() == kMaxContainerPorts) break;
      if (p.port != 0 && (p.proto == "tcp" || p.proto == "udp")) kept.ports.push_back(p);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

void Service::SetContainers(std::string_view org_id, std::string_view device_id,
                            const std::vector<controlproto::Container>& reported) {
  // Replaces the device's whole list, so a container absent from the new report is gone.
  containers_.Store(OrgKey(org_id, device_id),
                    reportedContainers{.at = Store.Now(), .containers = filterContainers(reported)});
}

Result<Containers> Service::ListDeviceContainers(const base::Context& ctx, const authn::Principal& p,
                                                 std::string_view device_id) {
  requireOrg(p.OrgID);
  const auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(const auto device, notFound(q.GetDevice(ctx, device_id), "device"));
  KM_TRY(requireDeviceOwner(ctx, q, p, device.ID));
  const auto capabilities = JSONStrings(device.HostCapabilities);
  Containers out;
  out.Docker = std::find(capabilities.begin(), capabilities.end(), "docker") != capabilities.end();
  // Without the "docker" capability an earlier report is not shown, even if one is still stored.
  if (out.Docker) {
    if (auto stored = containers_.Load(OrgKey(p.OrgID, device.ID))) {
      out.ReportedAt = stored->at;
      // Points at the list inside the report but shares ownership of the whole report, so nothing
      // is copied and the list lives as long as the caller holds it.
      out.List = std::shared_ptr<const std::vector<controlproto::Container>>(stored, &stored->containers);
      return out;
    }
  }
  // List is never null: with no report to show it is empty, and ReportedAt keeps its initial
  // value.
  out.List = std::make_shared<const std::vector<controlproto::Container>>();
  return out;
}

}  // namespace kestramar::core
