/*
 * Sends and receives batches of UDP datagrams on an IPv4 and an IPv6 socket that share one port.
 * Open makes the sockets and hands out one receiver per socket; a receiver waits for readability,
 * reads a batch and gives its handler slots whose endpoints carry the peer and the local address
 * it wrote to. Send turns such an endpoint back into a destination and a source control message,
 * joining equal-sized datagrams into one segmented call when it can. Two locks are shared: the
 * bind's mutex guards which sockets exist, and a lock per socket keeps its descriptor open during
 * system calls. Where both are held, the bind's mutex is taken first.
 */
#include "platform/wireguard/udp_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <shared_mutex>

#include "platform/netip/sockaddr.h"

namespace kestramar::wireguard {

namespace {

constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kCacheSize = 256;
// Room for one packet-info message. On 64-bit Linux the IPv6 one is the larger: a 16-byte header
// and 20 bytes of data, padded to 40.
constexpr std::size_t kControlSize = 64;
// A segmented send carries at most this much (an IP datagram's limit, with
// room for the headers).
constexpr std::size_t kSegmentedBytes = 64000;

// The length of the run of datagrams from `at` that one segmented send can
// carry: of one size, the last possibly shorter.
std::size_t SegmentRun(std::span<const std::span<const std::uint8_t>> buffers, std::size_t at, std::size_t offset) {
  // `offset` must not exceed the size of a buffer, or the unsigned subtraction wraps. With sizes
  // 300, 300, 120, 900 and offset 0, the segment is 300 and the run is 3: the 120 ends it and the
  // 900 is left for the next call.
  const std::size_t seg = buffers[at].size() - offset;
  // An empty datagram has no segment size to cut by, so it travels alone.
  if (seg == 0) return 1;
  std::size_t k = 1, total = seg;
  while (at + k < buffers.size() && k < static_cast<std::size_t>(kUdpBatch)) {
    const std::size_t len = buffers[at + k].size() - offset;
    // A longer datagram would be cut in two by the kernel, so it starts a new run. The byte limit
    // matters for large segments: of 9000 bytes, seven fit (63000) and an eighth would make 72000.
    if (len == 0 || len > seg || total + len > kSegmentedBytes) break;
    total += len;
    ++k;
    // The kernel cuts at fixed steps, so a short datagram can stand only at the end; one placed
    // after it would be merged into it.
    if (len < seg) break;
  }
  return k;
}

// Takes the error number as an argument because a later call, such as closing the descriptor, may
// overwrite errno before the message is built.
base::Failure Errno(std::string_view what, int err) {
  return base::Failure(fmt::format("udp bind: {}: {}", what, std::strerror(err)));
}

}  // namespace

// ---- endpoints ----

void UdpEndpoint::ClearSrc() {
  // The lock is needed because a sender may read the source while another thread clears it.
  // Address and index go together, so that no index outlives its address.
  std::lock_guard lock(mu_);
  src_ = {};
  ifindex_ = 0;
}
std::string UdpEndpoint::SrcToString() const {
  std::lock_guard lock(mu_);
  return src_.IsValid() ? src_.ToString() : std::string();
}
netip::Addr UdpEndpoint::SrcIP() const {
  std::lock_guard lock(mu_);
  return src_;
}
int UdpEndpoint::SrcIfindex() const {
  std::lock_guard lock(mu_);
  return ifindex_;
}

// ---- sockets ----

struct UdpBind::Socket {
  Socket(boost::asio::any_io_executor ex, int fd_in, bool is_v6) : sock(ex), fd(fd_in), v6(is_v6) {
    // The asio socket takes over the descriptor, so closing `sock` closes `fd` too. `fd` is kept
    // beside it for the direct system calls.
    sock.assign(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd);
  }
  // Exclusive to start a wait and to close; shared around the system calls.
  std::shared_mutex mu;
  boost::asio::ip::udp::socket sock;
  int fd;
  bool v6;
  bool closed = false;
  // Whether runs of datagrams go out as one segmented send; off for good
  // once the kernel or the route refuses one.
  std::atomic<bool> segmented{true};
  // Receiving: one read at a time, so this scratch is the reader's.
  std::array<mmsghdr, kUdpBatch> msgs{};
  std::array<iovec, kUdpBatch> iovs{};
  std::array<sockaddr_storage, kUdpBatch> names{};
  std::array<std::array<std::uint8_t, kControlSize>, kUdpBatch> controls{};
  // The endpoints last seen, so a steady peer costs no allocation.
  std::array<std::shared_ptr<UdpEndpoint>, kCacheSize> cache;

  // Gives the endpoint for a peer and local address, reusing the one in its hash slot if it still
  // matches. Two peers that share a slot replace each other, which costs an allocation but not
  // correctness, as holders keep their own shared pointer. It relies on the one-reader rule,
  // having no lock for the cache.
  EndpointPtr EndpointFor(const netip::AddrPort& from, const netip::Addr& local, int ifindex) {
    const std::size_t slot = (from.Hash() ^ (local.IsValid() ? std::hash<netip::Addr>()(local) : 0)) % kCacheSize;
    auto& e = cache[slot];
    // After ClearSrc the kept source no longer equals a valid `local`, so the next datagram gets a
    // fresh endpoint with the source set again.
    if (e && e->dst() == from && e->SrcIP() == local) return e;
    e = std::make_shared<UdpEndpoint>(from, local, ifindex);
    return e;
  }

  // recvmmsg into the slots; -1 with errno on failure.
  int Receive(std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots) {
    const std::size_t m = std::min<std::size_t>(slots.size(), kUdpBatch);
    // `slots` must not be empty, since its count is the divisor. A 65536-byte buffer with 32 slots
    // gives regions of 2048 bytes, slot 3 starting at 6144.
    const std::size_t region = buffer.size() / m;
    for (std::size_t i = 0; i < m; ++i) {
      iovs[i] = iovec{buffer.data() + i * region, region};
      // The headers are rebuilt for each read because the kernel overwrites the name and control
      // lengths with what it actually stored.
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = kControlSize;
    }
    // MSG_TRUNC: a datagram longer than its region reports its whole
    // length, so the device sees it did not fit.
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) return n < 0 ? -1 : 0;
    for (int i = 0; i < n; ++i) {
      netip::Addr local;
      int ifindex = 0;
      // The message carries the address the datagram was sent to, which a socket bound to the
      // wildcard address can't learn otherwise. The data is copied out with memcpy because its
      // alignment isn't guaranteed.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          // ipi_addr is the destination in the packet's header, in network order, while Addr::V4
          // takes the number in host order.
          local = netip::Addr::V4(ntohl(pi.ipi_addr.s_addr));
          ifindex = pi.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), &pi.ipi6_addr, 16);
          local = netip::Addr::V6(b);
          ifindex = static_cast<int>(pi.ipi6_ifindex);
        }
      }
      slots[i].offset = static_cast<std::size_t>(i) * region;
      // May be larger than the region because of MSG_TRUNC, so a reader must compare it with the
      // region before using the bytes.
      slots[i].size = msgs[i].msg_len;
      slots[i].endpoint = EndpointFor(netip::FromSockaddr(names[i]), local, ifindex);
    }
    return n;
  }
};

// The state behind the bind. `mu` guards the two socket pointers and the mark; a receiver captures
// its Socket and the executor rather than this object, so a pending receive doesn't depend on the
// bind's lifetime.
struct UdpBind::Impl {
  explicit Impl(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  boost::asio::any_io_executor ex;
  std::mutex mu;
  std::shared_ptr<Socket> v4, v6;
  std::uint32_t mark = 0;

  // Waits until the socket is readable, reads one batch and calls `done` once, with a count above
  // zero or a failure. Wakeups that bring no datagram start the wait again. The memory behind
  // `buffer` and `slots` must stay alive until `done` runs, as only the spans are captured.
  static void Wait(const std::shared_ptr<Socket>& s, std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
                   ReceiveHandler done, const boost::asio::any_io_executor& ex) {
    std::unique_lock lock(s->mu);
    if (s->closed) {
      lock.unlock();
      // Posted rather than called, so the handler doesn't run inside the caller's own call to the
      // receiver.
      boost::asio::post(ex, [d = std::move(done)]() mutable { d(base::Fail(kBindClosed)); });
      return;
    }
    // Started under the exclusive lock because an asio socket may not be used from several threads
    // at once, and Close can come from another one.
    s->sock.async_wait(boost::asio::ip::udp::socket::wait_read,
                       [s, buffer, slots, ex, done = std::move(done)](const boost::system::error_code& ec) mutable {
                         int n = 0, err = 0;
                         {
                           std::shared_lock lock(s->mu);
                           // Checked before `ec`: closing the socket cancels the wait with an
                           // error, and the receiver must report the bind as closed rather than a
                           // failed wait.
                           if (s->closed) {
                             done(base::Fail(kBindClosed));
                             return;
                           }
                           if (!ec) {
                             n = s->Receive(buffer, slots);
                             // errno is saved at once, before unlocking or anything else can
                             // change it.
                             err = n < 0 ? errno : 0;
                           }
                         }
                         if (ec) {
                           done(base::Fail(fmt::format("udp bind: waiting: {}", ec.message())));
                         } else if (n > 0) {
                           // The slots below this count are filled; the rest still hold whatever
                           // an earlier read left.
                           done(static_cast<std::size_t>(n));
                         } else if (n == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                           Wait(s, buffer, slots, std::move(done), ex);
                         } else if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) {
                           // An ICMP error from an earlier send: nothing to read.
                           Wait(s, buffer, slots, std::move(done), ex);
                         } else {
                           done(base::Fail(Errno("receiving", err)));
                         }
                       });
  }
};

UdpBind::UdpBind(boost::asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

UdpBind::~UdpBind() { IgnoreFailure(Close(), "a closed bind has nothing to report"); }

namespace {

// Makes a non-blocking socket bound to the wildcard address and returns its descriptor, which the
// caller then owns. The failure paths after creation close it first.
base::Result<int> MakeSocket(bool v6, std::uint16_t port, std::uint32_t mark) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket", errno));
  const int one = 1;
  // Without this the IPv6 socket would also claim the port for IPv4, and binding both families to
  // one port would fail on Linux.
  if (v6) static_cast<void>(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one));
  // Larger buffers where the host allows; a refusal leaves its default.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    // The FORCE options may pass the system's limit but need a privilege; the plain ones are the
    // fallback and are capped by that limit.
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      static_cast<void>(::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kSocketBuffer,
                                     sizeof kSocketBuffer));
    }
  }
  // Asks the kernel to attach the local address to incoming datagrams, which Receive reads and
  // Send later uses as the source.
  if (v6) {
    static_cast<void>(::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one));
  } else {
    static_cast<void>(::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one));
  }
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(Errno("setting the mark", err));
  }
  sockaddr_storage ss;
  const socklen_t len = netip::ToSockaddr(netip::AddrPort(v6 ? netip::Addr::V6({}) : netip::Addr::V4(0u), port), ss, v6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    // The error number goes along as payload, so that Open can tell a taken port from other
    // failures. Failures of the earlier steps carry none.
    return base::Fail(base::Failure::WithPayload(std::string(Errno("bind", err).message()), err));
  }
  return fd;
}

// Reads back the port the kernel chose when the socket was bound to port 0; gives 0 if it can't be
// read.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return netip::FromSockaddr(ss).port();
}

}  // namespace

base::Result<BindOpened> UdpBind::Open(std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->v4 || impl_->v6) return base::Fail("bind is already open");
  // With port 0 the IPv4 socket picks, and the IPv6 one must get the same
  // port; a few tries when that one is taken.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto v4 = MakeSocket(false, port, impl_->mark);
    if (!v4) {
      // A host without IPv4: IPv6 alone.
      const int* err = v4.error().As<int>();
      if (err && *err == EADDRINUSE) return base::Fail(v4.error());
    }
    // With port 0 the kernel might give IPv4 port 40000; IPv6 then asks for 40000 by number.
    // Without an IPv4 socket, IPv6 gets the caller's port as it is, possibly 0.
    const std::uint16_t actual = v4 ? LocalPort(*v4) : port;
    auto v6 = MakeSocket(true, actual, impl_->mark);
    if (!v6 && v4) {
      const int* err = v6.error().As<int>();
      // Retrying makes sense only for port 0, where closing the IPv4 socket and starting over can
      // yield another number. A port the caller named would stay the same.
      if (err && *err == EADDRINUSE && port == 0) {
        ::close(*v4);
        continue;
      }
    }
    if (!v4 && !v6) return base::Fail(v4.error());
    BindOpened opened;
    opened.port = v4 ? actual : LocalPort(*v6);
    auto ex = impl_->ex;
    auto add = [&](int fd, bool is_v6) {
      auto s = std::make_shared<Socket>(ex, fd, is_v6);
      (is_v6 ? impl_->v6 : impl_->v4) = s;
      opened.receivers.push_back([s, ex](std::span<std::uint8_t> b, std::span<DatagramSlot> sl, ReceiveHandler d) {
        Impl::Wait(s, b, sl, std::move(d), ex);
      });
    };
    // IPv4 goes first, so with both families present receivers[0] is IPv4 and receivers[1] IPv6.
    if (v4) add(*v4, false);
    if (v6) add(*v6, true);
    return opened;
  }
  return base::Fail("udp bind: no port free in both families");
}

// Closes both sockets and ends their pending receives with kBindClosed. Calling it again, or
// before Open, does nothing; afterwards Open may be called anew.
base::Status UdpBind::Close() {
  std::lock_guard lock(impl_->mu);
  for (auto* sp : {&impl_->v4, &impl_->v6}) {
    if (!*sp) continue;
    {
      // The exclusive lock waits for system calls in progress. Otherwise the descriptor's number
      // could be closed and reused while a sender still holds it.
      std::unique_lock sl((*sp)->mu);
      (*sp)->closed = true;
      boost::system::error_code ec;
      (*sp)->sock.close(ec);
    }
    // Drops the bind's reference only. Receivers handed out earlier still hold the socket and find
    // `closed` set.
    sp->reset();
  }
  return base::Ok();
}

base::Status UdpBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(impl_->mu);
  // Stored before it is applied, so a mark set while the bind is closed reaches the sockets that
  // Open makes later.
  impl_->mark = mark;
  for (auto* sp : {&impl_->v4, &impl_->v6}) {
    if (!*sp) continue;
    std::shared_lock sl((*sp)->mu);
    if (::setsockopt((*sp)->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return base::Fail(Errno("SO_MARK", errno));
  }
  return base::Ok();
}

base::Status UdpBind::Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint& to,
                           std::size_t offset) {
  auto* ep = dynamic_cast<UdpEndpoint*>(&to);
  if (!ep) return base::Fail("endpoint type does not correspond with bind type");
  const netip::AddrPort dst = ep->dst();
  // An IPv4-mapped IPv6 destination counts as IPv4, since the IPv6 socket is IPv6-only.
  const bool v6 = !dst.addr().Unmap().Is4();
  std::shared_ptr<Socket> s;
  {
    // The lock covers just the copy of the pointer, so a slow send doesn't block the rest of the
    // bind. The copy keeps the Socket alive; `closed` is checked again before each system call.
    std::lock_guard lock(impl_->mu);
    s = v6 ? impl_->v6 : impl_->v4;
  }
  if (!s) return base::Fail(v6 ? "udp bind: no IPv6 socket" : "udp bind: no IPv4 socket");

  sockaddr_storage name;
  const socklen_t namelen = netip::ToSockaddr(dst, name, v6);
  // The second round is for a kept source address that the kernel rejects; it sends with no
  // source, leaving the choice to routing.
  for (int tries = 0; tries < 2; ++tries) {
    const netip::Addr src = ep->SrcIP();
    alignas(cmsghdr) std::array<std::uint8_t, kControlSize> control{};
    std::size_t controllen = 0;
    if (src.IsValid()) {
      auto* c = reinterpret_cast<cmsghdr*>(control.data());
      if (!v6) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        const auto b = src.Unmap().As4();
        // When sending, the kernel takes the source from ipi_spec_dst, not from the ipi_addr that
        // Receive reads.
        std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        controllen = CMSG_SPACE(sizeof(in_pktinfo));
      } else {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        std::memcpy(&pi.ipi6_addr, src.As16().data(), 16);
        pi.ipi6_ifindex = static_cast<unsigned>(ep->SrcIfindex());
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      }
    }
    std::size_t done = 0;
    int err = 0;
    int waits = 0;
    bool segmented = true;  // for this call
    while (done < buffers.size()) {
      // A run of equal datagrams goes out in one call that the kernel cuts
      // up (UDP_SEGMENT): one pass through the stack instead of one each.
      if (const std::size_t k = segmented && s->segmented.load(std::memory_order_relaxed)
                                    ? SegmentRun(buffers, done, offset)
                                    : 1;
          k >= 2) {
        std::array<iovec, kUdpBatch> iovs{};
        for (std::size_t i = 0; i < k; ++i) {
          auto b = buffers[done + i].subspan(offset);
          iovs[i] = iovec{const_cast<std::uint8_t*>(b.data()), b.size()};
        }
        alignas(cmsghdr) std::array<std::uint8_t, kControlSize + CMSG_SPACE(sizeof(std::uint16_t))> ctl{};
        // The segment size follows the source message, if there is one. CMSG_SPACE includes the
        // padding, so the second header starts aligned.
        std::memcpy(ctl.data(), control.data(), controllen);
        auto* c = reinterpret_cast<cmsghdr*>(ctl.data() + controllen);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits: a run of two or more totals at most 64000 bytes, so its first datagram is
        // shorter than that.
        const auto seg = static_cast<std::uint16_t>(buffers[done].size() - offset);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        msghdr mh{};
        mh.msg_name = &name;
        mh.msg_namelen = namelen;
        mh.msg_iov = iovs.data();
        mh.msg_iovlen = k;
        mh.msg_control = ctl.data();
        mh.msg_controllen = controllen + CMSG_SPACE(sizeof(std::uint16_t));
        ssize_t n;
        {
          std::shared_lock sl(s->mu);
          if (s->closed) return base::Fail(kBindClosed);
          n = ::sendmsg(s->fd, &mh, 0);
          err = n < 0 ? errno : 0;
          // Up to 20 waits of 100 ms, about two seconds, shared by the whole round. The lock is
          // held during the poll to keep the descriptor valid and released between waits, which
          // gives Close a chance to get in.
          if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && ++waits <= 20) {
            pollfd p{s->fd, POLLOUT, 0};
            static_cast<void>(::poll(&p, 1, 100));
            continue;
          }
        }
        if (n >= 0) {
          done += k;
          continue;
        }
        // Refused: one by one from here, for this call when the kept source
        // address may be the cause, for good otherwise.
        segmented = false;
        // For EINVAL with a source set, the flag on the socket stays on. If the plain send fails
        // the same way, the source is cleared and the next round tries segments again.
        if (!(err == EINVAL && src.IsValid())) s->segmented.store(false, std::memory_order_relaxed);
        continue;
      }
      std::array<mmsghdr, kUdpBatch> msgs{};
      std::array<iovec, kUdpBatch> iovs{};
      const std::size_t m = std::min<std::size_t>(buffers.size() - done, kUdpBatch);
      for (std::size_t i = 0; i < m; ++i) {
        auto b = buffers[done + i].subspan(offset);
        iovs[i] = iovec{const_cast<std::uint8_t*>(b.data()), b.size()};
        msgs[i].msg_hdr.msg_name = &name;
        msgs[i].msg_hdr.msg_namelen = namelen;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (controllen) {
          msgs[i].msg_hdr.msg_control = control.data();
          msgs[i].msg_hdr.msg_controllen = controllen;
        }
      }
      int n;
      {
        std::shared_lock sl(s->mu);
        if (s->closed) return base::Fail(kBindClosed);
        n = ::sendmmsg(s->fd, msgs.data(), static_cast<unsigned>(m), 0);
        err = n < 0 ? errno : 0;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && ++waits <= 20) {
          // A full send buffer: wait a little for room, as a blocking
          // socket would.
          pollfd p{s->fd, POLLOUT, 0};
          static_cast<void>(::poll(&p, 1, 100));
          continue;
        }
      }
      if (n < 0) break;
      // sendmmsg may stop early, say after 10 of 32. The loop goes on from the eleventh, and if
      // that one can't be sent the next call reports why.
      done += static_cast<std::size_t>(n);
    }
    if (done == buffers.size()) return base::Ok();
    // The kept source address may be gone: once more without it.
    if (src.IsValid() && (err == EINVAL || err == EADDRNOTAVAIL)) {
      ep->ClearSrc();
      continue;
    }
    return base::Fail(Errno("sending", err));
  }
  return base::Fail("udp bind: sending failed");
}

// The new endpoint has no source address, so the kernel picks one until a received datagram
// supplies an endpoint that has it.
base::Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ap = ParseEndpointText(text);
  if (!ap) return base::Fail(ap.error());
  return EndpointPtr(std::make_shared<UdpEndpoint>(*ap));
}

}  // namespace kestramar::wireguard
