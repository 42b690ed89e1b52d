/*
 * Turns a drop reason into fixed snake_case text, so that a slot of Counters::drops, which is
 * indexed by the same enum, can be shown by name. It keeps no state and takes no lock.
 */
#include "platform/ustack/counters.h"

namespace kestramar::ustack {

// The view points at a string literal, so it stays valid for the whole program and the caller has
// nothing to free or copy.
std::string_view DropName(Drop d) {
  // With no default label, a compiler that checks switches over enums can point out a reason added
  // without a name here. The text is spelled by hand: kUdpZeroChecksum6 gives "udp_zero_checksum6"
  // but kRoutingType0 gives "routing_type_0".
  switch (d) {
    case Drop::kInboundQueueFull: return "inbound_queue_full";
    case Drop::kFamilyDisabled: return "family_disabled";
    case Drop::kWrongVersion: return "wrong_version";
    case Drop::kMalformedIp: return "malformed_ip";
    case Drop::kBadIpChecksum: return "bad_ip_checksum";
    case Drop::kNotForUs: return "not_for_us";
    case Drop::kRoutingType0: return "routing_type_0";
    case Drop::kBadFragment: return "bad_fragment";
    case Drop::kFragmentTooLong: return "fragment_too_long";
    case Drop::kTinyFragment: return "tiny_fragment";
    case Drop::kFragmentOverlap: return "fragment_overlap";
    case Drop::kReassemblyTimeout: return "reassembly_timeout";
    case Drop::kReassemblyEvicted: return "reassembly_evicted";
    case Drop::kUnknownProtocol: return "unknown_protocol";
    case Drop::kMalformedTransport: return "malformed_transport";
    case Drop::kBadTransportChecksum: return "bad_transport_checksum";
    case Drop::kUdpZeroChecksum6: return "udp_zero_checksum6";
    case Drop::kUdpNoEndpoint: return "udp_no_endpoint";
    case Drop::kUdpQueueFull: return "udp_queue_full";
    case Drop::kUdpFlowRefused: return "udp_flow_refused";
    case Drop::kUdpFlowLimit: return "udp_flow_limit";
    case Drop::kIcmpUnhandled: return "icmp_unhandled";
    case Drop::kIcmpEchoUnhandled: return "icmp_echo_unhandled";
    case Drop::kIcmpRateLimited: return "icmp_rate_limited";
    case Drop::kIcmpErrorUnmatched: return "icmp_error_unmatched";
    case Drop::kNoRoute: return "no_route";
    case Drop::kTcpBadOptions: return "tcp_bad_options";
    case Drop::kTcpNoEndpoint: return "tcp_no_endpoint";
    case Drop::kTcpOutOfWindow: return "tcp_out_of_window";
    case Drop::kTcpPaws: return "tcp_paws";
    case Drop::kTcpBadAck: return "tcp_bad_ack";
    case Drop::kTcpHalfOpenLimit: return "tcp_half_open_limit";
    case Drop::kTcpConnectionLimit: return "tcp_connection_limit";
    case Drop::kTcpFlowLimit: return "tcp_flow_limit";
    case Drop::kTcpBacklogFull: return "tcp_backlog_full";
    case Drop::kTcpFlowRefused: return "tcp_flow_refused";
    case Drop::kTcpTimeWaitEvicted: return "tcp_time_wait_evicted";
    case Drop::kTcpChallengeAckLimited: return "tcp_challenge_ack_limited";
    case Drop::kTcpSackIgnored: return "tcp_sack_ignored";
    // kCount sizes the drops array and is no reason itself; its case only completes the switch.
    case Drop::kCount: break;
  }
  // Reached for kCount and for a value cast from outside the enum.
  return "unknown";
}

}  // namespace kestramar::ustack
