#pragma once
// One TCP connection's state (internal to the package), guarded by the
// stack's lock. The connection tables hold the endpoint while the protocol
// needs it (through FIN exchanges and TIME_WAIT); a TcpConn holds it while
// the application does.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/base/timer.h"
#include "platform/netip/netip.h"
#include "platform/ustack/byte_ring.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_congestion.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/tcp_options.h"
#include "platform/ustack/wakeup.h"

namespace kestramar::http {
struct Conn;
}

namespace kestramar::ustack::internal {

using TcpState = TcpStateName;

inline constexpr std::size_t kTcpMaxConnections = 65536;
inline constexpr std::size_t kTcpMaxHalfOpen = 1024;
inline constexpr std::size_t kTcpMaxHandledFlows = 16384;
inline constexpr std::size_t kTcpMaxTimeWait = 16384;
inline constexpr std::size_t kTcpBacklog = 128;
inline constexpr std::size_t kTcpMinWindow = 64 * 1024;
inline constexpr std::size_t kTcpMaxWindow = 4 * 1024 * 1024;
inline constexpr std::size_t kTcpSendBuffer = 4 * 1024 * 1024;
inline constexpr std::size_t kTcpMaxSackBlocks = 64;
inline constexpr std::uint8_t kTcpWindowShift = 7;
inline constexpr int kTcpSynRetries = 6;
inline constexpr auto kTcpTimeWait = std::chrono::seconds(60);
inline constexpr auto kTcpDelayedAck = std::chrono::milliseconds(40);
inline constexpr auto kTcpRtoInitial = std::chrono::seconds(1);
inline constexpr auto kTcpRtoMin = std::chrono::milliseconds(200);
inline constexpr auto kTcpRtoMax = std::chrono::seconds(120);
inline constexpr std::uint32_t kTcpChallengeAcksPerSecond = 1000;

struct TcpEndpoint {
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit TcpEndpoint(bool v6) : v6(v6) {}
  const bool v6;
  TcpState state = TcpState::kClosed;

  // Addressing.
  NicId nic = 0;
  netip::Addr local_addr;  // invalid: any (listeners, unbound)
  std::uint16_t local_port = 0;
  netip::AddrPort remote;
  bool port_held = false;  // counted in the stack's bound ports
  bool in_table = false;   // in the stack's connection table
  bool flow = false;       // made for a forwarded flow
  bool half_open = false;  // counted among the half-open connections
  bool app_closed = false; // the application is done with it
  bool tw_listed = false;  // in the TIME_WAIT queue

  // Send side (RFC 9293 names).
  std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0;
  std::uint32_t snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0, max_snd_wnd = 0;
  std::uint8_t snd_shift = 0, rcv_shift = 0;
  bool ws_ok = false, ts_ok = false, sack_ok = false;
  std::uint32_t mss = 536;     // what we send per segment
  std::uint32_t our_mss = 536; // what we announce
  ByteRing send_buf;           // bytes from snd_una on
  bool fin_queued = false;     // the application ended its writing
  bool fin_sent = false;
  std::uint32_t fin_seq = 0;
  // Loss recovery.
  std::unique_ptr<Congestion> cc;
  int dupacks = 0;
  bool in_recovery = false;
  std::uint32_t recover = 0;
  std::uint32_t rtx_next = 0;  // next hole to retransmit in recovery
  std::vector<SackBlock> scoreboard;  // sorted, disjoint, within [snd_una, snd_max)
  // Round trips (RFC 6298).
  bool have_rtt = false;
  std::chrono::nanoseconds srtt{0}, rttvar{0}, rto = kTcpRtoInitial;
  int backoff = 0;
  bool timing = false;
  std::uint32_t timed_seq = 0;
  base::TimePoint timed_at{};
  int syn_retries = 0;
  int probes = 0;

  // Receive side.
  std::uint32_t irs = 0, rcv_nxt = 0, rcv_adv = 0;  // rcv_adv: the right edge announced
  std::size_t rcv_limit = kTcpMinWindow;
  ByteRing recv_buf;                  // unread in-order bytes, then data ahead of rcv_nxt
  std::vector<SackBlock> ooo;         // data ahead of rcv_nxt, sorted by arrival-independent start
  std::optional<std::uint32_t> fin_at;  // sequence of a FIN received ahead of its data
  bool fin_received = false;
  std::uint32_t ts_recent = 0;
  base::TimePoint ts_recent_at{};
  std::uint32_t last_ack_sent = 0;
  int unacked_segments = 0;  // full segments received since our last ACK
  bool ack_now = false;
  std::size_t consumed_in_rtt = 0;
  base::TimePoint rtt_window_start{};

  // Timers: one per endpoint, armed at the earliest due time.
  base::TimePoint rtx_due{}, delack_due{}, tw_due{}, keep_due{}, read_due{}, write_due{};
  base::Timer timer;
  base::TimePoint timer_at{};
  std::chrono::seconds keep_idle{0}, keep_interval{75};
  int keep_count = 9, keep_sent = 0;
  base::TimePoint last_heard{};
  base::TimePoint last_oow_ack{};  // the last ACK for a segment outside the window

  // The application.
  std::optional<base::Failure> error;  // reset, refused, no route, timed out
  // The last ICMP error for an established connection: it does not end the
  // connection, but names why if the connection later times out.
  std::optional<base::Failure> soft_error;
  std::optional<IoHandler> read_handler;
  boost::asio::mutable_buffer read_buf;
  std::optional<WaitHandler> wait_handler;
  std::optional<IoHandler> write_handler;
  boost::asio::const_buffer write_buf;
  std::optional<WaitHandler> shutdown_handler;
  std::optional<base::TimePoint> read_deadline, write_deadline;
  // Numbers of the latest read (or wait) and write, so that a late
  // cancellation of an ended one leaves the next alone.
  std::uint64_t read_op = 0, write_op = 0;
  bool keep_buffers = false;
  Wakeup connected;

  // Listeners.
  bool listening = false;
  std::deque<std::shared_ptr<TcpEndpoint>> accept_queue;
  std::function<void(base::Result<http::Conn>)> accept_fn;
  TcpEndpoint* parent = nullptr;  // the listener of a connection not yet accepted
  std::size_t pending_children = 0;
  // A forwarded flow's handler, run once the handshake completes.
  TcpForward::Handler flow_handler;
  std::size_t counted_bytes = 0;  // buffer storage counted in the stack's total
};

// The socket error a connection's failure reads as.
boost::system::error_code TcpErrorCode(const base::Failure& f);

}  // namespace kestramar::ustack::internal
