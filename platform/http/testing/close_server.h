#pragma once
// Closing a server in a test and waiting for its connections to end before
// the runtime under it goes. Close() only tells each connection to close on
// its own executor; a runtime destroyed before that runs drops the posted
// close, and a connection over an in-memory pipe, whose waiting read is held
// by the pipe it owns, is then never freed.

#include <chrono>
#include <future>
#include <memory>

#include "platform/http/server.h"

namespace kestramar::http::testing {

// True once no connection is left, false if some are still open after
// `limit`.
inline bool CloseAndWait(Server& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  server.Close();
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  server.WhenNoConnections([gone] { gone->set_value(); });
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace kestramar::http::testing
