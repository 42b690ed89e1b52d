#pragma once
// A TUN device on a descriptor that its owner hands over (a host
// application that keeps the operating system's VPN interface), with the
// interface name the kernel reports for it.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/packet/device.h"

namespace kestramar::packet {

struct FdTun {
  std::unique_ptr<PacketDevice> device;
  std::string name;
};

// Builds the device directly on `fd`: made non-blocking and owned by the
// device from now on (closing the device closes it), with no watch of the
// link's state. When the device cannot be built, `fd` is closed and the
// failure returned.
base::Result<FdTun> tunFromFD(const boost::asio::any_io_executor& ex, int fd);

}  // namespace kestramar::packet
