#pragma once
// Outbound TCP connections as byte streams (IP literals only: no name is
// resolved here).

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "platform/base/result.h"
#include "platform/http/stream_ptr.h"
#include "platform/http/task.h"

namespace kestramar::http {

// Connects to "ip:port" or "[v6]:port"; the stream runs on `ex` (a strand).
Task<base::Result<ByteStreamPtr>> DialTcp(boost::asio::any_io_executor ex, std::string address);

}  // namespace kestramar::http
