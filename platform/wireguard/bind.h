#pragma once
// What the device sends datagrams through and receives them from.
//
// A Bind owns the sockets (or whatever carries datagrams: a shared
// listener, memory in tests). Open gives one receive function per source of
// datagrams; the device keeps one read going on each. An Endpoint names
// where a datagram came from or goes to; the device hands back the
// endpoint a datagram came with when it answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/wireguard/keys.h"

namespace kestramar::wireguard {

// What a receive function completes with once its bind is closed.
inline const base::FailureKind kBindClosed{"use of closed network connection"};

// An endpoint's destination in binary form, at most 32 bytes, held inline:
// the device names the source of every datagram it receives by it, and that
// must not allocate.
class EndpointBytes {
 public:
  static constexpr std::size_t kMax = 32;

  EndpointBytes() = default;
  explicit EndpointBytes(std::string_view b) { Append(b); }

  // Bytes past kMax are dropped; no endpoint form is longer.
  void Append(std::string_view b) {
    const std::size_t n = b.size() < kMax - size_ ? b.size() : kMax - size_;
    for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = b[i];
    size_ = static_cast<std::uint8_t>(size_ + n);
  }
  void Push(char c) { Append(std::string_view(&c, 1)); }

  std::string_view view() const { return {data_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const EndpointBytes& a, const EndpointBytes& b) { return a.view() == b.view(); }

 private:
  std::array<char, kMax> data_{};
  std::uint8_t size_ = 0;
};

struct EndpointBytesHash {
  std::size_t operator()(const EndpointBytes& b) const noexcept { return std::hash<std::string_view>()(b.view()); }
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets the local address replies went from.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual std::string DstToString() const = 0;
  // The destination in binary form: the input of cookies. Binds that carry
  // addresses give the address (4 or 16 bytes) and the port, least
  // significant byte first.
  virtual EndpointBytes DstToBytes() const = 0;
  virtual netip::Addr DstIP() const = 0;
  virtual netip::Addr SrcIP() const = 0;

  // Called once an initiation that came through this endpoint passed every
  // check, before its response is sent.
  virtual void InitiationMessagePublicKey(const Key& /*peer*/) {}
  // Called for every response and transport message authenticated as the
  // peer's that came through this endpoint.
  virtual void FromPeer(const Key& /*peer*/) {}
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// One datagram placed in a receive buffer.
struct DatagramSlot {
  std::size_t offset = 0;
  std::size_t size = 0;
  EndpointPtr endpoint;
};

using ReceiveHandler = std::move_only_function<void(base::Result<std::size_t>)>;
// Fills slots with datagrams placed in `buffer` and completes with how many
// it filled (at least one unless it fails); fails with kBindClosed once the
// bind is closed. One call at a time per function; `buffer` and `slots`
// stay valid until it completes. The handler never runs inside the call.
using ReceiveFunc = std::function<void(std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
                                       ReceiveHandler done)>;

struct BindOpened {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens on `port` (0: any); fails when already open. Works again after
  // Close.
  virtual base::Result<BindOpened> Open(std::uint16_t port) = 0;
  // Ends every pending receive with kBindClosed.
  virtual base::Status Close() = 0;
  virtual base::Status SetMark(std::uint32_t mark) = 0;
  // Sends buffers[i][offset..] to `to`, in order; the first failure ends the
  // call.
  virtual base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint& to,
                            std::size_t offset) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  virtual int BatchSize() const { return 1; }
};

}  // namespace kestramar::wireguard
