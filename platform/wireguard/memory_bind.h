#pragma once
// Tests only (and benchmarks): two binds connected in memory. What one
// sends to the other's address arrives at the other, with the sender's
// address as its source; anything else is recorded and dropped. A test can
// hand a bind a datagram from any address, move a bind's address (its
// source port roams), drop or look at what leaves.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/wireguard/addr_endpoint.h"
#include "platform/wireguard/bind.h"

namespace kestramar::wireguard {

// A notification an endpoint of a memory bind received, and how many
// datagrams the bind had sent by then.
struct EndpointNote {
  enum class Kind { kInitiation, kFromPeer } kind;
  netip::AddrPort from;
  Key peer;
  std::size_t sent_before;
};

class MemoryBind final : public Bind {
 public:
  struct SentDatagram {
    netip::AddrPort to;
    std::vector<std::uint8_t> bytes;
  };
  // Decides whether a datagram leaving this bind goes on (true) or is lost.
  using Filter = std::function<bool(const netip::AddrPort& to, std::span<const std::uint8_t>)>;

  MemoryBind(boost::asio::any_io_executor ex, netip::AddrPort address);
  ~MemoryBind() override;

  // Connects two binds both ways; a bind may be connected to several.
  static void Connect(MemoryBind& a, MemoryBind& b);

  base::Result<BindOpened> Open(std::uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(std::uint32_t mark) override;
  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint& to,
                    std::size_t offset) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;

  // ParseEndpoint of `name` gives `to` (a bind that routes by name).
  void AddAlias(std::string name, netip::AddrPort to);
  // A datagram arriving from `from`.
  void Inject(const netip::AddrPort& from, std::span<const std::uint8_t> datagram);
  // Changes the address this bind sends from (and is reached at).
  void SetAddress(netip::AddrPort address);
  netip::AddrPort address() const;
  void SetFilter(Filter f);
  // A copy of every datagram sent so far.
  std::vector<SentDatagram> Sent() const;
  // Waits until at least `n` datagrams were sent, for at most `limit`.
  bool WaitSent(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t Opens() const;
  std::size_t Closes() const;
  bool IsOpen() const;
  std::uint32_t Mark() const;
  std::vector<EndpointNote> Notes() const;
  // Called by this bind's endpoints.
  void Note(EndpointNote::Kind kind, const netip::AddrPort& from, const Key& peer);

 private:
  void Receive(std::uint64_t generation, std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
               ReceiveHandler done);
  // With mu_ held: fills the waiting read from the queue when it can.
  std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> FillLocked();
  void Complete(std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> c);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  netip::AddrPort address_;
  std::vector<MemoryBind*> peers_;
  bool open_ = false;
  std::uint64_t generation_ = 0;
  std::uint32_t mark_ = 0;
  std::size_t opens_ = 0, closes_ = 0;
  struct Queued {
    std::vector<std::uint8_t> bytes;
    EndpointPtr from;
  };
  std::deque<Queued> queue_;
  struct Read {
    std::span<std::uint8_t> buffer;
    std::span<DatagramSlot> slots;
    ReceiveHandler done;
  };
  std::optional<Read> waiting_;
  Filter filter_;
  std::vector<SentDatagram> sent_;
  mutable std::condition_variable sent_changed_;
  std::vector<std::pair<std::string, netip::AddrPort>> aliases_;
  std::vector<EndpointNote> notes_;
};

}  // namespace kestramar::wireguard
