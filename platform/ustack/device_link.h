#pragma once
// DeviceLink: a stack's link over a packet device (a kernel TUN device, an
// end of an in-memory pipe). Once attached it keeps one read pending on the
// device and hands every packet read to the stack; outbound packets are
// written to the device. Over a device with offloads it reads into segment
// buffers, completes partial checksums, hands TCP segments over whole
// (the stack takes segments longer than its MSS), splits UDP ones, and
// passes the stack's long TCP segments to the device to split. The device must outlive the link, or its Close:
// closing the link closes the device, which is how its pending read ends,
// and returns only once no read completion still uses the device (at once
// when called from inside one).

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/packet/device.h"
#include "platform/ustack/link.h"

namespace kestramar::ustack {

class DeviceLink final : public Link {
 public:
  struct Stats {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    std::uint64_t read_drops = 0;   // not IPv4 or IPv6, or too long for the read window
    std::uint64_t write_drops = 0;  // the device refused the write
    std::uint64_t segments_read = 0;     // GSO segments among `read`
    std::uint64_t segments_written = 0;  // GSO segments among `written`
  };

  explicit DeviceLink(packet::PacketDevice& device);
  ~DeviceLink() override;

  int Mtu() const override;
  bool Attach(std::shared_ptr<LinkSink> sink) override;
  void Detach() override;
  void Send(PacketBuf packet) override;
  std::size_t MaxSegment() const override;
  void Close();

  Stats stats() const;

 private:
  struct Reader;
  packet::PacketDevice& device_;
  std::shared_ptr<Reader> reader_;
  std::atomic<std::uint64_t> written_{0}, write_drops_{0}, segments_written_{0};
};

}  // namespace kestramar::ustack
