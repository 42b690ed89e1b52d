#pragma once
// The certificate store that gateways' ACME clients use over the control
// channel: sealed values in namespaces, and named locks with leases. The
// blocking operations are Certificates::storageOp (certificates.h); Storage below is the
// whole operation set for the control server's coroutines, where a "lock"
// may wait for minutes without holding a worker thread.

#include <string>
#include <string_view>

#include "internal/controlproto/entry.h"
#include "internal/core/acme_state.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::core {

class Certificates;

// The namespace of instance gateways and the stacks they run.
inline constexpr std::string_view kSharedNamespace = "shared";
// The namespace of an organisation's own entry nodes.
std::string orgNamespace(std::string_view org_id);

// A requested key without leading and trailing "/" (the empty key is the root).
std::string_view trimKey(std::string_view key);

// The associated data of a stored value: "acme_storage", 0, "value", 0,
// namespace, 0, key.
std::string storageBinding(std::string_view ns, std::string_view key);

// Acquires the lock `name`: at once when it is free or its lease has ended,
// else after waiting for an unlock (of any name) or a one-second poll of
// `clock`, again and again. The lease ends 5 minutes after acquisition
// and is never extended. When `ctx` ends while waiting, its failure.
base::Task<base::Status> lock(acmeLocks& locks, base::Context ctx, const base::Clock& clock, std::string name);
// Releases `name`, whoever holds it, and wakes every waiter.
void unlock(acmeLocks& locks, std::string_view name);

// Every storage operation: "lock" waits here, on the caller's executor;
// "unlock" is served at once; the others run storageOp on `pool`. `ns` is
// the caller's namespace, chosen by the control server.
base::Task<base::Result<controlproto::StorageResponse>> Storage(Certificates& certs, base::WorkerPool& pool,
                                                                base::Context ctx, std::string ns,
                                                                controlproto::StorageRequest req);

}  // namespace kestramar::core
