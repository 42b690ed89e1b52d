#pragma once
// The kernel TUN device as a packet device: /dev/net/tun opened with
// IFF_TUN|IFF_NO_PI, close-on-exec and non-blocking. Without offloads (the
// default) one packet per read and write.
//
// With offloads the device is opened with a virtio-net header and the
// kernel is asked for checksum and TCP segmentation offload (and UDP's
// where it has it): a read may give a GSO segment of up to 64 KiB or a
// packet whose checksum is partial, described in the slot; WriteSegment
// hands the kernel one segment for it to split. A header that fails its
// checks drops its packet, is counted (BadHeaders) and reading goes on. A
// kernel that refuses the offloads gets a plain device, said in the log.
//
// A read never truncates: a packet longer than the read window is dropped
// with kTooManySegments. A write the kernel refuses with EAGAIN (its queue
// is full) drops that packet, counts it, and counts it as written.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/logger.h"
#include "platform/packet/device.h"

namespace kestramar::packet {

struct TunOptions {
  bool offload = false;
  base::Logger log;
};

class TunDevice : public PacketDevice {
 public:
  // A new interface named `name` (a template such as "kmt%d" lets the
  // kernel pick the number; Name() is the kernel's), with `mtu` set and the
  // link left down. Its link state is watched: going up or down and MTU
  // changes become events. Sockets, and so the interface, belong to the
  // calling thread's network namespace.
  static base::Result<std::unique_ptr<TunDevice>> Create(const boost::asio::any_io_executor& ex,
                                                         const std::string& name, int mtu,
                                                         const TunOptions& options = {});
  // A device on a TUN descriptor handed over by its owner: the device owns
  // it from now on (made non-blocking, closed with the device), reads its
  // interface name and MTU, and watches no link state. When the device
  // cannot be built, the descriptor is closed and the failure returned.
  static base::Result<std::unique_ptr<TunDevice>> FromFd(const boost::asio::any_io_executor& ex, int fd);

  // Packets dropped because the kernel's queue was full.
  virtual std::uint64_t WriteDrops() const = 0;
  // Packets read with a virtio-net header that failed its checks.
  virtual std::uint64_t BadHeaders() const = 0;
};

}  // namespace kestramar::packet
