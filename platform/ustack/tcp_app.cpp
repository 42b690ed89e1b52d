// TCP's application side: connecting, reading, writing, shutting down,
// closing, deadlines and keepalive.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>

#include "platform/ustack/core.h"
#include "platform/ustack/tcp_seq.h"

namespace kestramar::ustack::internal {

using packet::TcpView;
namespace asio = boost::asio;

// Carries the application's calls into the stack's connection state. Connecting, reading, writing,
// shutting down and closing change the endpoint under mu_, gather segments in an Outbox and call
// Flush only once the lock is released. Handlers finished here are posted to strand_, so none runs
// inside the call that ends it. TcpRead, TcpWaitRead and TcpWrite park a handler in the endpoint
// and leave the rest to TcpWake, while TcpTryRead and TcpTryWrite work on the buffers directly.
// Once due times or queued output change, TcpArm must follow.
base::Status StackCore::TcpConnect(const std::shared_ptr<TcpEndpoint>& ep, netip::AddrPort remote) {
  if (!remote.addr().IsValid() || remote.addr().IsUnspecified() || remote.port() == 0) {
    return base::Fail("invalid remote address " + remote.ToString());
  }
  if (remote.addr().Is6() != ep->v6) return base::Fail("address family mismatch");
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ep->app_closed) return base::Fail(kConnClosed);
    if (ep->state != TcpState::kClosed || ep->in_table) return base::Fail("already connected");
    // An endpoint bound to an interface uses that one whatever the routes say; 0 leaves the choice
    // to the route for the remote address.
    const Nic* nic = ep->nic != 0 ? FindNic(ep->nic) : RouteTo(remote.addr());
    if (!nic) {
      counters_.Count(Drop::kNoRoute);
      return base::Fail(kNoRouteToHost);
    }
    if (!ep->local_addr.IsValid()) ep->local_addr = SourceFor(*nic, remote.addr());
    if (!ep->local_addr.IsValid()) return base::Fail("no source address for " + remote.addr().ToString());
    if (tcp_conns_.size() >= kTcpMaxConnections) return base::Fail("too many connections");
    // A port once held stays with the endpoint, so a connect that fails further down and is tried
    // again keeps its port and skips the pick.
    if (!ep->port_held) {
      const std::uint16_t port = PickEphemeralPort([&](std::uint16_t p) {
        // Bit 16 of the key marks IPv6 and the low 16 bits are the port: port 443 is key 443 for
        // IPv4 and 65979 for IPv6, so the families never collide.
        return TcpPortFree(ep->v6, p) && !tcp_listeners_.contains((ep->v6 ? 1u << 16 : 0u) | p);
      });
      if (port == 0) return base::Fail("no free port");
      ep->local_port = port;
      ep->port_held = true;
      ++tcp_ports_[(ep->v6 ? 1u << 16 : 0u) | port];
    }
    // A port that was already held has not gone through the pick above, so the full pair of local
    // and remote address is checked before anything is sent.
    if (TcpFind(ep->v6, {ep->local_addr, ep->local_port}, remote)) return base::Fail("address already in use");
    ep->remote = remote;
    // The headers without options come off the MTU: 20 bytes of TCP plus 20 for IPv4 or 40 for
    // IPv6. An MTU of 1500 gives 1460 or 1440.
    ep->our_mss = static_cast<std::uint32_t>(nic->mtu - (ep->v6 ? 60 : 40));
    ep->mss = ep->our_mss;
    ep->iss = TcpIsn({ep->local_addr, ep->local_port}, remote);
    // The SYN takes one sequence number. With iss 1000, snd_una is 1000 and snd_nxt 1001, so the
    // SYN counts as outstanding until 1001 is acknowledged.
    ep->snd_una = ep->recover = ep->rtx_next = ep->iss;
    ep->snd_nxt = ep->snd_max = ep->iss + 1;
    ep->state = TcpState::kSynSent;
    ep->timed_at = clock_.Now();
    TcpRegister(ep);
    TcpSend(*ep, TcpView::kSyn, ep->iss, 0, out, true);
    ep->rtx_due = clock_.Now() + ep->rto;
    TcpArm(*ep);
  }
  Flush(out);
  return base::Ok();
}

// Empty while the handshake runs. The stored error is looked at before the closed state, so the
// caller learns the cause of a failure and gets kConnClosed only when none was recorded.
std::optional<base::Status> StackCore::TcpConnectOutcome(TcpEndpoint& ep) {
  std::lock_guard lock(mu_);
  if (ep.state == TcpState::kSynSent || ep.state == TcpState::kSynReceived) return std::nullopt;
  if (ep.error) return base::Status(base::Fail(*ep.error));
  if (ep.state == TcpState::kClosed) return base::Status(base::Fail(kConnClosed));
  return base::Status(base::Ok());
}

// Arms `h`'s cancellation slot, if it has one, to end operation `op` of
// `ep`. The slot is assigned before the operation is stored, on the
// caller's side, as socket operations do.
template <class Handler>
void StackCore::TcpArmCancel(Handler& h, const std::shared_ptr<TcpEndpoint>& ep, bool read, std::uint64_t op) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (!slot.is_connected()) return;
  // The slot holds weak pointers, so a handler waiting in the endpoint does not keep the endpoint
  // or the core alive through its own cancellation.
  slot.assign([core = weak_from_this(), weak = std::weak_ptr<TcpEndpoint>(ep), read, op](asio::cancellation_type) {
    auto c = core.lock();
    auto e = weak.lock();
    if (c && e) c->TcpCancel(*e, read, op);
  });
}

void StackCore::TcpCancel(TcpEndpoint& ep, bool read, std::uint64_t op) {
  std::lock_guard lock(mu_);
  // A cancellation may arrive after its operation has ended. If it belongs to read 5 and read 6 is
  // now waiting, the numbers differ and read 6 is left alone. Reads and waits share read_op
  // because only one of them can be pending.
  if ((read ? ep.read_op : ep.write_op) != op) return;
  if (read && ep.read_handler) {
    asio::post(strand_, [h = std::move(*ep.read_handler)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
    // Moving from the handler leaves the optional engaged; without the reset the next read would
    // be refused with in_progress.
    ep.read_handler.reset();
  } else if (read && ep.wait_handler) {
    asio::post(strand_, [h = std::move(*ep.wait_handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
    ep.wait_handler.reset();
  } else if (!read && ep.write_handler) {
    asio::post(strand_, [h = std::move(*ep.write_handler)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
    ep.write_handler.reset();
  }
}

// The buffer is not owned here: the caller keeps its memory valid until the handler runs. One read
// or wait may be pending at a time, and a write may be pending beside it.
void StackCore::TcpRead(const std::shared_ptr<TcpEndpoint>& e, asio::mutable_buffer buf, TcpEndpoint::IoHandler h) {
  TcpEndpoint& ep = *e;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (ep.read_handler || ep.wait_handler) {
      asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(asio::error::in_progress, 0); });
      return;
    }
    // An empty buffer completes with success and 0 bytes, whatever the connection's state, and
    // takes no operation number.
    if (buf.size() == 0) {
      asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code(), 0); });
      return;
    }
    // This must come before the move below, since the cancellation slot is looked up through the
    // handler.
    TcpArmCancel(h, e, true, ++ep.read_op);
    ep.read_handler = std::move(h);
    ep.read_buf = buf;
    // read_deadline lasts from one operation to the next; read_due is the copy that applies to the
    // operation now waiting.
    if (ep.read_deadline) ep.read_due = *ep.read_deadline;
    TcpWake(ep, out);
  }
  Flush(out);
}

void StackCore::TcpWaitRead(const std::shared_ptr<TcpEndpoint>& e, TcpEndpoint::WaitHandler h) {
  TcpEndpoint& ep = *e;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (ep.read_handler || ep.wait_handler) {
      asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(asio::error::in_progress); });
      return;
    }
    TcpArmCancel(h, e, true, ++ep.read_op);
    ep.wait_handler = std::move(h);
    if (ep.read_deadline) ep.read_due = *ep.read_deadline;
    TcpWake(ep, out);
  }
  Flush(out);
}

void StackCore::TcpWrite(const std::shared_ptr<TcpEndpoint>& e, asio::const_buffer buf, TcpEndpoint::IoHandler h) {
  TcpEndpoint& ep = *e;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (ep.write_handler) {
      asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(asio::error::in_progress, 0); });
      return;
    }
    if (buf.size() == 0) {
      asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code(), 0); });
      return;
    }
    TcpArmCancel(h, e, false, ++ep.write_op);
    ep.write_handler = std::move(h);
    ep.write_buf = buf;
    if (ep.write_deadline) ep.write_due = *ep.write_deadline;
    TcpWake(ep, out);
  }
  Flush(out);
}

// Buffered bytes are handed out before an error or the end of the stream is reported, so data that
// arrived ahead of a failure are not lost. No error with n at 0 means nothing is there yet.
boost::system::error_code StackCore::TcpTryRead(TcpEndpoint& ep, std::span<std::uint8_t> buf, std::size_t& n) {
  n = 0;
  Outbox out;
  boost::system::error_code ec;
  {
    std::lock_guard lock(mu_);
    if (!ep.recv_buf.empty()) {
      // The part of the advertised window the peer has not yet used, taken before the read frees
      // more room.
      const std::size_t was_free = ep.rcv_adv - ep.rcv_nxt;
      n = ep.recv_buf.Read(buf);
      TcpBuffersChanged(ep);
      // A window update once the window can open by a useful amount.
      const std::size_t free = ep.rcv_limit - std::min(ep.rcv_limit, ep.recv_buf.size());
      // With an mss of 1460 and a limit of 65536, the first test asks for 32768 bytes more than
      // was open: 20000 must become 52768. The second catches a nearly shut window, such as 1000
      // growing to 1460, where the peer may be stalled.
      if (ep.state != TcpState::kClosed && !ep.fin_received &&
          (free >= was_free + std::max<std::size_t>(2 * ep.mss, ep.rcv_limit / 2) ||
           (was_free < ep.mss && free >= ep.mss))) {
        TcpSendAck(ep, out);
      }
    } else if (ep.error) {
      ec = TcpErrorCode(*ep.error);
    } else if (ep.fin_received || ep.state == TcpState::kClosed) {
      ec = asio::error::eof;
    }
  }
  Flush(out);
  return ec;
}

boost::system::error_code StackCore::TcpTryWrite(TcpEndpoint& ep, std::span<const std::uint8_t> data, std::size_t& n) {
  n = 0;
  Outbox out;
  boost::system::error_code ec;
  {
    std::lock_guard lock(mu_);
    if (ep.error) {
      ec = TcpErrorCode(*ep.error);
    } else if (ep.fin_queued || ep.app_closed || !(ep.state == TcpState::kEstablished || ep.state == TcpState::kCloseWait)) {
      ec = asio::error::broken_pipe;
    } else {
      // Takes only what fits: with 1000 bytes of room, 1500 offered give n = 1000, and a full
      // buffer gives 0 without an error. The inner min keeps the unsigned subtraction from
      // wrapping if the buffer is over the limit.
      n = std::min(data.size(), kTcpSendBuffer - std::min(kTcpSendBuffer, ep.send_buf.size()));
      ep.send_buf.Append(data.first(n));
      TcpBuffersChanged(ep);
      TcpOutput(ep, out);
      TcpArm(ep);
    }
  }
  Flush(out);
  return ec;
}

// The handler reports that the FIN was queued, not that the peer acknowledged it. Calling again
// after the state has moved on still succeeds, because fin_queued is set; before the handshake is
// done the result is not_connected.
void StackCore::TcpShutdown(TcpEndpoint& ep, TcpEndpoint::WaitHandler h) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    if (ep.error) {
      ec = TcpErrorCode(*ep.error);
    } else if (ep.state == TcpState::kEstablished || ep.state == TcpState::kCloseWait) {
      ep.fin_queued = true;
      TcpOutput(ep, out);
      TcpArm(ep);
    } else if (!ep.fin_queued) {
      ec = asio::error::not_connected;
    }
    asio::post(strand_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  Flush(out);
}

void StackCore::TcpClose(const std::shared_ptr<TcpEndpoint>& e, bool abort) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    TcpEndpoint& ep = *e;
    // A second close does nothing, so an abort after an ordinary close sends no reset.
    if (ep.app_closed) return;
    ep.app_closed = true;
    // The application's waiting operations end.
    if (ep.read_handler) {
      asio::post(strand_, [h = std::move(*ep.read_handler)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
      ep.read_handler.reset();
    }
    if (ep.wait_handler) {
      asio::post(strand_, [h = std::move(*ep.wait_handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
      ep.wait_handler.reset();
    }
    if (ep.write_handler) {
      asio::post(strand_, [h = std::move(*ep.write_handler)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
      ep.write_handler.reset();
    }
    ep.read_due = ep.write_due = {};
    // The waiting handlers have been ended by now, even on a closed stack; only the protocol work
    // is skipped.
    if (closed_) return;
    switch (ep.state) {
      case TcpState::kClosed:
        TcpUnregister(ep);
        ep.recv_buf.Clear();
        TcpBuffersChanged(ep);
        break;
      case TcpState::kSynSent:
        TcpDrop(ep, std::nullopt);
        break;
      case TcpState::kTimeWait:
        break;
      default:
        if (abort || !ep.recv_buf.empty()) {
          // Data left unread, or an abort: the peer must not take the
          // stream's end for a clean one.
          TcpSend(ep, TcpView::kRst | TcpView::kAck, ep.snd_max, 0, out);
          TcpDrop(ep, std::nullopt);
          break;
        }
        ep.recv_buf.Clear();
        // Our FIN is already acknowledged and nobody is left to read, so the wait for the peer's
        // FIN gets a time limit.
        if (ep.state == TcpState::kFinWait2) ep.tw_due = clock_.Now() + kTcpTimeWait;
        if (!ep.fin_queued && (ep.state == TcpState::kEstablished || ep.state == TcpState::kCloseWait ||
                               ep.state == TcpState::kSynReceived)) {
          ep.fin_queued = true;
        }
        TcpBuffersChanged(ep);
        TcpOutput(ep, out);
        TcpArm(ep);
        break;
    }
  }
  Flush(out);
}

void StackCore::TcpKeepBuffers(TcpEndpoint& ep, bool keep) {
  std::lock_guard lock(mu_);
  ep.keep_buffers = keep;
  TcpBuffersChanged(ep);
}

void StackCore::TcpSetDeadline(TcpEndpoint& ep, bool read, std::optional<base::TimePoint> at) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    (read ? ep.read_deadline : ep.write_deadline) = at;
    base::TimePoint& due = read ? ep.read_due : ep.write_due;
    const bool pending = read ? (ep.read_handler || ep.wait_handler) : ep.write_handler.has_value();
    // A deadline set with nothing pending is only stored, and the next operation copies it when it
    // starts. An empty one also clears the due time of an operation already waiting.
    due = at && pending ? *at : base::TimePoint{};
    if (ep.state != TcpState::kClosed && ep.in_table) {
      TcpArm(ep);
    }
  }
}

void StackCore::TcpSetKeepalive(TcpEndpoint& ep, std::chrono::seconds idle, std::chrono::seconds interval, int count) {
  std::lock_guard lock(mu_);
  ep.keep_idle = idle;
  ep.keep_interval = interval;
  ep.keep_count = count;
  ep.keep_sent = 0;
  // Each call starts the idle time afresh: 60 seconds set at time 100 makes the first probe due at
  // 160. An idle time of zero turns probing off.
  ep.keep_due = idle.count() > 0 && ep.state != TcpState::kClosed ? clock_.Now() + idle : base::TimePoint{};
  if (ep.in_table) TcpArm(ep);
}

}  // namespace kestramar::ustack::internal
