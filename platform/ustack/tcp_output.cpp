// TCP's sending side: segments and their options, what the windows let
// go, retransmission, the one timer of each connection, and the end of
// connections.

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>

#include "platform/packet/checksum.h"
#include "platform/packet/offload.h"
#include "platform/ustack/core.h"
#include "platform/ustack/tcp_seq.h"

namespace kestramar::ustack::internal {

using packet::TcpView;
namespace asio = boost::asio;

// Gives the asio code that waiting handlers are completed with. A failure kind not listed here
// reads as connection_aborted, so a new kind needs its own line to be told apart.
boost::system::error_code TcpErrorCode(const base::Failure& f) {
  if (f.Is(kConnectionReset)) return asio::error::connection_reset;
  if (f.Is(kConnectionRefused)) return asio::error::connection_refused;
  if (f.Is(kNoRouteToHost)) return asio::error::host_unreachable;
  if (f.Is(kConnectionTimedOut)) return asio::error::timed_out;
  return asio::error::connection_aborted;
}

namespace {

bool CanSendData(TcpState s) { return s == TcpState::kEstablished || s == TcpState::kCloseWait; }

// A connection given up on names the ICMP error that came last, if any,
// rather than only the time-out (RFC 5461).
base::Failure TimedOut(const TcpEndpoint& ep) {
  return ep.soft_error ? *ep.soft_error : base::Failure::Of(kConnectionTimedOut);
}

}  // namespace

// Returns the window in bytes, not yet scaled, and records in rcv_adv the right edge the peer has
// been told. Because of that record it is called for a segment that is really being sent, not as a
// plain query.
std::uint32_t StackCore::TcpWindowToAnnounce(TcpEndpoint& ep) {
  const std::size_t used = ep.recv_buf.size();
  std::size_t free = ep.rcv_limit > used ? ep.rcv_limit - used : 0;
  if (tcp_bytes_ > options_.tcp_buffer_limit) free = 0;  // the stack holds too much: no new room
  // The largest window a 16-bit field can express once the peer has shifted it back.
  const std::uint32_t max = ep.ws_ok ? (65535u << ep.rcv_shift) : 65535u;
  free = std::min<std::size_t>(free, max);
  const std::uint32_t edge = ep.rcv_nxt + static_cast<std::uint32_t>(free);
  // Silly-window avoidance: the edge moves by a useful amount or not at all,
  // and never back.
  const std::uint32_t step = static_cast<std::uint32_t>(std::min<std::size_t>(ep.rcv_limit / 2, ep.mss));
  // The edge moves when rcv_nxt has passed it, when it gains a whole step, or when the buffer is
  // empty and the full limit can be offered. With a step of 1460, 1000 freed bytes leave rcv_adv
  // where it was.
  if (SeqLt(ep.rcv_adv, ep.rcv_nxt) || SeqGe(edge, ep.rcv_adv + step) ||
      (SeqGt(edge, ep.rcv_adv) && free == ep.rcv_limit)) {
    ep.rcv_adv = edge;
  }
  return SeqGt(ep.rcv_adv, ep.rcv_nxt) ? ep.rcv_adv - ep.rcv_nxt : 0;
}

// Builds one segment, with payload taken from send_buf, and hands it to Emit. It settles the
// acknowledgement state but leaves snd_nxt, snd_max and rtx_due to the callers, since the same
// path serves new data, retransmissions, probes and resets.
void StackCore::TcpSend(TcpEndpoint& ep, std::uint8_t flags, std::uint32_t seq, std::size_t len, Outbox& out,
                        bool syn_options) {
  const Nic* nic = ep.nic != 0 ? FindNic(ep.nic) : RouteTo(ep.remote.addr());
  if (!nic) return counters_.Count(Drop::kNoRoute);
  const bool syn = (flags & TcpView::kSyn) != 0;
  // A SYN without ACK opens the connection and makes offers; a SYN-ACK may only confirm what the
  // endpoint has already noted as agreed in ws_ok, sack_ok and ts_ok.
  const bool active = syn && !(flags & TcpView::kAck);
  std::array<SackBlock, 4> blocks;
  std::size_t nblocks = 0;
  OptionsToSend o;
  if (syn_options) {
    o.mss = static_cast<std::uint16_t>(ep.our_mss);
    o.wscale = (active || ep.ws_ok) ? std::optional<std::uint8_t>(kTcpWindowShift) : std::nullopt;
    o.sack_permitted = active ? sack.load() : ep.sack_ok;
    o.ts = active || ep.ts_ok;
  } else {
    o.ts = ep.ts_ok;
    if (ep.sack_ok && !ep.ooo.empty() && (flags & TcpView::kAck)) {
      // Option space is 40 bytes. Timestamps take 12 and the SACK header with its NOPs 4, so three
      // blocks of 8 fill it exactly; without timestamps four blocks need 36.
      const std::size_t room = o.ts ? 3 : 4;
      // The highest blocks first: the latest arrivals in a transfer.
      for (auto it = ep.ooo.rbegin(); it != ep.ooo.rend() && nblocks < room; ++it) blocks[nblocks++] = *it;
      o.sack = std::span<const SackBlock>(blocks.data(), nblocks);
    }
  }
  if (o.ts) {
    o.ts_val = TcpNowTs();
    o.ts_ecr = (flags & TcpView::kAck) ? ep.ts_recent : 0;
  }
  const std::size_t opt_len = TcpOptionsLength(o);
  PacketBuf seg = SegmentBuffer(20 + opt_len + len);
  std::uint8_t* h = seg.bytes().data();
  packet::Store16(h, ep.local_port);
  packet::Store16(h + 2, ep.remote.port());
  packet::Store32(h + 4, seq);
  const std::uint32_t ack = (flags & TcpView::kAck) ? ep.rcv_nxt : 0;
  packet::Store32(h + 8, ack);
  // The upper four bits count the header in 32-bit words: with 12 bytes of options, 32 / 4 = 8 and
  // the byte is 0x80. This relies on the options being a multiple of 4 long.
  h[12] = static_cast<std::uint8_t>((20 + opt_len) / 4 << 4);
  h[13] = flags;
  std::uint32_t wnd = 0;
  // A reset announces no window, and skipping the call leaves rcv_adv untouched.
  if (!(flags & TcpView::kRst)) {
    wnd = TcpWindowToAnnounce(ep);
    // The window in a SYN is never scaled, so it is only capped. Later ones are shifted and round
    // down: 100000 bytes with a shift of 7 go out as 781, which the peer reads as 99968.
    wnd = syn ? std::min<std::uint32_t>(wnd, 65535) : std::min<std::uint32_t>(wnd >> ep.rcv_shift, 65535);
  }
  packet::Store16(h + 14, static_cast<std::uint16_t>(wnd));
  packet::Store16(h + 16, 0);
  packet::Store16(h + 18, 0);
  WriteTcpOptions(o, h + 20);
  // The first byte in send_buf has sequence snd_una, so the difference is the offset to read from;
  // seq must not lie below snd_una when there is payload.
  if (len > 0) ep.send_buf.Peek(seq - ep.snd_una, {h + 20 + opt_len, len});
  const netip::Addr src = ep.local_addr.IsValid() ? ep.local_addr : SourceFor(*nic, ep.remote.addr());
  const auto total = static_cast<std::uint32_t>(seg.size);
  const std::uint16_t pseudo = ep.v6 ? packet::PseudoHeaderSum6(src, ep.remote.addr(), packet::kProtoTcp, total)
                                     : packet::PseudoHeaderSum4(src, ep.remote.addr(), packet::kProtoTcp, total);
  if (len > ep.mss) {
    // The link cuts it into packets of the MTU and fills each checksum.
    const std::size_t ip_header = ep.v6 ? 40 : 20;
    // Options take room from each packet: an MTU of 1500 over IPv4 with 12 bytes of options leaves
    // 1500 - 20 - 32 = 1448, which then wins over an MSS of 1460.
    const std::size_t per = static_cast<std::size_t>(nic->mtu) - ip_header - (20 + opt_len);
    seg.gso_size = static_cast<std::uint16_t>(std::min<std::size_t>(ep.mss, per));
    packet::Store16(h + 16, pseudo);
  } else {
    TcpView::Parse(seg.bytes())->FillChecksum(pseudo);
  }
  // Whatever carries an ACK acknowledges everything up to rcv_nxt, so a delayed or demanded ACK is
  // settled by it and no separate one follows.
  if (flags & TcpView::kAck) {
    ep.last_ack_sent = ep.rcv_nxt;
    ep.delack_due = {};
    ep.unacked_segments = 0;
    ep.ack_now = false;
  }
  IgnoreFailure(Emit(*nic, packet::kProtoTcp, src, ep.remote.addr(), std::move(seg), out),
                "a segment too large for the link is lost like any other");
}

// An ACK carries the highest sequence sent: after a timeout the sending
// point goes back, and the peer, which may have had it all, must still
// find the ACK within its window.
void StackCore::TcpSendAck(TcpEndpoint& ep, Outbox& out) { TcpSend(ep, TcpView::kAck, ep.snd_max, 0, out); }

// Answers a segment through a temporary endpoint that holds just the addresses and ports. If the
// segment had an ACK, the reset takes its sequence from there; if not, it starts at 0 and
// acknowledges the segment: a SYN numbered 1000 with seg_len 1 gets ACK 1001.
void StackCore::TcpReset(bool v6, const netip::Addr& src, const netip::Addr& dst, const TcpView& seg,
                         std::size_t seg_len, Outbox& out) {
  TcpEndpoint ep(v6);
  ep.local_addr = src;
  ep.local_port = seg.DstPort();
  ep.remote = {dst, seg.SrcPort()};
  if (seg.Flags() & TcpView::kAck) {
    TcpSend(ep, TcpView::kRst, seg.Ack(), 0, out);
  } else {
    ep.rcv_nxt = seg.Seq() + static_cast<std::uint32_t>(seg_len);
    TcpSend(ep, TcpView::kRst | TcpView::kAck, 0, 0, out);
  }
}

// Sends again from send_buf without moving snd_nxt or arming the timer. With no SACK information
// it sends one segment at snd_una; otherwise it fills holes from rtx_next, which is kept between
// calls so that each call goes on where the last one stopped.
void StackCore::TcpRetransmit(TcpEndpoint& ep, Outbox& out) {
  const std::uint32_t data_end = ep.snd_una + static_cast<std::uint32_t>(ep.send_buf.size());
  // Returns the sequence space used, so that the caller can advance by it: 100 bytes with the FIN
  // behind them give 101, and 0 means there was nothing to send.
  auto send_at = [&](std::uint32_t seq, std::uint32_t limit) -> std::uint32_t {
    if (SeqGe(seq, data_end)) {
      if (ep.fin_sent && seq == ep.fin_seq) {
        TcpSend(ep, TcpView::kFin | TcpView::kAck, seq, 0, out);
        return 1;
      }
      return 0;
    }
    const std::uint32_t len = std::min({ep.mss, data_end - seq, limit});
    // A FIN that already went out directly behind these bytes goes along with them again.
    const bool fin = ep.fin_sent && seq + len == ep.fin_seq;
    TcpSend(ep, TcpView::kAck | TcpView::kPsh | (fin ? TcpView::kFin : 0), seq, len, out);
    return len + (fin ? 1 : 0);
  };
  if (!ep.sack_ok || ep.scoreboard.empty()) {
    send_at(ep.snd_una, ep.mss);
    return;
  }
  // RFC 6675's NextSeg, simply: the holes below the highest SACKed byte,
  // in order, while the data in the network stay within the window.
  const std::uint32_t high = ep.scoreboard.back().end;
  std::uint32_t sacked = 0;
  for (const auto& b : ep.scoreboard) sacked += b.end - b.start;
  // Estimates the bytes still in the network. With snd_una 1000, blocks 2000-3000 and 4000-5000,
  // rtx_next 3000 and snd_max 6000, it counts 1000 above the highest block and 1000 for the hole
  // resent, 2000 in all. The walk needs the scoreboard sorted by sequence.
  auto pipe = [&] {
    // Retransmitted holes and what was sent above the highest SACK count.
    std::uint32_t p = ep.snd_max - high;
    for (std::uint32_t s = ep.snd_una; SeqLt(s, ep.rtx_next);) {
      std::uint32_t e = ep.rtx_next;
      for (const auto& b : ep.scoreboard) {
        if (SeqLe(b.start, s) && SeqLt(s, b.end)) {
          s = b.end;
          e = s;
          break;
        }
        if (SeqGt(b.start, s)) {
          e = SeqMin(b.start, ep.rtx_next);
          break;
        }
      }
      if (e != s) {
        p += e - s;
        s = e;
      }
    }
    return p;
  };
  std::uint32_t in_pipe = pipe();
  int sent = 0;
  // The first segment goes even when the window is full, so each call with a hole left makes
  // progress.
  while (SeqLt(ep.rtx_next, high) && (in_pipe < ep.cc->cwnd() || sent == 0)) {
    // Skip what is SACKed.
    bool moved = false;
    for (const auto& b : ep.scoreboard) {
      if (SeqLe(b.start, ep.rtx_next) && SeqLt(ep.rtx_next, b.end)) {
        ep.rtx_next = b.end;
        moved = true;
      }
    }
    // The jump may have reached the highest SACKed byte, so the loop condition is tested again
    // before anything is sent.
    if (moved) continue;
    std::uint32_t hole_end = high;
    for (const auto& b : ep.scoreboard) {
      if (SeqGt(b.start, ep.rtx_next)) {
        hole_end = b.start;
        break;
      }
    }
    // The limit stops the segment at the next SACKed block: from 1000 with a block starting at
    // 1500 it carries 500 bytes, even with an MSS of 1460.
    const std::uint32_t n = send_at(ep.rtx_next, hole_end - ep.rtx_next);
    // Without this, a call that sends nothing would leave rtx_next in place and repeat forever.
    if (n == 0) break;
    ep.rtx_next += n;
    in_pipe += n;
    ++sent;
  }
  static_cast<void>(sacked);
}

// Sends from snd_nxt as far as the windows allow, then the FIN once the data is out, then a bare
// ACK if one is still owed. After a timeout snd_nxt lies below snd_max, and the same loop sends
// the old data again.
void StackCore::TcpOutput(TcpEndpoint& ep, Outbox& out) {
  const auto now = clock_.Now();
  if (CanSendData(ep.state) || ep.state == TcpState::kFinWait1 || ep.state == TcpState::kLastAck ||
      ep.state == TcpState::kClosing) {
    // Over a link that splits segments itself, new data goes out in
    // segments of many MSS each (IP and TCP headers at their longest kept
    // out of the 64 KiB).
    std::uint32_t seg_max = ep.mss;
    const Nic* nic = ep.nic != 0 ? FindNic(ep.nic) : RouteTo(ep.remote.addr());
    if (nic && nic->max_segment > 0 && !(options_.handle_local && HasAddress(ep.remote.addr()))) {
      // Rounded down to whole segments so that only the last piece of a transfer is short: a limit
      // of 65535 leaves 65435, and with an MSS of 1460 that is 44 segments, 64240 bytes.
      const std::size_t room = std::min(nic->max_segment, packet::kMaxSegment) - 40 - 60;
      seg_max = std::max<std::uint32_t>(ep.mss, static_cast<std::uint32_t>(room / ep.mss * ep.mss));
    }
    for (;;) {
      const std::uint32_t data_end = ep.snd_una + static_cast<std::uint32_t>(ep.send_buf.size());
      const std::uint32_t unsent = SeqLt(ep.snd_nxt, data_end) ? data_end - ep.snd_nxt : 0;
      const bool fin_due = ep.fin_queued && ep.snd_nxt == data_end;
      if (unsent == 0 && !fin_due) break;
      std::uint32_t flight = ep.snd_nxt - ep.snd_una;
      // SACKed bytes have left the network, so during recovery they free room in the congestion
      // window.
      if (ep.in_recovery && ep.sack_ok && !ep.scoreboard.empty()) {
        std::uint32_t sacked = 0;
        for (const auto& b : ep.scoreboard) sacked += b.end - b.start;
        flight = flight > sacked ? flight - sacked : 0;
      }
      const std::uint32_t cwnd = ep.cc ? ep.cc->cwnd() : ep.mss;
      const std::uint32_t cwnd_room = cwnd > flight ? cwnd - flight : 0;
      const std::uint32_t wnd_end = ep.snd_una + ep.snd_wnd;
      const std::uint32_t wnd_room = SeqGt(wnd_end, ep.snd_nxt) ? wnd_end - ep.snd_nxt : 0;
      // The tighter window decides. With snd_una 1000, snd_nxt 3000, a cwnd of 4000 and a peer
      // window of 5000, the rooms are 2000 and 3000, so 2000 bytes may go.
      const std::uint32_t room = std::min(cwnd_room, wnd_room);
      if (unsent == 0) {
        // The FIN alone.
        if (ep.fin_sent && SeqGt(ep.snd_max, ep.snd_nxt)) {
          // This FIN went out before and a timeout took snd_nxt back to it. The state and fin_seq
          // already stand, so only snd_nxt steps over it.
          ep.snd_nxt += 1;
          TcpSend(ep, TcpView::kFin | TcpView::kAck, data_end, 0, out);
          break;
        }
        // A lone FIN carries no data and goes without regard to either window. It takes one
        // sequence number, hence data_end + 1 below.
        TcpSend(ep, TcpView::kFin | TcpView::kAck, data_end, 0, out);
        ep.fin_sent = true;
        ep.fin_seq = data_end;
        ep.snd_nxt = data_end + 1;
        ep.snd_max = SeqMax(ep.snd_max, ep.snd_nxt);
        // Closing first leads to kFinWait1; closing after the peer's FIN leads to kLastAck.
        if (ep.state == TcpState::kEstablished) ep.state = TcpState::kFinWait1;
        if (ep.state == TcpState::kCloseWait) ep.state = TcpState::kLastAck;
        if (ep.rtx_due == base::TimePoint{}) ep.rtx_due = now + ep.rto;
        break;
      }
      std::uint32_t len = std::min({unsent, seg_max, room});
      if (len == 0) {
        // A closed window with nothing in flight: the persist timer probes it.
        if (ep.snd_wnd == 0 && ep.snd_una == ep.snd_max && ep.rtx_due == base::TimePoint{}) {
          // When this fires, TcpTimer finds the window still at 0 and sends the probe. With data
          // in flight, the timer already running for that data does the job.
          ep.rtx_due = now + ep.rto;
        }
        break;
      }
      // Sender silly-window avoidance (Nagle off): a short segment goes
      // only when it is all there is or the window will not grow.
      if (len < ep.mss && len < unsent && len < ep.max_snd_wnd / 2 && ep.snd_una != ep.snd_max) break;
      // The FIN rides on the segment that empties the buffer; if the windows cut that segment
      // short, it waits for a later one.
      const bool fin = ep.fin_queued && len == unsent;
      const bool retransmission = SeqLt(ep.snd_nxt, ep.snd_max);
      TcpSend(ep, TcpView::kAck | (len == unsent ? TcpView::kPsh : 0) | (fin ? TcpView::kFin : 0), ep.snd_nxt,
              len, out);
      // Without timestamps one segment at a time is timed for the round trip. One sent again is
      // not, as its ACK could belong to either copy.
      if (!retransmission && !ep.timing && !ep.ts_ok) {
        ep.timing = true;
        ep.timed_seq = ep.snd_nxt;
        ep.timed_at = now;
      }
      ep.snd_nxt += len;
      if (fin) {
        ep.fin_sent = true;
        ep.fin_seq = ep.snd_nxt;
        ep.snd_nxt += 1;
        if (ep.state == TcpState::kEstablished) ep.state = TcpState::kFinWait1;
        if (ep.state == TcpState::kCloseWait) ep.state = TcpState::kLastAck;
      }
      ep.snd_max = SeqMax(ep.snd_max, ep.snd_nxt);
      if (ep.rtx_due == base::TimePoint{}) ep.rtx_due = now + ep.rto;
      if (fin) break;
    }
  }
  // TcpSend clears ack_now with each ACK it carries, so this goes out only when nothing above did
  // the job.
  if (ep.ack_now) TcpSendAck(ep, out);
}

// Keeps one timer for all deadlines of the connection, set to the earliest. A zero time point
// means that the deadline is off.
void StackCore::TcpArm(TcpEndpoint& ep) {
  base::TimePoint due{};
  auto take = [&](base::TimePoint t) {
    if (t != base::TimePoint{} && (due == base::TimePoint{} || t < due)) due = t;
  };
  take(ep.rtx_due);
  take(ep.delack_due);
  take(ep.tw_due);
  take(ep.keep_due);
  // A read or write deadline counts only while a handler waits. TcpTimer leaves it in place
  // otherwise, so arming on one already past would fire again and again.
  if (ep.read_handler || ep.wait_handler) take(ep.read_due);
  if (ep.write_handler) take(ep.write_due);
  // Nothing due: a pending timer is left to fire and find nothing, which
  // costs less than cancelling it on every acknowledgement and arming it
  // again with the next segment.
  if (due == base::TimePoint{}) return;
  // A timer that fires too early does no harm: TcpTimer finds what is due and arms for the rest.
  if (ep.timer.Pending() && ep.timer_at <= due) return;
  ep.timer_at = due;
  // A plain reference cannot yield a weak pointer, so the table supplies the owner. Holding weak
  // pointers, a waiting timer keeps neither the connection nor the stack alive.
  auto key = TcpFind(ep.v6, {ep.local_addr, ep.local_port}, ep.remote);
  std::weak_ptr<TcpEndpoint> weak_ep = key;
  std::weak_ptr<StackCore> weak = weak_from_this();
  // The callback only posts: cancelling it under the lock never waits.
  ep.timer = clock_.After(due - clock_.Now(), [weak, weak_ep] {
    if (auto self = weak.lock()) {
      self->OnStrand([self, weak_ep] {
        if (auto e = weak_ep.lock()) self->TcpTimer(e);
      });
    }
  });
}

// Handles each deadline that has passed, one after another, then sends what it can and arms the
// timer again. Any step may close the connection, so the later ones check the state first.
// Segments gather in the outbox and are flushed once the lock is released.
void StackCore::TcpTimer(const std::shared_ptr<TcpEndpoint>& e) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    TcpEndpoint& ep = *e;
    const auto now = clock_.Now();
    ep.timer_at = {};
    auto due = [&](base::TimePoint t) { return t != base::TimePoint{} && t <= now; };
    if (due(ep.tw_due)) {
      ep.tw_due = {};
      TcpDrop(ep, std::nullopt);
      TcpWake(ep, out);
    }
    if (ep.state != TcpState::kClosed && due(ep.delack_due)) TcpSendAck(ep, out);
    if (ep.state != TcpState::kClosed && due(ep.rtx_due)) {
      ep.rtx_due = {};
      const bool handshake = ep.state == TcpState::kSynSent || ep.state == TcpState::kSynReceived;
      if (handshake) {
        if (++ep.syn_retries > kTcpSynRetries) {
          TcpDrop(ep, base::Failure::Of(kConnectionTimedOut));
        } else {
          ep.rto = std::min<std::chrono::nanoseconds>(ep.rto * 2, kTcpRtoMax);
          const bool active = ep.state == TcpState::kSynSent;
          // A lost SYN is built afresh at iss with its options, since it holds no bytes of
          // send_buf.
          TcpSend(ep, active ? TcpView::kSyn : TcpView::kSyn | TcpView::kAck, ep.iss, 0, out, true);
          ep.rtx_due = now + ep.rto;
        }
      } else if (ep.snd_wnd == 0 && SeqLt(ep.snd_una, ep.snd_una + static_cast<std::uint32_t>(ep.send_buf.size()))) {
        // Persist: a segment just below the window asks for the window
        // again (an ACK comes back) without putting data in flight.
        ++ep.probes;
        ep.backoff = std::min(ep.backoff + 1, 16);
        TcpSend(ep, TcpView::kAck, ep.snd_una - 1, 0, out);
        // The first probe is followed by a wait of one rto, the second by two, the third by four,
        // up to kTcpRtoMax; rto itself stays as it is.
        ep.rtx_due = now + std::min<std::chrono::nanoseconds>(ep.rto * (1 << std::min(ep.backoff - 1, 10)), kTcpRtoMax);
      } else if (ep.snd_una != ep.snd_max) {
        if (++ep.backoff > 15) {
          TcpDrop(ep, TimedOut(ep));
        } else {
          ep.rto = std::min<std::chrono::nanoseconds>(ep.rto * 2, kTcpRtoMax);
          // Everything from snd_una on counts as lost. The scoreboard goes too, because a receiver
          // may discard data it has only SACKed. snd_max stays, which is how TcpOutput knows old
          // data from new.
          ep.cc->OnTimeout(ep.snd_max - ep.snd_una);
          ep.in_recovery = false;
          ep.recover = ep.snd_max;
          ep.dupacks = 0;
          ep.scoreboard.clear();
          ep.timing = false;  // Karn: no sample from what is sent again
          ep.snd_nxt = ep.snd_una;
          ep.rtx_next = ep.snd_una;
          // Set before TcpOutput, which arms the timer only when it is off and so keeps this
          // deadline.
          ep.rtx_due = now + ep.rto;
          TcpOutput(ep, out);
          if (ep.snd_nxt == ep.snd_una) {
            // Nothing went (the FIN alone, say): send the first segment again.
            TcpRetransmit(ep, out);
            // With snd_nxt back at snd_max, the TcpOutput further down goes on with new data and
            // does not repeat what was just sent.
            ep.snd_nxt = ep.snd_max;
          }
        }
      }
      if (ep.state != TcpState::kClosed) TcpWake(ep, out);
    }
    // The probe uses a sequence number below the window, which the peer answers with an ACK. With
    // a keep_count of 3, three probes go out and the next expiry drops the connection.
    if (ep.state != TcpState::kClosed && due(ep.keep_due)) {
      if (ep.keep_sent >= ep.keep_count) {
        TcpDrop(ep, TimedOut(ep));
      } else {
        ++ep.keep_sent;
        TcpSend(ep, TcpView::kAck, ep.snd_una - 1, 0, out);
        ep.keep_due = now + ep.keep_interval;
      }
    }
    if (due(ep.read_due) && (ep.read_handler || ep.wait_handler)) {
      ep.read_due = {};
      if (ep.read_handler) {
        // Handlers are posted and not called, since they may come back into the stack while mu_ is
        // held here.
        asio::post(strand_, [h = std::move(*ep.read_handler)]() mutable { std::move(h)(asio::error::timed_out, 0); });
        ep.read_handler.reset();
      }
      if (ep.wait_handler) {
        asio::post(strand_, [h = std::move(*ep.wait_handler)]() mutable { std::move(h)(asio::error::timed_out); });
        ep.wait_handler.reset();
      }
    }
    if (due(ep.write_due) && ep.write_handler) {
      ep.write_due = {};
      asio::post(strand_, [h = std::move(*ep.write_handler)]() mutable { std::move(h)(asio::error::timed_out, 0); });
      ep.write_handler.reset();
    }
    if (ep.state != TcpState::kClosed) {
      TcpOutput(ep, out);
      TcpArm(ep);
    } else {
      TcpWake(ep, out);
    }
  }
  Flush(out);
}

void StackCore::TcpEnterTimeWait(TcpEndpoint& ep) {
  ep.state = TcpState::kTimeWait;
  ep.tw_due = clock_.Now() + kTcpTimeWait;
  ep.rtx_due = {};
  ep.keep_due = {};
  ep.send_buf.Clear();
  // A forwarded flow in TIME_WAIT is over: it counts against the TIME_WAIT
  // bound, no longer against the handled flows, or closed flows would
  // refuse new ones for a minute.
  if (ep.flow) {
    ep.flow = false;
    --tcp_flows_;
  }
  // Entering again only restarts the time-out above; a second listing would count the connection
  // twice.
  if (ep.tw_listed) return;
  ep.tw_listed = true;
  ++tcp_time_wait_count_;
  tcp_time_wait_.push_back(TcpFind(ep.v6, {ep.local_addr, ep.local_port}, ep.remote));
  // At the bound the oldest gives way.
  while (tcp_time_wait_count_ > kTcpMaxTimeWait && !tcp_time_wait_.empty()) {
    auto old = tcp_time_wait_.front().lock();
    tcp_time_wait_.pop_front();
    // An entry whose connection is gone or already dropped was taken off the count then, so it is
    // only removed from the queue.
    if (!old || !old->tw_listed) continue;
    Overflow(Drop::kTcpTimeWaitEvicted);
    TcpDrop(*old, std::nullopt);
  }
  // Clears dead entries off the front so they don't pile up below the bound. Those behind a live
  // entry wait until it leaves.
  while (!tcp_time_wait_.empty()) {
    auto front = tcp_time_wait_.front().lock();
    if (front && front->tw_listed) break;
    tcp_time_wait_.pop_front();
  }
}

// Closes the connection at once and takes it out of the counts and the table. Each flag is cleared
// along with its counter, so a second call subtracts nothing. Waiting read and write handlers are
// left to TcpWake.
void StackCore::TcpDrop(TcpEndpoint& ep, std::optional<base::Failure> why) {
  if (ep.half_open) {
    ep.half_open = false;
    --tcp_half_open_;
  }
  if (ep.parent) {
    --ep.parent->pending_children;
    ep.parent = nullptr;
  }
  if (ep.flow) {
    ep.flow = false;
    --tcp_flows_;
  }
  if (ep.tw_listed) {
    ep.tw_listed = false;
    --tcp_time_wait_count_;
  }
  // Read before the state is overwritten, or nobody waiting on connected would be woken.
  const bool was_connecting = ep.state == TcpState::kSynSent || ep.state == TcpState::kSynReceived;
  ep.state = TcpState::kClosed;
  ep.rtx_due = ep.delack_due = ep.tw_due = ep.keep_due = {};
  if (ep.timer.Pending()) static_cast<void>(ep.timer.Cancel());
  ep.timer = base::Timer();
  ep.flow_handler = nullptr;
  if (why) ep.error = std::move(why);
  ep.send_buf.Clear();
  ep.ooo.clear();
  ep.scoreboard.clear();
  // After an end without an error, received data stays readable until the application has closed.
  if (ep.error || ep.app_closed) ep.recv_buf.Clear();
  TcpBuffersChanged(ep);
  if (was_connecting) ep.connected.Wake();
  // The table may hold the last reference: it goes last.
  std::shared_ptr<TcpEndpoint> keep;
  if (ep.in_table) keep = TcpFind(ep.v6, {ep.local_addr, ep.local_port}, ep.remote);
  TcpUnregister(ep);
  // If somebody else holds the connection, it ends with them. Otherwise the last reference moves
  // to the strand, so that ep is not destroyed here while the caller still works with it.
  if (keep && keep.use_count() > 1) return;
  if (keep) asio::post(strand_, [keep = std::move(keep)] {});
}

// Brings the stack's total up to date after a buffer grew or shrank. counted_bytes is this
// connection's share at the last call: going from 4096 to 12288 adds 8192. A buffer change without
// this call leaves the total, and with it every announced window, wrong.
void StackCore::TcpBuffersChanged(TcpEndpoint& ep) {
  if (!ep.keep_buffers || ep.state == TcpState::kClosed) {
    if (ep.send_buf.empty()) ep.send_buf.Release();
    if (ep.recv_buf.empty() && ep.ooo.empty()) ep.recv_buf.Release();
  }
  const std::size_t now = ep.send_buf.allocated() + ep.recv_buf.allocated();
  const bool was_over = tcp_bytes_ > options_.tcp_buffer_limit;
  tcp_bytes_ = tcp_bytes_ + now - ep.counted_bytes;
  ep.counted_bytes = now;
  // Counts each crossing of the limit, not each call made while above it; the warning comes at
  // most once a minute.
  if (!was_over && tcp_bytes_ > options_.tcp_buffer_limit) {
    ++counters_.tcp_buffer_limit_reached;
    const auto at = clock_.Now();
    if (buffer_warned_ == base::TimePoint{} || at - buffer_warned_ >= std::chrono::minutes(1)) {
      buffer_warned_ = at;
      log_.Warn("stack's TCP buffers are full: receive windows shut until readers drain",
                {{"buffered", tcp_bytes_}, {"limit", options_.tcp_buffer_limit},
                 {"times", counters_.tcp_buffer_limit_reached}});
    }
  }
}

// Completes the waiting handlers whose result is now known, by posting them to the strand, and
// drops each one so it runs once. It is called after changes to buffers, state or error.
void StackCore::TcpWake(TcpEndpoint& ep, Outbox& out) {
  // Reads.
  auto read_result = [&](std::size_t& n, asio::mutable_buffer buf) -> std::optional<boost::system::error_code> {
    // The order below matters: buffered data comes first, then an error, then the end of the
    // stream. An empty result means the read goes on waiting.
    n = 0;
    if (!ep.recv_buf.empty()) {
      if (buf.size() > 0) {
        const std::size_t was_free = ep.rcv_adv - ep.rcv_nxt;
        n = ep.recv_buf.Read({static_cast<std::uint8_t*>(buf.data()), buf.size()});
        ep.consumed_in_rtt += n;
        // Receive-window tuning: a reader that drains half the window in
        // a round trip gets a larger one.
        const auto now = clock_.Now();
        const auto rtt = std::max<std::chrono::nanoseconds>(ep.srtt, std::chrono::milliseconds(1));
        if (now - ep.rtt_window_start >= rtt) {
          // With a limit of 65536, a reader that took 40000 bytes in the period passes (80000 >=
          // 65536) and gets 131072, if the cap allows it and the stack's buffers are under half
          // their limit.
          if (ep.consumed_in_rtt * 2 >= ep.rcv_limit && ep.rcv_limit < kTcpMaxWindow &&
              tcp_bytes_ < options_.tcp_buffer_limit / 2) {
            ep.rcv_limit = std::min(ep.rcv_limit * 2, kTcpMaxWindow);
          }
          ep.consumed_in_rtt = 0;
          ep.rtt_window_start = now;
        }
        TcpBuffersChanged(ep);
        // A window update once the window can open by a useful amount.
        if (ep.state != TcpState::kClosed && !ep.fin_received) {
          const std::size_t free = ep.rcv_limit - std::min(ep.rcv_limit, ep.recv_buf.size());
          // With an MSS of 1460 and a limit of 65536 the room must grow by 32768, or go from under
          // one MSS to at least one. Smaller gains wait for the next ACK sent for another reason.
          if (free >= was_free + std::max<std::size_t>(2 * ep.mss, ep.rcv_limit / 2) ||
              (was_free < ep.mss && free >= ep.mss)) {
            TcpSendAck(ep, out);
          }
        }
      }
      return boost::system::error_code();
    }
    if (ep.error) return TcpErrorCode(*ep.error);
    if (ep.fin_received) return asio::error::eof;
    if (ep.state == TcpState::kClosed) return ep.app_closed ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code(asio::error::eof);
    return std::nullopt;
  };
  if (ep.read_handler) {
    std::size_t n = 0;
    if (auto ec = read_result(n, ep.read_buf)) {
      asio::post(strand_, [h = std::move(*ep.read_handler), ec = *ec, n]() mutable { std::move(h)(ec, n); });
      ep.read_handler.reset();
    }
  }
  if (ep.wait_handler && (!ep.recv_buf.empty() || ep.error || ep.fin_received || ep.state == TcpState::kClosed)) {
    // An error is reported only when no data is left to read. The end of the stream completes the
    // wait without an error, and the read that follows finds it.
    const boost::system::error_code ec = ep.recv_buf.empty() && ep.error ? TcpErrorCode(*ep.error) : boost::system::error_code();
    asio::post(strand_, [h = std::move(*ep.wait_handler), ec]() mutable { std::move(h)(ec); });
    ep.wait_handler.reset();
  }
  // Writes.
  if (ep.write_handler) {
    std::optional<boost::system::error_code> ec;
    std::size_t n = 0;
    if (ep.error) {
      ec = TcpErrorCode(*ep.error);
    } else if (ep.fin_queued || ep.state == TcpState::kClosed || ep.app_closed) {
      ec = asio::error::broken_pipe;
    } else if (CanSendData(ep.state) && ep.send_buf.size() < kTcpSendBuffer) {
      // A write may be taken in part: with 1000 bytes free, 5000 offered give n = 1000. During the
      // handshake no branch applies, so the handler stays until the connection is up.
      n = std::min(ep.write_buf.size(), kTcpSendBuffer - ep.send_buf.size());
      ep.send_buf.Append({static_cast<const std::uint8_t*>(ep.write_buf.data()), n});
      TcpBuffersChanged(ep);
      ec = boost::system::error_code();
      TcpOutput(ep, out);
    }
    if (ec) {
      asio::post(strand_, [h = std::move(*ep.write_handler), ec = *ec, n]() mutable { std::move(h)(ec, n); });
      ep.write_handler.reset();
    }
  }
  if (ep.state != TcpState::kClosed) TcpArm(ep);
}

}  // namespace kestramar::ustack::internal
