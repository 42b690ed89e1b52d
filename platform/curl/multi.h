#pragma once
// libcurl's multi interface on the event loop: transfers run without a
// thread of their own. Their sockets are watched by the loop's reactor and
// their time-outs are the loop's timers; libcurl's work for them runs on a
// strand (one a lane, below) of the loop that started them, so a request in
// flight costs a few callbacks and no blocked thread.
//
// One Multi keeps one connection cache per lane of each event loop it is
// used on (connections, HTTP/2 streams on them, resolved names); destroying
// the Multi closes those connections once the last transfer using them has
// ended. With several lanes, a loop's transfers are spread over that many
// multi handles, each with a strand and connections of its own: a lane
// takes new transfers while fewer than `lane_fill` run on it, and past that
// the next lane does (the least busy one when all are that full). A burst
// then has libcurl's work run on several threads at once and reaches a busy
// origin over one connection a lane, since a server may answer the streams
// of one connection in rounds; a light load stays on the first lane and its
// connections.

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/task.h"

namespace kestramar::curl {

class Multi {
 public:
  // `max_connections` caps the connections kept in each lane's cache, and
  // `max_streams` the transfers one multiplexed connection carries at once
  // (the server's own limit applies too); a transfer beyond it opens
  // another connection. `lanes` (at least 1) is the number of multi handles
  // per event loop, `lane_fill` the transfers a lane runs before the next
  // lane takes new ones.
  Multi(long max_connections, long max_streams, std::size_t lanes = 1, long lane_fill = 0);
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
