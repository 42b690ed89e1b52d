#pragma once
// Waiting for an organisation's worker from a coroutine: the worker's
// batches run on the server's pool, so a request that held a pool thread
// while they caught up could leave none for them (two such requests on a
// pool of two stop every organisation). These waits hold no thread.

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/task.h"

namespace kestramar::control {

class orgMap;

// orgMap::waitLoaded, then orgMap::current; the context's failure once it
// ends first.
http::Task<base::Status> awaitCurrent(orgMap& w, const base::Context& c);
// orgMap::waitLoaded alone.
http::Task<base::Status> awaitLoaded(orgMap& w, const base::Context& c);

}  // namespace kestramar::control
