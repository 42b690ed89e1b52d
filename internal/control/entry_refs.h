#pragma once
// What the entry and sidecar routes find before they act: the caller's
// compiled map in an organisation, the domain it serves, and for sidecars
// the calling device's row.

#include <memory>
#include <string>

#include "internal/control/callers.h"
#include "internal/control/worker.h"
#include "internal/controlproto/proto.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/policy/policy.h"

namespace kestramar::control {

struct entryMap {
  std::shared_ptr<orgMap> worker;
  std::shared_ptr<const controlproto::Netmap> map;
};

// The caller of an entry route and the verified external domain it names.
struct entryCaller {
  caller who;
  std::string domainID;
};

struct entryDomainRef {
  policy::Snapshot snap;
  policy::Domain domain;
};

struct sidecarRef {
  std::shared_ptr<orgMap> worker;
  std::shared_ptr<const controlproto::Netmap> map;
  std::string domainID;
  sqlcgen::GetDeviceByMachineKeyRow device;
};

}  // namespace kestramar::control
