#pragma once
// Replication in a copy of the database: a copy must not replicate into the
// live server's bucket by itself, so the copy's settings are written with
// replication off and everything else kept.

#include "internal/db/db.h"
#include "internal/secrets/box.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// Switches replication off in the instance settings of the database `copy`
// (sealed with `box`, the "db" box of the master key), keeping endpoint,
// bucket, path and credentials. True when replication was on; false when it
// was off, unset or unreadable (a server started on the copy would not
// replicate either). Fails when the copy cannot be read or written.
base::Result<bool> SwitchOffReplication(const base::Context& ctx, db::DB& copy, const secrets::Box& box);

}  // namespace kestramar::core
