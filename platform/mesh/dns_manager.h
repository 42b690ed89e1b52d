#pragma once
// The DNS answerer at the mesh DNS service addresses (100.100.100.100 and
// fd7a:115c:a1e0::53): queries that the packet wrapper takes from the
// device are forwarded by name and answered back into the device.
//
// Per name: the resolvers of the longest routed suffix, else the default
// resolvers, else, when routes exist and the OS configurator cannot split
// DNS (so every name comes here), the host's own nameservers; else
// SERVFAIL. Each query has 5 seconds; one that gets no answer in time gets
// nothing. A reply larger than the client takes over UDP (512 bytes, or
// its OPT payload size) goes with TC set and only its question and OPT
// record, so that the client asks again over TCP. A datagram that is not
// one query is dropped; at most 1,024 queries are in flight, the rest are
// dropped and counted.
//
// ServeStream serves DNS over one TCP connection (two-byte length prefix,
// several queries per connection, answered in order): at most 256
// connections, each closed after 10 seconds without a query.
//
// Set also derives the host's configuration (see DeriveOsDnsConfig) and
// hands it to the OS configurator when it changed.
//
// Without an exchange function of the caller's, UDP queries go out through
// a UdpForwarder (one socket per resolver, answers handed out by ID, the
// resolver's answer passed on as it came when it fits the client); with
// one, and for streams, each query is a task of its own.
//
// Shape: Start(ctx) / Close() over a task group.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/base/task_group.h"
#include "platform/base/watched_count.h"
#include "platform/dns/message.h"
#include "platform/mesh/dns_config.h"
#include "platform/mesh/dns_forwarder.h"
#include "platform/mesh/inspect.h"
#include "platform/mesh/log.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/os_dns.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::dns {
class UdpExchanger;
}  // namespace kestramar::dns

namespace kestramar::mesh {

class DnsManager {
 public:
  using ExchangeFunc =
      std::function<base::Task<base::Result<dns::Message>>(base::Context, const dns::Message&, std::string server)>;
  // Takes answer packets for the device (the wrapper's InjectToDevice):
  // those of one read from a resolver together.
  using ReplyFunc = std::function<void(std::span<const std::span<std::uint8_t>> packets)>;

  static constexpr std::size_t kMaxInFlight = 1024;
  static constexpr std::chrono::seconds kQueryTimeout{5};
  static constexpr std::size_t kMaxStreams = 256;
  static constexpr std::chrono::seconds kStreamIdle{10};

  struct Stats {
    Counter answered{0};
    Counter servfail{0};
    Counter timed_out{0};
    Counter malformed{0};
    Counter overflow{0};  // dropped: too many in flight
  };

  // `os` may be null (no OS configurator); `exchange` empty: exchanges
  // over a pool of upstream UDP sockets kept between queries.
  DnsManager(boost::asio::any_io_executor ex, const base::Clock& clock, std::shared_ptr<OsDns> os, ReplyFunc reply,
             ExchangeFunc exchange = {}, LogFunc log = {});
  ~DnsManager();

  base::Status Start(base::Context ctx);
  void Close();

  // The forwarding and the node's address families (which service
  // addresses the host is pointed at).
  base::Status Set(const DnsConfig& config, bool has_v4, bool has_v6);

  // A UDP query to a service address, as the whole IP packet. With `hold`,
  // a query going to a resolver waits for SendHeld (or a full batch), so
  // that the queries of one burst go out in one send call.
  void HandlePacket(std::span<const std::uint8_t> packet, const PacketInfo& info, bool hold = false);
  void SendHeld();
  // A TCP connection to port 53 of a service address.
  void ServeStream(http::ByteStreamPtr stream);
  std::size_t Streams() const { return streams_.Load(); }
  std::size_t InFlight() const { return in_flight_.Load(); }
  // Wait until only `n` queries are in flight, or `n` streams served, for
  // at most `limit`; say whether that came.
  bool WaitInFlight(std::size_t n, std::chrono::milliseconds limit) const { return in_flight_.WaitFor(n, limit); }
  bool WaitStreams(std::size_t n, std::chrono::milliseconds limit) const { return streams_.WaitFor(n, limit); }
  const Stats& stats() const { return stats_; }
  // The forwarder of UDP queries; null with an exchange function given.
  const UdpForwarder* forwarder() const { return forwarder_.get(); }

 private:
  struct State {
    DnsConfig config;
    std::vector<netip::AddrPort> base;  // the host's nameservers, for the fallback
  };
  std::shared_ptr<const State> Current() const;
  static const std::vector<netip::AddrPort>* ResolversOf(const State& state, const dns::Message& query);
  // Parses a UDP query into `query` and takes a place in flight for it;
  // false (counted) for a malformed one or when none is left.
  bool Admit(std::span<const std::uint8_t> payload, dns::Message& query);
  void Forward(std::span<const std::uint8_t> payload, const PacketInfo& info, bool hold);
  dns::Message ServFail(const dns::Message& query);
  // Makes the packet of `reply` to `client` from `service` in `packet`:
  // `wire` as it is when given and within the client's size, else packed
  // (truncated when too large); false when it cannot be packed.
  bool BuildUdpAnswer(const dns::Message& query, const dns::Message& reply, std::span<const std::uint8_t> wire,
                      netip::AddrPort client, netip::AddrPort service, std::vector<std::uint8_t>& packet);
  // The same, sent at once.
  void SendUdpAnswer(const dns::Message& query, const dns::Message& reply, std::span<const std::uint8_t> wire,
                     netip::AddrPort client, netip::AddrPort service, std::vector<std::uint8_t>& packet);
  // Sends the answers the forwarder's last read made.
  void SendAnswers();
  base::Task<std::optional<dns::Message>> Resolve(base::Context ctx, const dns::Message& query);
  base::Task<void> AnswerUdp(dns::Message query, netip::AddrPort client, netip::AddrPort service);
  base::Task<void> Refetch(dns::Message query, netip::AddrPort client, netip::AddrPort service, netip::AddrPort server,
                           base::TimePoint deadline);
  base::Task<void> Serve(std::shared_ptr<http::ByteStream> stream);

  boost::asio::any_io_executor ex_;
  const base::Clock& clock_;
  std::shared_ptr<OsDns> os_;
  ReplyFunc reply_;
  ExchangeFunc exchange_;
  LogFunc log_;
  // Before group_: the queries' tasks use it until the group has closed.
  std::unique_ptr<dns::UdpExchanger> upstream_;
  std::unique_ptr<base::TaskGroup> group_;
  std::unique_ptr<UdpForwarder> forwarder_;
  std::mutex scratch_mu_;
  UdpForwarder::Query scratch_;        // kept for its storage
  // The answers of one read from a resolver, under the forwarder's lock.
  std::array<std::vector<std::uint8_t>, UdpForwarder::kBatch> answers_;
  std::size_t answer_count_ = 0;
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
  std::optional<OsDnsConfig> last_os_;
  base::WatchedCount in_flight_;
  base::WatchedCount streams_;
  LogLimiter overflow_log_{1'000'000'000};
  Stats stats_;
};

// The UDP packet from `src` to `dst` carrying `payload`, checksums filled.
std::vector<std::uint8_t> BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst,
                                         std::span<const std::uint8_t> payload);
// The same into `out`, whose storage is reused.
void BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const std::uint8_t> payload,
                    std::vector<std::uint8_t>& out);

}  // namespace kestramar::mesh
