#pragma once
// The counters of one stack: every packet it drops, by reason, and what it
// took in and sent out.

#include <array>
#include <cstdint>
#include <string_view>

namespace kestramar::ustack {

enum class Drop : std::uint8_t {
  kInboundQueueFull,    // more than the inbound bound waited for the strand
  kFamilyDisabled,      // IPv4 or IPv6 off in Options
  kWrongVersion,        // the version does not match the network protocol
  kMalformedIp,         // an IPv4 or IPv6 header the views refuse (lengths, IHL, chains of more than 8)
  kBadIpChecksum,       // IPv4 header checksum
  kNotForUs,            // the destination is none of the stack's addresses
  kRoutingType0,        // an IPv6 routing header of type 0
  kBadFragment,         // a fragment whose length is no multiple of 8 (not last) or that is empty
  kFragmentTooLong,     // a fragment reaching past 65,535 bytes
  kTinyFragment,        // a first fragment without the whole transport header
  kFragmentOverlap,     // fragments overlapped: the datagram is discarded
  kReassemblyTimeout,   // a datagram not complete within 30 s
  kReassemblyEvicted,   // pushed out by the bounds on datagrams or bytes in flight
  kUnknownProtocol,     // a transport the stack does not serve 
  kMalformedTransport,  // a UDP or ICMP header the views refuse
  kBadTransportChecksum,
  kUdpZeroChecksum6,    // UDP over IPv6 without a checksum
  kUdpNoEndpoint,       // no endpoint took the datagram
  kUdpQueueFull,        // an endpoint's receive queue was full
  kUdpFlowRefused,      // the forwarder refused the flow
  kUdpFlowLimit,        // too many forwarded flows
  kIcmpUnhandled,       // an ICMP message the stack does not answer
  kIcmpEchoUnhandled,   // an echo request to another address with no echo hook
  kIcmpRateLimited,     // an error not sent: more than the errors a second allowed
  kIcmpErrorUnmatched,  // a received error that names no endpoint
  kNoRoute,             // an outbound packet with no route
  kTcpBadOptions,       // options running past the header, or malformed
  kTcpNoEndpoint,       // no connection or listener took the segment (a reset is sent)
  kTcpOutOfWindow,      // a segment outside the receive window
  kTcpPaws,             // an old timestamp (RFC 7323's PAWS)
  kTcpBadAck,           // an acknowledgement of data never sent
  kTcpHalfOpenLimit,    // a SYN beyond the half-open bound
  kTcpConnectionLimit,  // a SYN beyond the connection bound (reset)
  kTcpFlowLimit,        // a SYN beyond the handled-flow bound (reset)
  kTcpBacklogFull,      // a SYN for a listener whose accept queue is full
  kTcpFlowRefused,      // the forwarder refused the flow (reset)
  kTcpTimeWaitEvicted,  // the oldest TIME_WAIT entry gave way at the bound
  kTcpChallengeAckLimited,  // a challenge ACK not sent: over the rate
  kTcpSackIgnored,      // a SACK block outside the unacknowledged range
  kCount,
};

std::string_view DropName(Drop d);

struct Counters {
  std::array<std::uint64_t, static_cast<std::size_t>(Drop::kCount)> drops{};
  std::uint64_t received = 0;   // inbound packets taken for processing
  std::uint64_t delivered = 0;  // datagrams handed to endpoints
  std::uint64_t sent = 0;       // packets handed to links
  std::uint64_t reassembled = 0;
  std::uint64_t fragments_sent = 0;
  std::uint64_t echo_replies = 0;
  std::uint64_t errors_sent = 0;
  // What reassembly holds now.
  std::uint64_t reassembly_datagrams = 0;
  std::uint64_t reassembly_bytes = 0;
  // Times the TCP buffers of all connections went past the stack's bound,
  // and what they hold now.
  std::uint64_t tcp_buffer_limit_reached = 0;
  std::uint64_t tcp_buffered_bytes = 0;

  std::uint64_t operator[](Drop d) const { return drops[static_cast<std::size_t>(d)]; }
  void Count(Drop d) { ++drops[static_cast<std::size_t>(d)]; }
  std::uint64_t TotalDrops() const {
    std::uint64_t n = 0;
    for (auto v : drops) n += v;
    return n;
  }
};

}  // namespace kestramar::ustack
