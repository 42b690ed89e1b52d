#pragma once
// What the entry and sidecar routes find before they act: the caller's
// compiled map in an organisation, the domain it serves, and for sidecars
// the calling device's row.

#include <memory>
#include <string>

#include "internal/control/callers.h"
#include "internal/control/worker.h"
#include "internal/controlproto/proto.h"
#include "internal/core/entry.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/policy/policy.h"

namespace kestramar::control {

struct entryMap {
  std::shared_ptr<orgMap> worker;
  std::shared_ptr<const controlproto::Netmap> map;
  std::string deviceID;  // the device the map was compiled for
};

// The caller of an entry route and the verified external domain it names.
struct entryCaller {
  caller who;
  std::string domainID;
};

struct entryDomainRef {
  policy::Snapshot snap;
  const policy::Domain* domain = nullptr;  // in snap
  std::string mapDevice;                   // whose map serves it
};

// What a session check read, kept while the database has seen no write
// since (db::KeptUntilWrite) under the caller's machine, the domain named
// and the token: the domain's organisation and id, the device whose map
// the caller acts by, and the session. The worker's map and snapshot are
// looked at again for every check.
struct keptEntryCheck {
  std::string orgID;
  std::string domainID;
  std::string mapDevice;
  core::EntryLogin login;
};

struct sidecarRef {
  std::shared_ptr<orgMap> worker;
  std::shared_ptr<const controlproto::Netmap> map;
  std::string domainID;
  sqlcgen::GetDeviceByMachineKeyRow device;
};

}  // namespace kestramar::control
