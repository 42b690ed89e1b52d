#pragma once
// libcurl's multi interface on the event loop: transfers run without a
// thread of their own. Their sockets are watched by the loop's reactor and
// their time-outs are the loop's timers; all of libcurl's work for them runs
// on one strand of the loop that started them, so a request in flight costs
// a few callbacks and no blocked thread.
//
// One Multi keeps one connection cache per event loop it is used on
// (connections, HTTP/2 streams on them, resolved names); destroying the Multi
// closes those connections once the last transfer using them has ended.

#include <curl/curl.h>

#include <memory>

#include "platform/base/context.h"
#include "platform/base/task.h"

namespace kestramar::curl {

class Multi {
 public:
  // `max_connections` caps the connections kept in each loop's cache, and
  // `max_streams` the transfers one multiplexed connection carries at once
  // (the server's own limit applies too); a transfer beyond it opens
  // another connection.
  Multi(long max_connections, long max_streams);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Runs the transfer of `easy` (set up, attached to no multi handle and no
  // share of connections) on the calling coroutine's event loop and gives
  // its result code. When `ctx` ends first the transfer is stopped at once
  // and the code is CURLE_ABORTED_BY_CALLBACK. `easy` is free again when
  // the task completes.
  base::Task<CURLcode> Perform(base::Context ctx, CURL* easy);

  struct Loop;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestramar::curl
