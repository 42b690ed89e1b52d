#pragma once
// Counters of the mesh data path. Every drop has its own counter so that a
// lost packet can be traced to a reason. Counters are relaxed atomics: they
// are read for status and tests, never to make a decision.

#include <atomic>
#include <cstdint>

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
};

}  // namespace kestramar::mesh
