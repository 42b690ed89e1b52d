#pragma once
// Counters of the mesh data path. Every drop has its own counter so that a
// lost packet can be traced to a reason. Counters are relaxed atomics: they
// are read for status and tests, never to make a decision.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestramar::mesh {

using Counter = std::atomic<std::uint64_t>;

inline void Bump(Counter& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t Read(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Metrics {
  // Packets read from the device and sent towards peers, and written to it.
  Counter outbound_packets{0};
  Counter inbound_packets{0};
  // Not a whole IP packet (version, header or total length, too many
  // IPv6 extension headers).
  Counter outbound_malformed{0};
  Counter inbound_malformed{0};
  // Refused by the packet filter, or by the hook after it.
  Counter filter_drops{0};
  Counter hook_drops{0};
  // Handed to the userspace stack.
  Counter diverted{0};
  Counter to_stack{0};
  // DNS queries to the service addresses.
  Counter dns_queries{0};
  // Packets injected towards peers while the queue was full.
  Counter inject_drops{0};
  // The device refused or failed a write.
  Counter device_write_errors{0};
  // In-tunnel pings: requests answered, refused by the rate limit.
  Counter ping_answered{0};
  Counter ping_limited{0};
  // Tracked flows pushed out to make room.
  Counter conntrack_evictions{0};

  // Discovery datagrams, by what became of them.
  Counter disco_received{0};
  Counter disco_sent{0};
  Counter disco_bad_header{0};     // no magic, other version, length out of range
  Counter disco_unknown_key{0};    // sender key id of no peer
  Counter disco_bad_box{0};        // box that opens under no candidate key
  Counter disco_bad_message{0};    // unknown type, malformed body
  Counter disco_wrong_node_key{0}; // a Probe naming another node key
  Counter disco_stale_reply{0};    // Reply to no transaction of ours, late or repeated
  Counter disco_rate_limited{0};   // over a source's or a peer's rate
  Counter disco_reach_ignored{0};  // Reach endpoints left out (unusable or beyond 16)
  Counter disco_reach_too_soon{0}; // a second Reach of a peer within 5 s
  // Datagrams toward peers that had no path (no direct path, no relay, no
  // endpoint), and those the WireGuard side could not get (queue full).
  Counter send_no_path{0};
  Counter receive_queue_full{0};
  Counter send_via_relay{0};
  Counter send_direct{0};
  // Datagrams kept for a peer whose direct path discovery was still
  // looking for (one per peer; dropped ones count in send_no_path).
  Counter send_held{0};

  // WireGuard handshakes completed, by this node's role in them.
  Counter handshakes_initiator{0};
  Counter handshakes_responder{0};
  // New flows of the userspace stack refused at the bounds on proxied
  // flows.
  Counter proxy_refused{0};
};

// Every counter by name, read once each: for status output and logs.
struct MetricValue {
  std::string_view name;
  std::uint64_t value;
};
inline std::vector<MetricValue> Snapshot(const Metrics& m) {
  return {
      {"outbound_packets", Read(m.outbound_packets)},
      {"inbound_packets", Read(m.inbound_packets)},
      {"outbound_malformed", Read(m.outbound_malformed)},
      {"inbound_malformed", Read(m.inbound_malformed)},
      {"filter_drops", Read(m.filter_drops)},
      {"hook_drops", Read(m.hook_drops)},
      {"diverted", Read(m.diverted)},
      {"to_stack", Read(m.to_stack)},
      {"dns_queries", Read(m.dns_queries)},
      {"inject_drops", Read(m.inject_drops)},
      {"device_write_errors", Read(m.device_write_errors)},
      {"ping_answered", Read(m.ping_answered)},
      {"ping_limited", Read(m.ping_limited)},
      {"conntrack_evictions", Read(m.conntrack_evictions)},
      {"disco_received", Read(m.disco_received)},
      {"disco_sent", Read(m.disco_sent)},
      {"disco_bad_header", Read(m.disco_bad_header)},
      {"disco_unknown_key", Read(m.disco_unknown_key)},
      {"disco_bad_box", Read(m.disco_bad_box)},
      {"disco_bad_message", Read(m.disco_bad_message)},
      {"disco_wrong_node_key", Read(m.disco_wrong_node_key)},
      {"disco_stale_reply", Read(m.disco_stale_reply)},
      {"disco_rate_limited", Read(m.disco_rate_limited)},
      {"disco_reach_ignored", Read(m.disco_reach_ignored)},
      {"disco_reach_too_soon", Read(m.disco_reach_too_soon)},
      {"send_no_path", Read(m.send_no_path)},
      {"receive_queue_full", Read(m.receive_queue_full)},
      {"send_via_relay", Read(m.send_via_relay)},
      {"send_direct", Read(m.send_direct)},
      {"send_held", Read(m.send_held)},
      {"handshakes_initiator", Read(m.handshakes_initiator)},
      {"handshakes_responder", Read(m.handshakes_responder)},
      {"proxy_refused", Read(m.proxy_refused)},
  };
}

}  // namespace kestramar::mesh
