#pragma once
// One DNS exchange with a server over UDP, retried over TCP when the reply
// is truncated.
//
// Each exchange uses a fresh ephemeral UDP port and a random ID. Datagrams
// whose ID, QR bit or question do not match the query are ignored until the
// context ends, so a forged or stale reply cannot stand in for the answer.
// When the reply has TC set, the same server is asked again over TCP within
// what remains of the context's time. The time-out and cancellation are the
// context's: give it a deadline.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/dns/message.h"

namespace kestramar::dns {

// Sends `query` to `server` ("host:port" or "[v6]:port") and returns the
// reply, with the query's own ID put back in place of the random one.
base::Task<base::Result<Message>> Exchange(base::Context ctx, const Message& query, std::string_view server);

// The endpoint text split into host and port; fails on anything else.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
base::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace kestramar::dns
