#pragma once
// Asks a STUN server for this host's address as the server sees it: a
// Binding request over a UDP socket of its own, sent again after 500 ms,
// then at doubling intervals (RFC 8489's retransmission), until a response
// with the request's transaction id arrives or `ctx` ends.

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"

namespace kestramar::stun {

// `server` is "ip:port" ("[v6]:port"); `clock` times the retransmissions.
base::Task<base::Result<netip::AddrPort>> Query(base::Context ctx, boost::asio::any_io_executor ex,
                                                 std::string server, const base::Clock& clock);

}  // namespace kestramar::stun
