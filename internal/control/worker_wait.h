#pragma once
// Waiting for an organisation's worker from a coroutine: the worker's
// batches run on the server's pool, so a request that held a pool thread
// while they caught up could leave none for them (two such requests on a
// pool of two stop every organisation). These waits hold no thread.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/control/control_server.h"
#include "platform/base/context.h"
#include "platform/base/flatten.h"
#include "platform/base/offload.h"
#include "platform/base/result.h"
#include "platform/http/task.h"

namespace kestramar::control {

class orgMap;

// orgMap::waitLoaded, then orgMap::current; the context's failure once it
// ends first.
http::Task<base::Status> awaitCurrent(orgMap& w, const base::Context& c);
// orgMap::waitLoaded alone.
http::Task<base::Status> awaitLoaded(orgMap& w, const base::Context& c);

// What the first part of a split pool step found: the organisation whose
// worker the second part needs loaded (empty: none) and the rest.
template <class T>
struct orgStep {
  std::string org;
  T found;
};

// The worker the second part of a split step gets, with what
// orgMap::waitLoaded answered for it; no worker when the first part named
// no organisation (and `loaded` is then Ok).
struct loadedWorker {
  std::shared_ptr<orgMap> worker;
  base::Status loaded;
};

// A blocking step that needs an organisation's worker loaded, where the
// organisation is only known inside the step: `find` runs on the pool and
// gives an orgStep, the worker is awaited here without a thread, and
// `then(found, loadedWorker)` runs on the pool. A failure of `find` is the
// answer.
template <class Find, class Then>
auto offloadPastWorker(ControlServer& s, const base::Context& c, Find find, Then then)
    -> http::Task<base::ResultOfT<std::invoke_result_t<
        Then&, decltype(std::declval<std::invoke_result_t<Find&>&>()->found)&, loadedWorker&>>> {
  auto first = co_await base::Offload(s.pool(), find);
  if (!first) co_return base::Fail(std::move(first).error());
  loadedWorker lw{nullptr, base::Ok()};
  if (!first->org.empty()) {
    lw.worker = s.org(first->org);
    lw.loaded = co_await awaitLoaded(*lw.worker, c);
  }
  co_return co_await base::Offload(s.pool(), [&] { return then(first->found, lw); });
}

}  // namespace kestramar::control
