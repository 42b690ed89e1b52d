#include "platform/packet/tun_fd.h"

#include "platform/packet/tun.h"

namespace kestramar::packet {

base::Result<FdTun> tunFromFD(const boost::asio::any_io_executor& ex, int fd) {
  auto dev = TunDevice::FromFd(ex, fd);
  if (!dev) return base::Fail(dev.error());
  FdTun out;
  out.name = (*dev)->Name();
  out.device = std::move(*dev);
  return out;
}

}  // namespace kestramar::packet
