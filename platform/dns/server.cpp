#include "platform/dns/server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/task_group.h"
#include "platform/dns/client.h"
#include "platform/dns/socket_wait.h"

namespace kestramar::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string ErrText(int err) { return std::error_code(err, std::system_category()).message(); }

// The UDP payload size the client can take.
std::size_t UdpLimit(const Message& query) {
  if (const Record* opt = query.FindOpt()) return std::max<std::size_t>(512, opt->rdata.opt.udp_size);
  return 512;
}

// Keeps only what a truncated reply carries: header, question and OPT.
void Truncate(Message& reply) {
  reply.tc = true;
  reply.answer.Clear();
  reply.authority.Clear();
  for (std::size_t i = 0; i < reply.additional.size(); ++i) {
    if (reply.additional[i].type == kTypeOPT) {
      if (i != 0) std::swap(reply.additional[0], reply.additional[i]);
      reply.additional.Truncate(1);
      return;
    }
  }
  reply.additional.Clear();
}

}  // namespace

bool FitForUdp(Message& reply, std::size_t limit, std::vector<std::uint8_t>& out) {
  if (!Pack(reply, out)) return false;
  if (out.size() <= limit) return true;
  Record opt;
  bool had_opt = false;
  for (std::size_t i = 0; i < reply.additional.size(); ++i) {
    if (reply.additional[i].type == kTypeOPT) {
      opt = reply.additional[i];
      reply.additional.Erase(i);
      had_opt = true;
      break;
    }
  }
  // The records in message order; a prefix of them is kept.
  const Message whole = reply;
  const std::size_t n_an = whole.answer.size();
  const std::size_t n_ns = whole.authority.size();
  const std::size_t total = n_an + n_ns + whole.additional.size();
  auto keep = [&](std::size_t k) {
    reply.answer = whole.answer;
    reply.authority = whole.authority;
    reply.additional = whole.additional;
    if (k < n_an) {
      reply.answer.Truncate(k);
      reply.authority.Clear();
      reply.additional.Clear();
    } else if (k < n_an + n_ns) {
      reply.authority.Truncate(k - n_an);
      reply.additional.Clear();
    } else {
      reply.additional.Truncate(k - n_an - n_ns);
    }
    if (had_opt) reply.additional.Add(opt);
  };
  auto fits = [&](std::size_t k) {
    keep(k);
    const std::size_t len = PackedLength(reply);
    return len != 0 && len <= limit;
  };
  // The longest prefix that fits (the packed size grows with the prefix).
  std::size_t lo = 0;
  std::size_t hi = total;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  keep(lo);
  if (lo < total) reply.tc = true;
  return static_cast<bool>(Pack(reply, out));
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io_, const base::Clock& clock_, base::Logger log_, Handlers handlers_, ServerOptions opts_)
      : io(io_),
        clock(clock_),
        log(std::move(log_)),
        now(std::move(handlers_.now)),
        handler(std::move(handlers_.later)),
        batch_handler(std::move(handlers_.batch)),
        opts(std::move(opts_)) {}

  asio::io_context& io;
  const base::Clock& clock;
  base::Logger log;
  ImmediateHandler now;
  Handler handler;
  BatchHandler batch_handler;
  ServerOptions opts;

  // The UDP socket, which Asio's reactor does not watch: its readiness is
  // waited for through SocketWait, so that datagrams arriving while a loop
  // reads wake no idle thread.
  struct UdpFd {
    int fd = -1;
    UdpFd() = default;
    explicit UdpFd(int f) : fd(f) {}
    UdpFd(UdpFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UdpFd& operator=(UdpFd&& o) noexcept {
      if (this != &o) {
        Close();
        fd = std::exchange(o.fd, -1);
      }
      return *this;
    }
    ~UdpFd() { Close(); }
    void Close() {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  };
  UdpFd udp;
  std::unique_ptr<SocketWait> udp_readable;
  std::unique_ptr<SocketWait> udp_writable;  // waited on by every loop whose replies found no room

  // The UDP loops take turns at waiting on the socket: one waits for
  // readiness, the other idle ones wait on `turn` until a loop that got
  // datagrams hands the socket on (before it runs their handlers, so that a
  // handler that waits long never holds up reading). Were every idle loop
  // waiting on the socket, each readiness would wake them all (the reactor
  // completes every wait queued on a socket at once) and all but one would
  // find nothing to read: a resumption per loop for every burst, which
  // dominates once there are many loops.
  struct UdpTurns {
    explicit UdpTurns(asio::io_context& io) : turn(io, asio::steady_timer::time_point::max()) {}
    std::mutex mu;
    asio::steady_timer turn;  // never expires: a wait on it ends by cancel_one or the loop's cancellation
    bool reading = false;     // a loop waits on the socket
    std::size_t waiting = 0;  // loops waiting on `turn`
  };
  std::optional<UdpTurns> turns;
  std::optional<tcp::acceptor> acceptor;
  // The TCP side's tasks.
  std::unique_ptr<base::TaskGroup> group;
  // One group (so one strand) for each UDP loop: loops that share a strand
  // run one at a time whatever the number of threads, and the replies of
  // one would wait for the handlers of another.
  std::vector<std::unique_ptr<base::TaskGroup>> udp_groups;
  std::atomic<std::size_t> open{0};
  std::uint16_t port = 0;
  std::string host;

  base::Status Bind(const asio::ip::address& addr, std::uint16_t want) {
    const int family = addr.is_v6() ? AF_INET6 : AF_INET;
    UdpFd us{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (us.fd < 0) return base::Fail("socket: " + ErrText(errno));
    const udp::endpoint want_ep(addr, want);
    if (::bind(us.fd, want_ep.data(), static_cast<socklen_t>(want_ep.size())) != 0) {
      return base::Fail("bind udp: " + ErrText(errno));
    }
    udp::endpoint local;
    socklen_t local_len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(us.fd, local.data(), &local_len) != 0) return base::Fail("getsockname: " + ErrText(errno));
    local.resize(local_len);
    const std::uint16_t got = local.port();
    // A larger receive buffer, as far as the kernel allows (it caps the
    // size at its limit), so that a burst of queries beyond what a
    // loop reads in one go waits in the buffer rather than being dropped.
    if (opts.udp_receive_buffer > 0) {
      const int size = static_cast<int>(std::min<std::size_t>(opts.udp_receive_buffer, 1 << 30));
      (void)::setsockopt(us.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    auto readable = SocketWait::Open(io, us.fd, EPOLLIN);
    if (!readable) return base::Fail(readable.error().message());
    auto writable = SocketWait::Open(io, us.fd, EPOLLOUT);
    if (!writable) return base::Fail(writable.error().message());
    boost::system::error_code ec;
    int tfd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tfd < 0) return base::Fail("socket: " + ErrText(errno));
    tcp::acceptor acc(io);
    acc.assign(addr.is_v6() ? tcp::v6() : tcp::v4(), tfd, ec);
    if (ec) {
      ::close(tfd);
      return base::Fail("socket: " + ec.message());
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(addr, got), ec);
    if (ec) return base::Fail("bind tcp: " + ec.message());
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail("listen: " + ec.message());
    udp = std::move(us);
    udp_readable = std::move(*readable);
    udp_writable = std::move(*writable);
    acceptor.emplace(std::move(acc));
    port = got;
    return base::Ok();
  }

  // The replies of one UDP loop waiting to go out together in one sendmmsg
  // call. Shared with the flush the loop posts to its executor, which runs
  // as soon as the loop stops to wait (for a handler, or for datagrams), so
  // replies already made never wait for a handler that is still busy; when
  // every handler of a batch completes without waiting, the loop itself
  // sends them all at the end of the batch. `mu` is never held across a
  // suspension.
  struct UdpReplies {
    UdpReplies(int fd_, std::size_t batch) : fd(fd_), bufs(batch), dests(batch), hdrs(batch), iovs(batch) {}
    std::mutex mu;
    const int fd;
    bool closed = false;      // the loop has ended: send nothing more
    bool posted = false;      // a flush is queued on the executor
    std::size_t sent = 0;     // replies [sent, ready) are still to go
    std::size_t ready = 0;
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<sockaddr_storage> dests;
    std::vector<socklen_t> dest_lens = std::vector<socklen_t>(bufs.size());
    std::vector<mmsghdr> hdrs;
    std::vector<iovec> iovs;

    // Queues `out` (swapped with a kept buffer, so nothing is copied or
    // allocated) for the peer; with `may_post`, true when a flush should be
    // posted (the caller then posts it).
    bool Add(std::vector<std::uint8_t>& out, const void* peer, socklen_t len, bool may_post) {
      std::lock_guard lock(mu);
      std::swap(out, bufs[ready]);
      std::memcpy(&dests[ready], peer, len);
      dest_lens[ready] = len;
      ++ready;
      if (!may_post || posted) return false;
      posted = true;
      return true;
    }

    // Sends what is queued; returns how many replies are left because the
    // socket's buffer is full. A reply the kernel refuses for another
    // reason is dropped, as a lost datagram would be.
    std::size_t Flush() {
      std::lock_guard lock(mu);
      while (!closed && sent < ready) {
        const std::size_t n = ready - sent;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t k = sent + i;
          iovs[i] = iovec{bufs[k].data(), bufs[k].size()};
          hdrs[i] = mmsghdr{};
          hdrs[i].msg_hdr.msg_name = &dests[k];
          hdrs[i].msg_hdr.msg_namelen = dest_lens[k];
          hdrs[i].msg_hdr.msg_iov = &iovs[i];
          hdrs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (r > 0) {
          sent += static_cast<std::size_t>(r);
          continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return ready - sent;
        ++sent;  // this one cannot go; the others still can
      }
      sent = ready = 0;
      return 0;
    }
  };

  // Reads datagrams without waiting while there are any (the socket is
  // non-blocking), up to `udp_batch` of them per system call, and waits for
  // readiness only when none is queued, so a busy server answers back to
  // back without a trip through the reactor. The queries the immediate
  // handler answers are answered first, their replies sent together in one
  // system call; only when some query of the batch needs the coroutine
  // handler does the loop hand the socket on and run those, one after
  // another (see UdpReplies for how their replies go out).
  base::Task<base::Status> UdpLoop(const base::TaskGroup& own) {
    const base::Context& ctx = own.context();
    const std::size_t batch = std::clamp<std::size_t>(opts.udp_batch, 1, 64);
    constexpr std::size_t kSlot = 65535;  // larger than any UDP payload
    // Not zeroed, so that the pages of slots never filled stay unbacked.
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[batch * kSlot]);
    std::vector<mmsghdr> hdrs(batch);
    std::vector<iovec> iovs(batch);
    std::vector<sockaddr_storage> peers(batch);
    std::vector<std::size_t> later(batch);  // datagrams for the coroutine handler
    std::vector<LaterSlot> slots(batch);    // their queries and replies
    // With a batch handler: what it is given, and the slot of each item.
    const bool batched = static_cast<bool>(batch_handler);
    std::vector<BatchItem> items(batched ? batch : 0);
    std::vector<std::size_t> item_of(batched ? batch : 0);
    std::vector<char> gone(batched ? batch : 0);  // the item's reply is queued or sent
    std::size_t n_items = 0;
    Children children;
    std::vector<std::uint8_t> out;
    out.reserve(4096);
    Message query;
    Message reply;
    const auto replies = std::make_shared<UdpReplies>(udp.fd, batch);
    struct Ended {
      UdpReplies& r;
      ~Ended() {
        std::lock_guard lock(r.mu);
        r.closed = true;
      }
    } ended{*replies};
    const auto executor = co_await asio::this_coro::executor;
    // The loop sees its end through the context and its waits' errors; a
    // wait must never throw while handlers it spawned still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The query of datagram k, parsed into `into`; false for one that gets
    // no reply whatever it holds.
    auto parse = [&](std::size_t k, Message& into) {
      const msghdr& h = hdrs[k].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) return false;
      if (h.msg_namelen > sizeof(sockaddr_storage)) return false;
      const std::span<const std::uint8_t> data(in.get() + k * kSlot, hdrs[k].msg_len);
      return Parse(data, into) && !into.qr;
    };
    // Queues the replies of the batch handler's items that are ready and not
    // queued yet, and sends what is queued. Runs on the loop, or on the
    // thread the handler calls it from while the loop waits for it.
    const SendAhead send_ahead = [&] {
      bool queued = false;
      for (std::size_t j = 0; j < n_items; ++j) {
        if (!items[j].send || gone[j]) continue;
        gone[j] = 1;
        LaterSlot& slot = slots[item_of[j]];
        const msghdr& from = hdrs[later[item_of[j]]].msg_hdr;
        if (PackForUdp(slot.query, slot.reply, slot.out)) {
          (void)replies->Add(slot.out, from.msg_name, from.msg_namelen, false);
          queued = true;
        }
      }
      if (queued) (void)replies->Flush();
    };
    for (std::size_t i = 0; i < batch; ++i) {
      iovs[i] = iovec{in.get() + i * kSlot, kSlot};
      hdrs[i].msg_hdr.msg_name = &peers[i];
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    // A read changes only the address length, flags and length of the
    // datagrams it returns, so only those headers (and the one after them,
    // where a read may have stopped) are set again before the next read.
    std::size_t used = batch;
    for (;;) {
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      for (std::size_t i = 0; i < used; ++i) hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      const int got = ::recvmmsg(udp.fd, hdrs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT,
                                 nullptr);
      used = std::min<std::size_t>(batch, got > 0 ? static_cast<std::size_t>(got) + 1 : 1);
      if (got < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          bool lead = false;
          {
            std::lock_guard lock(turns->mu);
            lead = !turns->reading;
            turns->reading = true;
          }
          if (!lead) {
            co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
                [t = &*turns](auto handler) {
                  std::lock_guard lock(t->mu);
                  ++t->waiting;
                  t->turn.async_wait(std::move(handler));
                },
                kTuple);
            if (ctx.Done()) co_return base::Fail(*ctx.Err());
            continue;
          }
          const boost::system::error_code wec = co_await udp_readable->Wait();
          {
            std::lock_guard lock(turns->mu);
            turns->reading = false;
          }
          if (ctx.Done()) co_return base::Fail(*ctx.Err());
          if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) co_return base::Ok();
          if (wec) co_return base::Fail("dns udp wait: " + wec.message());
          continue;
        }
        if (err == EBADF) co_return base::Ok();
        continue;  // an ICMP error of an earlier send, for example
      }
      std::size_t n_later = 0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(got); ++k) {
        if (!parse(k, query)) continue;
        reply.Reset();
        switch (HandleNow(ctx, query, reply)) {
          case Immediate::kReply:
            // Sent below, with the rest of the batch.
            if (PackForUdp(query, reply, out)) {
              (void)replies->Add(out, hdrs[k].msg_hdr.msg_name, hdrs[k].msg_hdr.msg_namelen, false);
            }
            break;
          case Immediate::kNoReply:
            break;
          case Immediate::kLater:
            later[n_later++] = k;
            break;
        }
      }
      if (n_later > 0) {
        // Another loop reads while this one waits for handlers; the replies
        // already made go out before the first of them runs.
        HandOn();
        (void)replies->Flush();
        if (batched) {
          // One call for the whole batch; the replies it did not send ahead
          // go out below.
          n_items = 0;
          for (std::size_t i = 0; i < n_later; ++i) {
            LaterSlot& slot = slots[i];
            if (!parse(later[i], slot.query)) continue;
            slot.reply.Reset();
            item_of[n_items] = i;
            gone[n_items] = 0;
            items[n_items++] = BatchItem{.query = &slot.query, .reply = &slot.reply, .send = false};
          }
          if (n_items > 0) co_await HandleBatch(ctx, std::span(items.data(), n_items), send_ahead);
          send_ahead();
          n_items = 0;
        } else {
          // The handlers of the batch run side by side, so that what they
          // wait for (a read on the worker pool, say) is waited for once
          // rather than one query after another; each reply goes out as
          // soon as it is made, with the others made meanwhile.
          for (std::size_t i = 0; i < n_later; ++i) {
            const std::size_t k = later[i];
            LaterSlot& slot = slots[i];
            if (!parse(k, slot.query)) continue;
            slot.reply.Reset();
            ++children.running;
            asio::co_spawn(executor, Later(ctx, slot, hdrs[k].msg_hdr, replies),
                           [this, &children](std::exception_ptr thrown) {
                             if (thrown) log.Error("dns handler threw", {{"error", "an exception of unknown type"}});
                             children.Ended();
                           });
          }
          // Not cancellable, and the loop ignores cancellation while it waits:
          // the handlers use this frame until they end. (The initiation
          // captures only a reference: a temporary of an await expression
          // that owns something is destroyed twice by some compilers.)
          co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
              [&children](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                if (children.running == 0) {
                  asio::post(ex, std::move(handler));
                  return;
                }
                children.all_ended = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
              },
              asio::use_awaitable);
        }
      }
      // The batch's replies, waiting for room in the socket's buffer when
      // it is full.
      while (replies->Flush() > 0) {
        if (co_await udp_writable->Wait()) break;
      }
    }
  }

  // The query of one datagram that a UDP loop hands to the coroutine
  // handler, and its reply; kept by the loop from batch to batch.
  struct LaterSlot {
    Message query;
    Message reply;
    std::vector<std::uint8_t> out;
  };
  // The handlers a UDP loop has running; touched only on the loop's
  // executor (its group's strand).
  struct Children {
    std::size_t running = 0;
    std::move_only_function<void()> all_ended;  // the loop, waiting for them
    void Ended() {
      if (--running == 0 && all_ended) std::exchange(all_ended, {})();
    }
  };

  // One query of a batch through the coroutine handler; its reply, if any,
  // joins the loop's outgoing replies, and a flush is posted for it unless
  // one is queued already.
  // Every argument is the loop's, which outlives the call.
  base::Task<void> Later(const base::Context& ctx, LaterSlot& slot, const msghdr& from,
                         const std::shared_ptr<UdpReplies>& replies) {
    if (!co_await Handle(ctx, slot.query, slot.reply)) co_return;
    if (!PackForUdp(slot.query, slot.reply, slot.out)) co_return;
    if (!replies->Add(slot.out, from.msg_name, from.msg_namelen, true)) co_return;
    // Not awaited inside the call below (see the loop's wait for its
    // handlers).
    const auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [replies] {
      {
        std::lock_guard lock(replies->mu);
        replies->posted = false;
      }
      // What is left for want of buffer room the loop sends at the end of
      // its batch.
      (void)replies->Flush();
    });
  }

  // Packs `reply` to `query` into `out` as UDP carries it: truncated when
  // larger than the client can take.
  bool PackForUdp(const Message& query, Message& reply, std::vector<std::uint8_t>& out) const {
    if (opts.udp_fit == UdpFit::kDropFromEnd) return FitForUdp(reply, UdpLimit(query), out);
    if (!Pack(reply, out)) return false;
    if (out.size() > UdpLimit(query)) {
      Truncate(reply);
      if (!Pack(reply, out)) return false;
    }
    return true;
  }

  // Wakes a loop waiting for its turn when none waits on the socket.
  void HandOn() {
    std::lock_guard lock(turns->mu);
    if (!turns->reading && turns->waiting > 0 && turns->turn.cancel_one() > 0) --turns->waiting;
  }

  // The immediate handler's verdict (kLater without one); a handler that
  // throws is logged and its query gets no reply.
  Immediate HandleNow(const base::Context& ctx, Message& query, Message& reply) {
    if (!now) return Immediate::kLater;
    try {
      return now(ctx, query, reply);
    } catch (const std::exception& e) {
      log.Error("dns handler threw", {{"error", e.what()}});
    }
    return Immediate::kNoReply;
  }

  // The batch handler; one that throws is logged and its batch gets no
  // reply.
  base::Task<void> HandleBatch(const base::Context& ctx, std::span<BatchItem> items, const SendAhead& send_ahead) {
    try {
      co_await batch_handler(ctx, items, send_ahead);
      co_return;
    } catch (const std::exception& e) {
      log.Error("dns handler threw", {{"error", e.what()}});
    } catch (...) {
      log.Error("dns handler threw", {{"error", "an exception of unknown type"}});
    }
    for (BatchItem& item : items) item.send = false;
  }

  base::Task<bool> Handle(const base::Context& ctx, Message& query, Message& reply) {
    try {
      co_return co_await handler(ctx, query, reply);
    } catch (const std::exception& e) {
      log.Error("dns handler threw", {{"error", e.what()}});
    }
    co_return false;
  }

  base::Task<base::Status> AcceptLoop() {
    const base::Context& ctx = group->context();
    for (;;) {
      auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return base::Ok();
      if (ec) continue;
      // accept4, so that the socket is close-on-exec from its first moment.
      int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (open.load() >= opts.max_tcp_connections) {
        ::close(fd);
        continue;
      }
      tcp::socket s(io);
      boost::system::error_code aec;
      s.assign(acceptor->local_endpoint(aec).protocol(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      ++open;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      if (!group->Spawn("dns tcp connection", Serve(sock))) {
        --open;
        co_return base::Ok();
      }
    }
  }

  base::Task<base::Status> Serve(std::shared_ptr<tcp::socket> sock) {
    struct Count {
      std::atomic<std::size_t>& open;
      ~Count() { --open; }
    } count{open};
    const base::Context& ctx = group->context();
    auto ex = co_await asio::this_coro::executor;
    base::Timer idle;
    auto arm = [&] {
      idle = clock.After(opts.tcp_idle, [sock, ex] {
        asio::post(ex, [sock] {
          boost::system::error_code ec;
          sock->close(ec);
        });
      });
    };
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    Message query;
    Message reply;
    for (;;) {
      arm();
      std::uint8_t len_bytes[2];
      auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(len_bytes), kTuple);
      if (ec) break;
      const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
      in.resize(len);
      auto [ec2, n2] = co_await asio::async_read(*sock, asio::buffer(in), kTuple);
      if (ec2) break;
      idle.Cancel();
      if (!Parse(in, query) || query.qr) break;
      reply.Reset();
      const Immediate at_once = HandleNow(ctx, query, reply);
      if (at_once == Immediate::kNoReply) continue;
      if (at_once == Immediate::kLater) {
        reply.Reset();
        if (!co_await Handle(ctx, query, reply)) continue;
      }
      if (!Pack(reply, out)) continue;
      const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                      static_cast<std::uint8_t>(out.size())};
      std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(out)};
      auto [wec, wn] = co_await asio::async_write(*sock, bufs, kTuple);
      if (wec) break;
    }
    idle.Cancel();
    boost::system::error_code ec;
    sock->close(ec);
    co_return base::Ok();
  }
};

Server::Server(asio::io_context& io, const base::Clock& clock, base::Logger log, Handler handler,
               ServerOptions options)
    : Server(io, clock, std::move(log), Handlers{.now = {}, .later = std::move(handler)}, std::move(options)) {}

Server::Server(asio::io_context& io, const base::Clock& clock, base::Logger log, Handlers handlers,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(io, clock, std::move(log), std::move(handlers), std::move(options))) {}

Server::~Server() { Close(); }

base::Status Server::Start(base::Context ctx) {
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("dns listen {}: {}", impl_->opts.address, why)); };
  auto hp = SplitHostPort(impl_->opts.address);
  if (!hp) return fail(hp.error().message());
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return fail("invalid address");
  // With port 0 the TCP side may find the port UDP got taken: try again.
  base::Status bound = base::Ok();
  for (int attempt = 0; attempt < (hp->port == 0 ? 8 : 1); ++attempt) {
    bound = impl_->Bind(addr, hp->port);
    if (bound) break;
  }
  if (!bound) return fail(bound.error().message());
  impl_->host = addr.to_string();
  impl_->turns.emplace(impl_->io);
  impl_->group = std::make_unique<base::TaskGroup>(impl_->io.get_executor(), impl_->log, ctx);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->opts.udp_loops); ++i) {
    auto& own = *impl_->udp_groups.emplace_back(
        std::make_unique<base::TaskGroup>(impl_->io.get_executor(), impl_->log, ctx));
    KM_TRY(own.Spawn("dns udp loop", impl_->UdpLoop(own)));
  }
  KM_TRY(impl_->group->Spawn("dns tcp accept", impl_->AcceptLoop()));
  return base::Ok();
}

void Server::Close() {
  if (!impl_->group) return;
  impl_->group->Close();
  for (auto& g : impl_->udp_groups) g->Close();
  boost::system::error_code ec;
  if (impl_->udp_readable) impl_->udp_readable->Close();
  if (impl_->udp_writable) impl_->udp_writable->Close();
  impl_->udp.Close();
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->udp_groups.clear();
  impl_->group.reset();
}

std::uint16_t Server::Port() const { return impl_->port; }

std::string Server::Addr() const {
  if (impl_->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", impl_->host, impl_->port);
  return fmt::format("{}:{}", impl_->host, impl_->port);
}

std::size_t Server::OpenConnections() const { return impl_->open.load(); }

}  // namespace kestramar::dns
