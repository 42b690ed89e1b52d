// TCP segment arrival: the demultiplexer, listeners and the forwarder,
// and the state machine's steps for each segment.

#include <boost/asio/post.hpp>
#include <algorithm>

#include "platform/packet/checksum.h"
#include "platform/ustack/core.h"
#include "platform/ustack/tcp_seq.h"

namespace kestramar::ustack::internal {

using packet::TcpView;
namespace asio = boost::asio;

// One parsed segment, built by Tcp and handed by reference to the state machine's steps. Ports,
// sequence numbers and addresses are copied out, but data points into the packet's own bytes, so a
// Segment must not outlive the packet.
struct StackCore::Segment {
  bool v6 = false;
  netip::Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t wnd = 0;
  TcpOptions opt;
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bool Has(std::uint8_t f) const { return (flags & f) != 0; }
  // SYN and FIN each take one sequence number, so 100 bytes with a FIN count 101 and a bare
  // acknowledgement counts 0.
  std::uint32_t SeqLen() const { return len + (Has(TcpView::kSyn) ? 1 : 0) + (Has(TcpView::kFin) ? 1 : 0); }
};

namespace {

// The parameters are taken by value so that they live in the coroutine's frame: fn must outlast
// the task it returned, which is still running while this one is suspended.
base::Task<void> RunTcpFlow(TcpForward::Handler fn, std::unique_ptr<TcpConn> conn, netip::AddrPort source,
                            netip::AddrPort destination) {
  co_await fn(std::move(conn), source, destination);
}

// The least IPv6 MTU of 1280 less 60 bytes of headers, and the IPv4 default of 576 less 40.
// TcpTakeOptions uses it both when the peer names no MSS and as a floor.
std::uint32_t MinMss(bool v6) { return v6 ? 1220 : 536; }

}  // namespace

// Takes one segment whose TCP header starts at offset at. After the validity checks it is offered
// to a known connection, then to a listener, then to the forwarder, and what is left is answered
// with a reset. The lock is held on entry and on return, but is released around the forwarder's
// callback, so stack state read before that call may be stale after it.
void StackCore::Tcp(Lock& lock, NicId nic, bool v6, PacketBuf& pkt, std::uint32_t at, Outbox& out) {
  auto view = TcpView::Parse(pkt.bytes().subspan(at));
  if (!view) {
    // With 20 bytes or more a whole basic header was there, so the failure is put down to the
    // options; anything shorter is a malformed segment.
    counters_.Count(pkt.size - at >= 20 ? Drop::kTcpBadOptions : Drop::kMalformedTransport);
    return;
  }
  const std::uint8_t* p = pkt.bytes().data();
  Segment seg;
  seg.v6 = v6;
  seg.src = v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 8), 16})
               : netip::Addr::V4(p[12], p[13], p[14], p[15]);
  seg.dst = v6 ? netip::Addr::FromBytes({reinterpret_cast<const char*>(p + 24), 16})
               : netip::Addr::V4(p[16], p[17], p[18], p[19]);
  // The TCP length is not in the header, so it is taken as the rest of the packet. It goes into
  // the pseudo-header sum, and bytes trailing the segment would spoil the checksum.
  const auto tcp_len = static_cast<std::uint32_t>(pkt.size - at);
  const std::uint16_t pseudo = v6 ? packet::PseudoHeaderSum6(seg.src, seg.dst, packet::kProtoTcp, tcp_len)
                                  : packet::PseudoHeaderSum4(seg.src, seg.dst, packet::kProtoTcp, tcp_len);
  if (!view->ChecksumValid(pseudo)) {
    counters_.Count(Drop::kBadTransportChecksum);
    return;
  }
  // TCP joins two single hosts, so a group address at either end, or a source that cannot be
  // answered, ends here before any state is looked up or made.
  if (seg.src.IsMulticast() || seg.dst.IsMulticast() || seg.src.IsUnspecified()) {
    counters_.Count(Drop::kMalformedTransport);
    return;
  }
  if (!ParseTcpOptions(view->Options(), seg.opt)) {
    counters_.Count(Drop::kTcpBadOptions);
    return;
  }
  seg.sport = view->SrcPort();
  seg.dport = view->DstPort();
  seg.seq = view->Seq();
  seg.ack = view->Ack();
  seg.flags = view->Flags();
  seg.wnd = view->Window();
  seg.data = view->Payload().data();
  seg.len = static_cast<std::uint32_t>(view->Payload().size());
  const netip::AddrPort local(seg.dst, seg.dport), remote(seg.src, seg.sport);

  if (auto ep = TcpFind(v6, local, remote)) {
    // A new SYN may take over a connection in TIME_WAIT when it is clearly
    // newer (RFC 6191): a later timestamp, or else a higher sequence.
    const bool reuse = ep->state == TcpState::kTimeWait && seg.Has(TcpView::kSyn) && !seg.Has(TcpView::kAck) &&
                       !seg.Has(TcpView::kRst) &&
                       ((ep->ts_ok && seg.opt.has_ts) ? SeqGt(seg.opt.ts_val, ep->ts_recent)
                                                      : SeqGt(seg.seq, ep->rcv_nxt));
    if (!reuse) {
      // In SYN_SENT the peer's sequence numbers are still unknown, so the window checks in
      // TcpSegment have nothing to compare with and the segment takes its own path.
      if (ep->state == TcpState::kSynSent) {
        TcpSynSent(*ep, seg, out);
      } else {
        TcpSegment(*ep, seg, out);
      }
      // Output and the timer are handled once, after the whole segment is processed, so that flags
      // set on the way, such as ack_now, are met together. An endpoint that was dropped meanwhile
      // must not send or arm again.
      if (ep->state != TcpState::kClosed) {
        TcpOutput(*ep, out);
        TcpArm(*ep);
      }
      // Runs for a closed endpoint too, since operations still waiting on it have to learn how it
      // ended.
      TcpWake(*ep, out);
      return;
    }
    // The old connection goes without an error, and the SYN falls through to the listener or
    // forwarder below like that of any new connection.
    TcpDrop(*ep, std::nullopt);
  }

  const bool syn_only = seg.Has(TcpView::kSyn) && !seg.Has(TcpView::kAck) && !seg.Has(TcpView::kRst);
  if (TcpEndpoint* l = TcpFindListener(v6, nic, local)) {
    if (seg.Has(TcpView::kRst)) return;
    // A listener has sent nothing that could be acknowledged, so the ACK belongs to a connection
    // that no longer exists here and its sender is told so.
    if (seg.Has(TcpView::kAck)) {
      counters_.Count(Drop::kTcpNoEndpoint);
      return TcpReset(v6, seg.dst, seg.src, *view, seg.SeqLen(), out);
    }
    if (syn_only) TcpListen(lock, l, nic, seg, out);
    return;
  }
  if (syn_only && options_.promiscuous && tcp_forwarder_) {
    // The limits are checked before the application is asked. Too many flows are answered with a
    // reset, while too many half-open connections are dropped in silence, so that the peer's
    // repeated SYN may still get through later.
    if (tcp_flows_ >= kTcpMaxHandledFlows) {
      Overflow(Drop::kTcpFlowLimit);
      return TcpReset(v6, seg.dst, seg.src, *view, seg.SeqLen(), out);
    }
    if (tcp_half_open_ >= kTcpMaxHalfOpen) return Overflow(Drop::kTcpHalfOpenLimit);
    // The unlocked call goes through this local copy, so the member itself is not read without the
    // lock.
    auto fn = tcp_forwarder_;
    lock.unlock();
    TcpForward answer = (*fn)(TcpFlowId{remote, local});
    lock.lock();
    // The stack may have been closed while the lock was released; nothing new may be registered
    // then.
    if (closed_) return;
    if (answer.kind == TcpForward::Kind::kHandle) {
      TcpListen(lock, nullptr, nic, seg, out);
      // TcpListen makes the endpoint, so the handler can only be attached afterwards, and
      // TcpListen may have made none if a limit was reached. The lock stays held between the two,
      // so the handshake cannot complete before the handler is in place.
      if (auto ep = TcpFind(v6, local, remote); ep && ep->flow) ep->flow_handler = std::move(answer.handler);
      return;
    }
    counters_.Count(Drop::kTcpFlowRefused);
    return TcpReset(v6, seg.dst, seg.src, *view, seg.SeqLen(), out);
  }
  counters_.Count(Drop::kTcpNoEndpoint);
  // A reset is not answered with a reset, or two ends without a connection could go on answering
  // each other.
  if (!seg.Has(TcpView::kRst)) TcpReset(v6, seg.dst, seg.src, *view, seg.SeqLen(), out);
}

// Settles what both sides agreed on from the peer's SYN or SYN-ACK. our_mss must be set before, as
// it bounds mss: a peer announcing 1460 against our 1400, with timestamps on, gives 1400 - 12 =
// 1388 bytes a segment.
void StackCore::TcpTakeOptions(TcpEndpoint& ep, const Segment& seg) {
  std::uint32_t peer = seg.opt.mss ? *seg.opt.mss : MinMss(ep.v6);
  // A tiny announced MSS would make us send a segment per byte.
  peer = std::max(peer, MinMss(ep.v6));
  ep.mss = std::min(peer, ep.our_mss);
  ep.ws_ok = seg.opt.wscale.has_value();
  // RFC 7323 caps the shift at 14. Scaling holds in both directions or in neither, so without the
  // peer's option our own shift is 0 as well.
  ep.snd_shift = ep.ws_ok ? std::min<std::uint8_t>(*seg.opt.wscale, 14) : 0;
  ep.rcv_shift = ep.ws_ok ? kTcpWindowShift : 0;
  ep.ts_ok = seg.opt.has_ts;
  if (ep.ts_ok) {
    ep.ts_recent = seg.opt.ts_val;
    ep.ts_recent_at = clock_.Now();
  }
  ep.sack_ok = seg.opt.sack_permitted && sack.load();
  // The timestamp option takes 10 bytes, padded to 12, in each segment. The congestion controller
  // is made after this so that it counts in the size really sent.
  if (ep.ts_ok) ep.mss -= 12;
  ep.cc = std::make_unique<Congestion>(tcp_cc_, ep.mss);
}

// Answers a SYN by making an endpoint in SYN_RECEIVED and sending the SYN-ACK. l is the listener,
// or null for a forwarded flow. It can return without having made an endpoint, so the caller has
// to look it up.
void StackCore::TcpListen(Lock& /*lock*/, TcpEndpoint* l, NicId nic, const Segment& seg, Outbox& out) {
  if (tcp_half_open_ >= kTcpMaxHalfOpen) return Overflow(Drop::kTcpHalfOpenLimit);
  if (tcp_conns_.size() >= kTcpMaxConnections) {
    Overflow(Drop::kTcpConnectionLimit);
    // A throwaway endpoint that is not registered; it only carries the addresses and the
    // acknowledgement number for the reset. Counting the SYN in rcv_nxt makes the peer accept the
    // reset as an answer to it.
    auto ep = std::make_shared<TcpEndpoint>(seg.v6);
    ep->local_addr = seg.dst;
    ep->local_port = seg.dport;
    ep->remote = {seg.src, seg.sport};
    ep->rcv_nxt = seg.seq + seg.SeqLen();
    TcpSend(*ep, TcpView::kRst | TcpView::kAck, 0, 0, out);
    return;
  }
  // Handshakes under way count along with finished ones, so that the queue cannot overflow when
  // they complete: 100 waiting and 28 pending already make the 128 of the backlog.
  if (l && l->accept_queue.size() + l->pending_children >= kTcpBacklog) return Overflow(Drop::kTcpBacklogFull);
  auto ep = std::make_shared<TcpEndpoint>(seg.v6);
  ep->nic = 0;
  ep->local_addr = seg.dst;
  ep->local_port = seg.dport;
  ep->remote = {seg.src, seg.sport};
  // The MSS depends on the interface the replies leave by. Where no route leads back, the
  // interface the SYN came in on stands in.
  const Nic* route = RouteTo(seg.src);
  if (!route) route = FindNic(nic);
  if (!route) return counters_.Count(Drop::kNoRoute);
  // The MTU less the IP and TCP headers without options: an MTU of 1500 gives 1460 for IPv4 and
  // 1440 for IPv6.
  ep->our_mss = static_cast<std::uint32_t>(route->mtu - (seg.v6 ? 60 : 40));
  TcpTakeOptions(*ep, seg);
  ep->irs = seg.seq;
  ep->rcv_nxt = ep->rcv_adv = seg.seq + 1;
  ep->snd_wnd = seg.wnd;  // never scaled in a SYN
  ep->max_snd_wnd = ep->snd_wnd;
  ep->snd_wl1 = seg.seq;
  ep->iss = TcpIsn({seg.dst, seg.dport}, ep->remote);
  // recover starts at iss so that the first loss passes the test in TcpAckArrived that snd_una has
  // reached recover.
  ep->snd_una = ep->recover = ep->rtx_next = ep->iss;
  // Our SYN takes the number iss, so the first data byte is iss + 1.
  ep->snd_nxt = ep->snd_max = ep->iss + 1;
  ep->state = TcpState::kSynReceived;
  // The flag and the counter move together: TcpEstablished takes the connection off the count only
  // if the flag is set, so neither a repeated nor an uncounted handshake can upset it.
  ep->half_open = true;
  ++tcp_half_open_;
  ep->last_heard = clock_.Now();
  if (l) {
    ep->parent = l;
    ++l->pending_children;
  } else {
    ep->flow = true;
    ++tcp_flows_;
  }
  // From here TcpFind returns the endpoint, so the peer's next segment goes to TcpSegment instead
  // of starting another handshake.
  TcpRegister(ep);
  TcpSend(*ep, TcpView::kSyn | TcpView::kAck, ep->iss, 0, out, true);
  ep->rtx_due = clock_.Now() + ep->rto;
  TcpArm(*ep);
}

// Ends the handshake and passes the connection to whoever waits for it: a listener's pending
// accept or its queue, a forwarded flow's handler, or the waiter of an outgoing connect.
void StackCore::TcpEstablished(TcpEndpoint& ep) {
  ep.state = TcpState::kEstablished;
  if (ep.half_open) {
    ep.half_open = false;
    --tcp_half_open_;
  }
  ep.syn_retries = 0;
  ep.rtt_window_start = clock_.Now();
  if (ep.parent) {
    TcpEndpoint* l = ep.parent;
    ep.parent = nullptr;
    --l->pending_children;
    // Only a reference came in, while the application's side needs shared ownership, which the
    // connection table can supply.
    auto self = TcpFind(ep.v6, {ep.local_addr, ep.local_port}, ep.remote);
    if (!self) return;
    if (l->accept_fn) {
      // One accept call takes one connection, so the callback is cleared before it is posted; the
      // next connection goes to the queue unless another accept has come by then.
      auto done = std::move(l->accept_fn);
      l->accept_fn = nullptr;
      auto conn = TcpConnOf(std::move(self));
      // Posted so that the callback does not run here, with the stack's lock held.
      asio::post(strand_, [done = std::move(done), conn = std::move(conn)]() mutable {
        http::Conn c;
        c.remote_addr = conn->RemoteAddress();
        c.local_addr = conn->LocalAddress();
        c.stream = http::ByteStreamPtr(conn.release());
        done(std::move(c));
      });
    } else {
      l->accept_queue.push_back(std::move(self));
    }
    return;
  }
  if (ep.flow && ep.flow_handler) {
    auto self = TcpFind(ep.v6, {ep.local_addr, ep.local_port}, ep.remote);
    if (!self) return;
    auto conn = TcpConnOf(std::move(self));
    const netip::AddrPort source = ep.remote, destination{ep.local_addr, ep.local_port};
    // Spawned from the strand, outside the lock: a refused spawn closes the
    // connection, which takes the lock.
    asio::post(strand_, [this, self = shared_from_this(), fn = std::move(ep.flow_handler), conn = std::move(conn),
                         source, destination]() mutable {
      auto spawned = tasks_.Spawn("tcp flow " + source.ToString() + " to " + destination.ToString(),
                                  RunTcpFlow(std::move(fn), std::move(conn), source, destination));
      IgnoreFailure(spawned, "the stack is closing: the flow's connection is closed with it");
    });
    ep.flow_handler = nullptr;
    return;
  }
  ep.connected.Wake();
}

// Handles the answer to our SYN. The acknowledgement is checked before the reset flag, so a reset
// that does not acknowledge our SYN cannot end the attempt. With iss 1000 and snd_max 1001, 1001
// is the one acceptable acknowledgement.
void StackCore::TcpSynSent(TcpEndpoint& ep, const Segment& seg, Outbox& out) {
  const bool has_ack = seg.Has(TcpView::kAck);
  if (has_ack && (SeqLe(seg.ack, ep.iss) || SeqGt(seg.ack, ep.snd_max))) {
    if (!seg.Has(TcpView::kRst)) {
      // The reset must carry the sequence number the peer asked for, so it goes out from a
      // temporary endpoint with the same addresses and leaves the live one's state alone.
      TcpEndpoint probe(ep.v6);
      probe.local_addr = ep.local_addr;
      probe.local_port = ep.local_port;
      probe.remote = ep.remote;
      probe.nic = ep.nic;
      TcpSend(probe, TcpView::kRst, seg.ack, 0, out);
    }
    return counters_.Count(Drop::kTcpBadAck);
  }
  if (seg.Has(TcpView::kRst)) {
    if (has_ack) TcpDrop(ep, base::Failure::Of(kConnectionRefused));
    return;
  }
  if (!seg.Has(TcpView::kSyn)) return;
  TcpTakeOptions(ep, seg);
  ep.irs = seg.seq;
  ep.rcv_nxt = ep.rcv_adv = seg.seq + 1;
  ep.last_heard = clock_.Now();
  if (has_ack) {
    // The echoed timestamp tells which transmission was answered. Without it the sample counts
    // only if the SYN was sent once, since otherwise the reply could belong to either copy.
    if (ep.ts_ok && seg.opt.ts_ecr != 0) {
      TcpUpdateRtt(ep, std::chrono::milliseconds(TcpNowTs() - seg.opt.ts_ecr));
    } else if (ep.syn_retries == 0) {
      TcpUpdateRtt(ep, clock_.Now() - ep.timed_at);
    }
    ep.snd_una = seg.ack;
    ep.snd_wnd = std::uint32_t{seg.wnd} << ep.snd_shift;
    ep.max_snd_wnd = ep.snd_wnd;
    ep.snd_wl1 = seg.seq;
    ep.snd_wl2 = seg.ack;
    ep.rtx_due = {};
    ep.backoff = 0;
    TcpEstablished(ep);
    // Completes the three-way handshake for the peer; it is sent even when there is no data yet.
    TcpSendAck(ep, out);
    return;
  }
  // Simultaneous open: both sides sent a SYN.
  ep.state = TcpState::kSynReceived;
  ep.snd_wnd = seg.wnd;
  ep.snd_wl1 = seg.seq;
  // The SYN goes again under the same iss, now with an acknowledgement. snd_una stays put, so the
  // connection is established only when the peer acknowledges it.
  TcpSend(ep, TcpView::kSyn | TcpView::kAck, ep.iss, 0, out, true);
}

// A token bucket shared by the connections of the stack: tokens return at 1000 a second up to 1000
// in store. After 5 ms five more ACKs may go, and once less than one token is left the answer is
// dropped and counted.
void StackCore::TcpChallengeAck(TcpEndpoint& ep, Outbox& out) {
  const auto now = clock_.Now();
  const double elapsed = std::chrono::duration<double>(now - challenge_refill_).count();
  challenge_refill_ = now;
  challenge_tokens_ = std::min<double>(kTcpChallengeAcksPerSecond, challenge_tokens_ + elapsed * kTcpChallengeAcksPerSecond);
  if (challenge_tokens_ < 1) return counters_.Count(Drop::kTcpChallengeAckLimited);
  challenge_tokens_ -= 1;
  TcpSendAck(ep, out);
}

// Smooths the round trip as in RFC 6298. A first sample of 100 ms gives srtt 100, rttvar 50 and an
// rto of 300 ms; a second of 60 ms gives rttvar (150 + 40) / 4 = 47.5, srtt 95 and an rto of 285
// ms.
void StackCore::TcpUpdateRtt(TcpEndpoint& ep, std::chrono::nanoseconds r) {
  using std::chrono::nanoseconds;
  if (r < nanoseconds(0)) return;
  if (!ep.have_rtt) {
    ep.srtt = r;
    ep.rttvar = r / 2;
    ep.have_rtt = true;
  } else {
    const nanoseconds diff = ep.srtt > r ? ep.srtt - r : r - ep.srtt;
    // The deviation is measured against the old srtt, so rttvar has to be updated first.
    ep.rttvar = (3 * ep.rttvar + diff) / 4;
    ep.srtt = (7 * ep.srtt + r) / 8;
  }
  auto rto = ep.srtt + std::max<nanoseconds>(std::chrono::milliseconds(1), 4 * ep.rttvar);
  ep.rto = std::clamp<nanoseconds>(rto, kTcpRtoMin, kTcpRtoMax);
}

// Adds the blocks the peer reports to the scoreboard, one at a time, rebuilding the list so that
// it stays sorted and disjoint.
void StackCore::TcpUpdateScoreboard(TcpEndpoint& ep, const Segment& seg) {
  for (std::uint8_t i = 0; i < seg.opt.sack_count; ++i) {
    SackBlock b = seg.opt.sack[i];
    // Only blocks within what is unacknowledged count.
    if (!SeqLt(b.start, b.end) || SeqLt(b.start, ep.snd_una) || SeqGt(b.end, ep.snd_max)) {
      counters_.Count(Drop::kTcpSackIgnored);
      continue;
    }
    auto& sb = ep.scoreboard;
    // Merge into the sorted, disjoint list.
    std::vector<SackBlock> merged;
    merged.reserve(sb.size() + 1);
    bool placed = false;
    for (const auto& x : sb) {
      // The comparison is strict so that touching blocks are joined: [100, 200) and [200, 300)
      // become [100, 300).
      if (SeqLt(x.end, b.start)) {
        merged.push_back(x);
      } else if (SeqLt(b.end, x.start)) {
        if (!placed) merged.push_back(b), placed = true;
        merged.push_back(x);
      } else {
        // b grows as it swallows neighbours, and the following blocks are compared with the grown
        // one, so one arrival can close several gaps.
        b.start = SeqMin(b.start, x.start);
        b.end = SeqMax(b.end, x.end);
      }
    }
    if (!placed) merged.push_back(b);
    // The blocks at the highest sequences are forgotten. At worst that data is sent again, since
    // it stays in the send buffer until it is acknowledged cumulatively.
    if (merged.size() > kTcpMaxSackBlocks) merged.resize(kTcpMaxSackBlocks);
    sb = std::move(merged);
  }
}

// Takes the acknowledgement, window and SACK blocks of a segment. False tells the caller to stop
// there: the acknowledgement was not acceptable, or the endpoint has just been dropped.
bool StackCore::TcpAckArrived(TcpEndpoint& ep, const Segment& seg, Outbox& out) {
  if (SeqGt(seg.ack, ep.snd_max)) {
    counters_.Count(Drop::kTcpBadAck);
    TcpSendAck(ep, out);
    return false;
  }
  // RFC 5961 5.2: an acknowledgement too far behind is answered, not taken.
  if (SeqLt(seg.ack, ep.snd_una - std::max<std::uint32_t>(ep.max_snd_wnd, 65535))) {
    TcpChallengeAck(ep, out);
    return false;
  }
  const auto now = clock_.Now();
  // The send window.
  if (SeqLt(ep.snd_wl1, seg.seq) || (ep.snd_wl1 == seg.seq && SeqLe(ep.snd_wl2, seg.ack))) {
    // Only a segment at least as new as the one that last set the window gets here, so a delayed
    // one cannot bring back an outdated window.
    const std::uint32_t wnd = std::uint32_t{seg.wnd} << ep.snd_shift;
    const bool changed = wnd != ep.snd_wnd;
    ep.snd_wnd = wnd;
    ep.max_snd_wnd = std::max(ep.max_snd_wnd, wnd);
    ep.snd_wl1 = seg.seq;
    ep.snd_wl2 = seg.ack;
    if (changed && wnd > 0 && ep.probes > 0) {
      ep.probes = 0;
      ep.backoff = 0;
    }
  }
  if (ep.sack_ok && seg.opt.sack_count > 0) TcpUpdateScoreboard(ep, seg);

  if (SeqGt(seg.ack, ep.snd_una)) {
    // The send buffer holds data but not the FIN, which takes a sequence number too. With snd_una
    // 1000, 500 bytes buffered and a FIN at 1500, an acknowledgement of 1501 must consume 500
    // bytes, not 501.
    const std::uint32_t data_end = ep.snd_una + static_cast<std::uint32_t>(ep.send_buf.size());
    const std::uint32_t acked_data = SeqMin(seg.ack, data_end) - ep.snd_una;
    const std::uint32_t in_flight = ep.snd_max - ep.snd_una;
    ep.send_buf.Consume(acked_data);
    // RTT: from the echoed timestamp, or else from the one timed segment
    // when it was not retransmitted (Karn).
    if (ep.ts_ok && seg.opt.has_ts && seg.opt.ts_ecr != 0) {
      TcpUpdateRtt(ep, std::chrono::milliseconds(TcpNowTs() - seg.opt.ts_ecr));
    } else if (ep.timing && SeqGt(seg.ack, ep.timed_seq)) {
      TcpUpdateRtt(ep, now - ep.timed_at);
    }
    if (ep.timing && SeqGt(seg.ack, ep.timed_seq)) ep.timing = false;
    ep.backoff = 0;
    ep.soft_error.reset();  // the path works again
    ep.snd_una = seg.ack;
    // If snd_nxt lies behind what was just acknowledged, it moves up, or data the peer already has
    // would be sent again.
    if (SeqLt(ep.snd_nxt, ep.snd_una)) ep.snd_nxt = ep.snd_una;
    // Drops or trims blocks now below snd_una, to keep the scoreboard within the unacknowledged
    // range.
    while (!ep.scoreboard.empty() && SeqLe(ep.scoreboard.front().end, ep.snd_una)) {
      ep.scoreboard.erase(ep.scoreboard.begin());
    }
    if (!ep.scoreboard.empty() && SeqLt(ep.scoreboard.front().start, ep.snd_una)) {
      ep.scoreboard.front().start = ep.snd_una;
    }
    if (SeqLt(ep.rtx_next, ep.snd_una)) ep.rtx_next = ep.snd_una;
    const auto mono = std::chrono::nanoseconds(now.time_since_epoch());
    if (ep.in_recovery) {
      if (SeqGe(seg.ack, ep.recover)) {
        ep.in_recovery = false;
        ep.cc->OnRecoveryEnd();
      } else {
        // A partial acknowledgement: the next hole goes at once (RFC 6582).
        if (!ep.sack_ok) {
          const std::uint32_t cw = ep.cc->cwnd();
          // Without SACK the window was inflated by duplicates, so what has left the network is
          // taken off and one segment added back: 10000 with 3000 acknowledged and an MSS of 1000
          // becomes 8000.
          ep.cc->SetWindow(cw > acked_data ? cw - acked_data + ep.mss : ep.mss);
          ep.rtx_next = ep.snd_una;
        }
        TcpRetransmit(ep, out);
      }
    } else if (ep.cc) {
      ep.cc->OnAck(acked_data, in_flight, mono, ep.srtt);
    }
    ep.dupacks = 0;
    // Progress restarts the retransmission timer for what is still outstanding; with nothing
    // outstanding it is cleared.
    ep.rtx_due = ep.snd_una == ep.snd_max ? base::TimePoint{} : now + ep.rto;
    if (ep.fin_sent && SeqGt(seg.ack, ep.fin_seq)) {
      switch (ep.state) {
        case TcpState::kFinWait1:
          ep.state = TcpState::kFinWait2;
          // Nobody left to read: the peer gets a minute to send its FIN.
          if (ep.app_closed) ep.tw_due = now + kTcpTimeWait;
          break;
        case TcpState::kClosing:
          TcpEnterTimeWait(ep);
          break;
        case TcpState::kLastAck:
          // Both directions are finished, so the endpoint goes without an error, and false keeps
          // the caller from working on it.
          TcpDrop(ep, std::nullopt);
          return false;
        default:
          break;
      }
    }
    TcpBuffersChanged(ep);
    return true;
  }
  // A duplicate acknowledgement: data outstanding, none carried, the
  // window unchanged.
  if (seg.ack == ep.snd_una && seg.len == 0 && ep.snd_una != ep.snd_max && !seg.Has(TcpView::kFin) && ep.snd_wnd != 0 &&
      (std::uint32_t{seg.wnd} << ep.snd_shift) == ep.snd_wnd) {
    ++ep.dupacks;
    // Loss is assumed at the third duplicate, or sooner when SACK shows more than three segments'
    // worth received beyond the hole: with an MSS of 1000, a first duplicate reporting 3500 bytes
    // is enough. Requiring snd_una to have reached recover keeps one window of losses from cutting
    // the congestion window twice.
    if (!ep.in_recovery && ep.cc &&
        (ep.dupacks == 3 || (ep.sack_ok && !ep.scoreboard.empty() && ep.dupacks < 3 &&
                             [&] {
                               std::uint32_t sacked = 0;
                               for (const auto& b : ep.scoreboard) sacked += b.end - b.start;
                               return sacked > 3 * ep.mss;
                             }())) &&
        SeqGe(ep.snd_una, ep.recover)) {
      ep.in_recovery = true;
      ep.recover = ep.snd_max;
      ep.rtx_next = ep.snd_una;
      ep.cc->OnLoss(ep.snd_max - ep.snd_una, std::chrono::nanoseconds(now.time_since_epoch()));
      // The timed segment may be among those sent again, which would make its round trip
      // ambiguous.
      ep.timing = false;
      TcpRetransmit(ep, out);
      ep.rtx_due = now + ep.rto;
    } else if (ep.in_recovery) {
      // Each further duplicate means a segment has left the network, so the window grows by one.
      // With SACK the scoreboard shows that instead.
      if (!ep.sack_ok) ep.cc->SetWindow(ep.cc->cwnd() + ep.mss);
      TcpRetransmit(ep, out);
    }
  }
  return true;
}

// Trims a segment to what is new and within the announced window, stores it, moves rcv_nxt over
// what is now contiguous, and then takes the FIN once its turn comes.
void StackCore::TcpDataArrived(TcpEndpoint& ep, const Segment& seg, Outbox& out) {
  std::uint32_t seq = seg.seq;
  const std::uint8_t* data = seg.data;
  std::uint32_t len = seg.len;
  bool fin = seg.Has(TcpView::kFin);
  // What lies before rcv_nxt arrived already.
  if (SeqLt(seq, ep.rcv_nxt)) {
    // With rcv_nxt 1000, a segment of 150 bytes at 900 loses its first 100 and goes on as 50 bytes
    // at 1000.
    const std::uint32_t skip = std::min(ep.rcv_nxt - seq, len);
    data += skip;
    len -= skip;
    seq += skip;
    if (SeqLt(seq, ep.rcv_nxt)) fin = fin && seq + len == ep.rcv_nxt - 1 ? false : fin;
  }
  // And what lies past the announced edge is not taken.
  const std::uint32_t edge = SeqMax(ep.rcv_adv, ep.rcv_nxt);
  if (SeqGt(seq + len, edge)) {
    len = SeqGt(edge, seq) ? edge - seq : 0;
    // The FIN follows the data just cut off, so it cannot be taken before that data has come.
    fin = false;
  }
  if (len > 0 || fin) ep.last_heard = clock_.Now();
  if (len > 0 && ep.app_closed) {
    // Nobody will read it: the peer learns at once (RFC 9293 3.10.7.4).
    TcpSend(ep, TcpView::kRst | TcpView::kAck, ep.snd_max, 0, out);
    TcpDrop(ep, std::nullopt);
    return;
  }
  const bool in_order = seq == ep.rcv_nxt;
  if (len > 0) {
    const std::size_t ahead = seq - ep.rcv_nxt;
    if (ep.recv_buf.size() + ahead + len > ep.rcv_limit + 65536) {
      counters_.Count(Drop::kTcpOutOfWindow);
      ep.ack_now = true;
      return;
    }
    // Bytes go straight to their final place beyond the unread ones, even across a hole. They
    // become readable only through Extend, so filling the hole later needs no copying.
    ep.recv_buf.WriteAt(ahead, {data, len});
    if (in_order) {
      ep.recv_buf.Extend(len);
      ep.rcv_nxt += len;
      // Blocks that now follow on are taken in.
      while (!ep.ooo.empty() && SeqLe(ep.ooo.front().start, ep.rcv_nxt)) {
        // The new data may overlap the block, so only the part past rcv_nxt is added: with rcv_nxt
        // at 2000, a block [1800, 2600) extends the buffer by 600.
        if (SeqGt(ep.ooo.front().end, ep.rcv_nxt)) {
          const std::uint32_t more = ep.ooo.front().end - ep.rcv_nxt;
          ep.recv_buf.Extend(more);
          ep.rcv_nxt += more;
        }
        ep.ooo.erase(ep.ooo.begin());
        ep.ack_now = true;  // a hole was filled
      }
      // A segment longer than the MSS (the link took it whole) counts as
      // the segments it stands for.
      if (len >= ep.mss) ep.unacked_segments += static_cast<int>(len / ep.mss);
      // At least every second full segment is acknowledged at once; a single segment of 4380 bytes
      // with an MSS of 1460 counts as three and is enough by itself.
      if (ep.unacked_segments >= 2) ep.ack_now = true;
    } else {
      // The same merge as in TcpUpdateScoreboard. ooo has to stay sorted and disjoint because the
      // in-order path above looks only at its front.
      SackBlock b{seq, seq + len};
      std::vector<SackBlock> merged;
      bool placed = false;
      for (const auto& x : ep.ooo) {
        if (SeqLt(x.end, b.start)) {
          merged.push_back(x);
        } else if (SeqLt(b.end, x.start)) {
          if (!placed) merged.push_back(b), placed = true;
          merged.push_back(x);
        } else {
          b.start = SeqMin(b.start, x.start);
          b.end = SeqMax(b.end, x.end);
        }
      }
      if (!placed) merged.push_back(b);
      if (merged.size() > kTcpMaxSackBlocks) {
        // Too scattered: the block just made is kept only if it fits.
        counters_.Count(Drop::kTcpOutOfWindow);
        ep.ack_now = true;
        return;
      }
      ep.ooo = std::move(merged);
      ep.ack_now = true;  // a duplicate acknowledgement, with SACK blocks
    }
    TcpBuffersChanged(ep);
  }
  // The sequence number of the FIN itself. It is remembered when the FIN arrives ahead of missing
  // data, and the test below then succeeds on the later call that fills the hole.
  if (fin) ep.fin_at = seq + len;
  if (ep.fin_at && *ep.fin_at == ep.rcv_nxt && !ep.fin_received) {
    ep.fin_received = true;
    // The FIN takes one sequence number, so the next acknowledgement covers it.
    ep.rcv_nxt += 1;
    ep.ack_now = true;
    switch (ep.state) {
      case TcpState::kSynReceived:
      case TcpState::kEstablished:
        ep.state = TcpState::kCloseWait;
        break;
      case TcpState::kFinWait1:
        // The two FINs crossed. Had this segment also acknowledged ours, TcpAckArrived would
        // already have moved the state on to FIN_WAIT_2.
        ep.state = TcpState::kClosing;
        break;
      case TcpState::kFinWait2:
        TcpEnterTimeWait(ep);
        break;
      default:
        break;
    }
  }
  // A delay already running is left alone, so the 40 ms count from the first unacknowledged
  // segment rather than the latest.
  if (len > 0 && !ep.ack_now && ep.delack_due == base::TimePoint{}) ep.delack_due = clock_.Now() + kTcpDelayedAck;
}

// Processes a segment for an endpoint past SYN_SENT. The order matters: timestamp, window, RST,
// SYN and ACK are checked before the acknowledgement and then the data are taken, so a segment
// that fails an early check changes no stream state.
void StackCore::TcpSegment(TcpEndpoint& ep, const Segment& seg, Outbox& out) {
  const std::uint32_t wnd = SeqGt(ep.rcv_adv, ep.rcv_nxt) ? ep.rcv_adv - ep.rcv_nxt : 0;
  const bool rst = seg.Has(TcpView::kRst);
  // PAWS (RFC 7323 5.3): an older timestamp than the last one taken.
  if (ep.ts_ok && seg.opt.has_ts && !rst && SeqLt(seg.opt.ts_val, ep.ts_recent) &&
      clock_.Now() - ep.ts_recent_at < std::chrono::hours(24 * 24)) {
    // The age limit in the test keeps an idle connection alive: with a millisecond clock,
    // timestamps compare the wrong way round after 2^31 ms, about 24.8 days.
    counters_.Count(Drop::kTcpPaws);
    TcpChallengeAck(ep, out);
    return;
  }
  // Acceptability (RFC 9293 3.10.7.4).
  const std::uint32_t seg_len = seg.SeqLen();
  bool ok;
  if (seg_len == 0) {
    // A closed window still admits a bare ACK at exactly rcv_nxt, or window updates from the peer
    // would be lost.
    ok = wnd == 0 ? seg.seq == ep.rcv_nxt : SeqIn(seg.seq, ep.rcv_nxt, ep.rcv_nxt + wnd);
  } else {
    // Either end inside the window is enough: with rcv_nxt 1000 and a window of 500, 200 bytes at
    // 900 end at 1099 and are accepted, to be trimmed in TcpDataArrived.
    ok = wnd != 0 && (SeqIn(seg.seq, ep.rcv_nxt, ep.rcv_nxt + wnd) ||
                      SeqIn(seg.seq + seg_len - 1, ep.rcv_nxt, ep.rcv_nxt + wnd));
  }
  if (!ok && seg_len > 0 && wnd == 0 && seg.seq == ep.rcv_nxt) {
    // A probe of our closed window: its acknowledgement and window still count.
    if (!rst && seg.Has(TcpView::kAck)) {
      TcpAckArrived(ep, seg, out);
      if (ep.state != TcpState::kClosed) TcpSendAck(ep, out);
    }
    return;
  }
  if (!ok) {
    counters_.Count(Drop::kTcpOutOfWindow);
    // Answered with an ACK, but a segment without data at most every
    // 200 ms: two ends that each find the other's ACKs outside their
    // window must not answer each other without end.
    const auto now = clock_.Now();
    if (!rst && (seg_len > 0 || now - ep.last_oow_ack >= std::chrono::milliseconds(200))) {
      ep.last_oow_ack = now;
      TcpChallengeAck(ep, out);
    }
    return;
  }
  if (rst) {
    // RFC 5961 3.2: only the exact sequence resets; any other in the window
    // is asked to prove itself.
    if (seg.seq != ep.rcv_nxt) return TcpChallengeAck(ep, out);
    // A listener's child was not yet handed to the application, so there is nobody to report a
    // failure to.
    if (ep.state == TcpState::kSynReceived && ep.parent) return TcpDrop(ep, std::nullopt);
    if (ep.state == TcpState::kSynReceived) return TcpDrop(ep, base::Failure::Of(kConnectionRefused));
    // Both sides have already ended their writing in these states, so a reset here is not reported
    // as a failure.
    if (ep.state == TcpState::kTimeWait || ep.state == TcpState::kLastAck || ep.state == TcpState::kClosing) {
      return TcpDrop(ep, std::nullopt);
    }
    return TcpDrop(ep, base::Failure::Of(kConnectionReset));
  }
  if (seg.Has(TcpView::kSyn)) {
    // RFC 5961 4.2: a SYN on a synchronized connection gets a challenge.
    if (ep.state == TcpState::kSynReceived && seg.seq == ep.irs) {
      // The peer did not hear our SYN-ACK: it goes again.
      TcpSend(ep, TcpView::kSyn | TcpView::kAck, ep.iss, 0, out, true);
      return;
    }
    return TcpChallengeAck(ep, out);
  }
  if (!seg.Has(TcpView::kAck)) return;
  // A segment starting beyond the last ACK sent does not update ts_recent. Otherwise one that
  // overtook others would raise it, and the earlier ones would then be refused as too old.
  if (ep.ts_ok && seg.opt.has_ts && SeqLe(seg.seq, ep.last_ack_sent)) {
    ep.ts_recent = seg.opt.ts_val;
    ep.ts_recent_at = clock_.Now();
  }
  if (ep.state == TcpState::kSynReceived) {
    if (!SeqGt(seg.ack, ep.snd_una) || SeqGt(seg.ack, ep.snd_max)) {
      TcpEndpoint probe(ep.v6);
      probe.local_addr = ep.local_addr;
      probe.local_port = ep.local_port;
      probe.remote = ep.remote;
      TcpSend(probe, TcpView::kRst, seg.ack, 0, out);
      return;
    }
    // Moves past our SYN, so that snd_una now matches the first byte of the send buffer.
    ep.snd_una = seg.ack;
    ep.snd_wnd = std::uint32_t{seg.wnd} << ep.snd_shift;
    ep.max_snd_wnd = ep.snd_wnd;
    ep.snd_wl1 = seg.seq;
    ep.snd_wl2 = seg.ack;
    // The SYN-ACK has been acknowledged, so its retransmission stops.
    ep.rtx_due = {};
    if (!ep.have_rtt && ep.syn_retries == 0 && ep.ts_ok && seg.opt.ts_ecr != 0) {
      TcpUpdateRtt(ep, std::chrono::milliseconds(TcpNowTs() - seg.opt.ts_ecr));
    }
    TcpEstablished(ep);
    if (ep.state == TcpState::kClosed) return;
  }
  if (ep.state == TcpState::kTimeWait) {
    // A FIN sent again: our acknowledgement was lost; the wait starts over.
    if (seg.Has(TcpView::kFin)) {
      ep.tw_due = clock_.Now() + kTcpTimeWait;
      TcpSendAck(ep, out);
    }
    return;
  }
  if (!TcpAckArrived(ep, seg, out)) return;
  // The acknowledgement of our FIN may have moved CLOSING into TIME_WAIT, where there is no data
  // left to take.
  if (ep.state == TcpState::kClosed || ep.state == TcpState::kTimeWait) return;
  // The peer has shown it is alive, so the keepalive probes are forgotten and the idle time starts
  // over.
  if (ep.keep_idle.count() > 0) {
    ep.keep_sent = 0;
    ep.keep_due = clock_.Now() + ep.keep_idle;
  }
  switch (ep.state) {
    case TcpState::kEstablished:
    case TcpState::kFinWait1:
    case TcpState::kFinWait2:
      if (seg.len > 0 || seg.Has(TcpView::kFin)) TcpDataArrived(ep, seg, out);
      break;
    default:
      // CLOSE_WAIT, CLOSING, LAST_ACK: the peer's FIN came already.
      if (seg.Has(TcpView::kFin) || seg.len > 0) ep.ack_now = true;
      break;
  }
}

// Matches an ICMP error to the connection it quotes: local and remote are seen from our side, and
// seq is the number of the segment that caused it. Just SYN_SENT is ended by it.
void StackCore::TcpIcmpError(bool v6, const netip::AddrPort& local, const netip::AddrPort& remote,
                             std::uint32_t seq, bool refused) {
  auto ep = TcpFind(v6, local, remote);
  if (!ep) return counters_.Count(Drop::kIcmpErrorUnmatched);
  // Only an error quoting what is in flight counts (RFC 5927).
  if (!SeqIn(seq, ep->snd_una, ep->snd_max + 1)) return counters_.Count(Drop::kIcmpErrorUnmatched);
  // Soft errors once connected (RFC 5461): kept to name a later time-out;
  // hard during the handshake.
  if (ep->state != TcpState::kSynSent) {
    // A later acknowledgement of new data clears this again in TcpAckArrived, since the path then
    // works.
    ep->soft_error = refused ? base::Failure::Of(kConnectionRefused) : base::Failure::Of(kNoRouteToHost);
    return;
  }
  Outbox out;
  TcpDrop(*ep, refused ? base::Failure::Of(kConnectionRefused) : base::Failure::Of(kNoRouteToHost));
  // The attempt has been dropped with its failure by now, so the waiting operations can be told
  // the reason.
  TcpWake(*ep, out);
}

}  // namespace kestramar::ustack::internal
