#pragma once
// Outbound connections as byte streams: TCP to IP literals, and the dialler
// type through which callers choose how a network address is reached.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

// Sees a dial's socket before it connects (to set options on it, or hand it
// to whoever must know of it); a failure fails the dial.
using SocketHook = std::function<base::Status(int fd)>;

// Connects to "ip:port" or "[v6]:port"; the stream runs on `ex` (a strand).
// No name is resolved here. `hook`, when given, sees the socket first.
Task<base::Result<ByteStreamPtr>> DialTcp(boost::asio::any_io_executor ex, std::string address,
                                          SocketHook hook = {});

// Connects to "host:port": an IP literal straight through DialTcp, a name
// through the system resolver, each of its addresses in turn; ends early
// with the context's failure once `ctx` ends between steps.
Task<base::Result<ByteStreamPtr>> DialHost(boost::asio::any_io_executor ex, base::Context ctx, std::string address);

// Opens a byte stream to `address` ("host:port") over `network` ("tcp");
// ends early, with the context's failure, when `ctx` ends. Diallers of the
// node side that may also be asked for "udp" give datagram connections
// through their own type; this one carries streams only.
using DialFunc =
    std::function<Task<base::Result<ByteStreamPtr>>(base::Context ctx, std::string network, std::string address)>;

}  // namespace kestramar::http
