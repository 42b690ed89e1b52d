#include "platform/mesh/dns_forwarder.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/base/flat_hash_map.h"
#include "platform/base/handler_slot.h"
#include "platform/netip/sockaddr.h"

namespace kestramar::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
// Datagrams read per call, and the room for each: an answer larger than
// that is fetched again whole.
constexpr std::size_t kBatch = UdpForwarder::kBatch;
constexpr std::size_t kDatagram = 4096;
constexpr int kReceiveBuffer = 4 << 20;

bool SameQuestion(const dns::Message& query, const dns::Message& reply) {
  if (!reply.qr || reply.question.size() != query.question.size()) return false;
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const dns::Question& a = query.question[i];
    const dns::Question& b = reply.question[i];
    if (a.type != b.type || a.klass != b.klass || !dns::EqualNames(a.name, b.name)) return false;
  }
  return true;
}

// Random IDs drawn from the kernel a block at a time.
class RandomIds {
 public:
  std::uint16_t Next() {
    if (at_ == block_.size()) {
      std::size_t got = 0;
      while (got < sizeof block_) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(block_.data()) + got, sizeof block_ - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      at_ = 0;
    }
    return block_[at_++];
  }

 private:
  std::array<std::uint16_t, 256> block_{};
  std::size_t at_ = block_.size();
};

}  // namespace

struct UdpForwarder::Impl : std::enable_shared_from_this<Impl> {
  struct Channel {
    explicit Channel(const asio::any_io_executor& ex) : sock(ex) {}
    netip::AddrPort server;
    udp::socket sock;
    std::size_t uses = 0;
    std::size_t pending = 0;
    bool retired = false;  // takes no new query; closes once empty
    bool waiting = false;
    base::FlatHashMap<std::uint16_t, std::uint32_t> ids;  // upstream ID -> slot
    std::shared_ptr<base::HandlerSlot> wait_memory = std::make_shared<base::HandlerSlot>();
  };
  // A pending query, linked in arrival order (which is deadline order).
  struct Slot {
    Query q;
    std::shared_ptr<Channel> channel;
    std::uint16_t id = 0;
    bool used = false;
    bool held = false;  // given its socket and ID, not sent yet
    std::uint32_t prev = kNone, next = kNone;
  };

  Impl(asio::any_io_executor e, const base::Clock& c, AnswerFunc a, RefetchFunc r, EndFunc d, ReadDoneFunc rd,
       LogFunc l)
      : ex(std::move(e)),
        clock(c),
        answer(std::move(a)),
        refetch(std::move(r)),
        ended(std::move(d)),
        read_done(std::move(rd)),
        log(std::move(l)) {}

  // --- slots and their deadline order ---------------------------------

  std::uint32_t TakeSlot() {
    std::uint32_t i;
    if (!free_slots.empty()) {
      i = free_slots.back();
      free_slots.pop_back();
    } else {
      i = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    Slot& s = slots[i];
    s.used = true;
    s.prev = tail;
    s.next = kNone;
    if (tail != kNone) slots[tail].next = i; else head = i;
    tail = i;
    ++pending;
    return i;
  }

  // Unlinks slot `i` from its channel, its ID and the deadline order.
  void FreeSlot(std::uint32_t i) {
    Slot& s = slots[i];
    Detach(s);
    if (s.prev != kNone) slots[s.prev].next = s.next; else head = s.next;
    if (s.next != kNone) slots[s.next].prev = s.prev; else tail = s.prev;
    s.used = false;
    s.q.resolvers.reset();
    free_slots.push_back(i);
    --pending;
  }

  void Detach(Slot& s) {
    if (!s.channel) return;
    if (s.held) {
      s.held = false;
      std::erase_if(held, [&](std::uint32_t i) { return &slots[i] == &s; });
    }
    s.channel->ids.erase(s.id);
    --s.channel->pending;
    auto ch = std::move(s.channel);
    s.channel.reset();
    if (ch->retired && ch->pending == 0) CloseChannel(*ch);
  }

  // --- sockets ----------------------------------------------------------

  void CloseChannel(Channel& ch) {
    boost::system::error_code ec;
    ch.sock.close(ec);
    std::erase_if(channels, [&](const std::shared_ptr<Channel>& c) { return c.get() == &ch; });
  }

  std::shared_ptr<Channel> Open(const netip::AddrPort& server) {
    sockaddr_storage ss{};
    const socklen_t len = netip::ToSockaddr(server, ss);
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      Note("dns: upstream socket: " + std::error_code(errno, std::system_category()).message());
      return nullptr;
    }
    // Answers to a burst of queries arrive together on this one socket.
    // Past the system's limit only with the privilege to; the default
    // serves otherwise, with more loss under load.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
      Note("dns: upstream receive buffer: " + std::error_code(errno, std::system_category()).message());
    }
    // Connected: the kernel drops datagrams from any other address and port.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      Note("dns: upstream connect " + server.ToString() + ": " +
           std::error_code(errno, std::system_category()).message());
      ::close(fd);
      return nullptr;
    }
    auto ch = std::make_shared<Channel>(ex);
    boost::system::error_code ec;
    ch->sock.assign(ss.ss_family == AF_INET ? udp::v4() : udp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    ch->server = server;
    Bump(stats.opened);
    return ch;
  }

  // The socket new queries to `server` go out on.
  std::shared_ptr<Channel> ChannelFor(const netip::AddrPort& server) {
    auto live = std::find_if(channels.begin(), channels.end(),
                             [&](const auto& c) { return !c->retired && c->server == server; });
    if (live != channels.end()) {
      if ((*live)->uses < kMaxUses) return *live;
      auto old = *live;
      old->retired = true;  // another source port from here on
      if (old->pending == 0) CloseChannel(*old);
    }
    if (channels.size() >= kMaxResolvers) {
      // Room for this one: close a socket that has nothing pending.
      auto idle = std::find_if(channels.begin(), channels.end(), [](const auto& c) { return c->pending == 0; });
      if (idle == channels.end()) return nullptr;
      auto keep = *idle;
      CloseChannel(*keep);
    }
    auto ch = Open(server);
    if (ch) channels.push_back(ch);
    return ch;
  }

  // --- sending ----------------------------------------------------------

  // Sends slot `i`'s query to its resolvers from `next` on until one takes
  // it; ends it when none does. False when it ended. With `hold`, the query
  // gets its socket and ID and waits in `held` for SendHeld.
  bool Send(std::uint32_t i, bool hold = false) {
    Slot& s = slots[i];
    while (s.q.next < s.q.resolvers->size()) {
      const netip::AddrPort& server = (*s.q.resolvers)[s.q.next];
      auto ch = ChannelFor(server);
      if (ch) {
        std::uint16_t id = ids.Next();
        while (ch->ids.contains(id)) id = ids.Next();
        s.q.wire[0] = static_cast<std::uint8_t>(id >> 8);
        s.q.wire[1] = static_cast<std::uint8_t>(id);
        if (hold) {
          Reserve(s, i, ch, id);
          s.held = true;
          held.push_back(i);
          return true;
        }
        const ssize_t n = ::send(ch->sock.native_handle(), s.q.wire.data(), s.q.wire.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(s.q.wire.size())) {
          Reserve(s, i, ch, id);
          Arm(ch);
          return true;
        }
      }
      Bump(stats.refused);
      ++s.q.next;
    }
    FreeSlot(i);
    ended(End::kFailed);
    return false;
  }

  // Slot `i` waits for its answer on `ch` under `id`.
  void Reserve(Slot& s, std::uint32_t i, const std::shared_ptr<Channel>& ch, std::uint16_t id) {
    ++ch->uses;
    ++ch->pending;
    ch->ids.try_emplace(id, i);
    s.id = id;
    s.channel = ch;
  }

  // Sends the held queries, those of one socket in one call; one the
  // kernel refuses goes on to its next resolver, as a lone send would.
  void SendHeld() {
    while (!held.empty()) {
      const std::shared_ptr<Channel> ch = slots[held.front()].channel;
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      std::array<std::uint32_t, kBatch> run{};
      std::size_t n = 0;
      for (std::size_t k = 0; k < held.size() && n < kBatch; ++k) {
        Slot& s = slots[held[k]];
        if (s.channel != ch) continue;
        run[n] = held[k];
        iov[n] = {s.q.wire.data(), s.q.wire.size()};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      for (std::size_t k = 0; k < n; ++k) slots[run[k]].held = false;
      std::erase_if(held, [&](std::uint32_t i) { return !slots[i].held; });
      std::size_t sent = 0;
      while (sent < n) {
        const int r = ::sendmmsg(ch->sock.native_handle(), msgs.data() + sent, static_cast<unsigned>(n - sent),
                                 MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          sent += static_cast<std::size_t>(r);
          continue;
        }
        // The first of those left was refused: it goes on alone.
        const std::uint32_t i = run[sent++];
        Slot& s = slots[i];
        Detach(s);
        Bump(stats.refused);
        ++s.q.next;
        Send(i);
      }
      if (ch->sock.is_open() && ch->pending > 0) Arm(ch);
    }
  }

  // --- receiving --------------------------------------------------------

  void Arm(const std::shared_ptr<Channel>& ch) {
    if (ch->waiting) return;
    ch->waiting = true;
    std::weak_ptr<Impl> self = weak_from_this();
    auto memory = ch->wait_memory;
    ch->sock.async_wait(udp::socket::wait_read,
                       asio::bind_allocator(base::HandlerSlotAllocator<void>(std::move(memory)),
                                            [self, keep = ch](const boost::system::error_code& ec) {
                                              if (auto impl = self.lock()) impl->Readable(keep, ec);
                                            }));
  }

  void Readable(const std::shared_ptr<Channel>& ch, const boost::system::error_code& ec) {
    std::lock_guard lock(mu);
    ch->waiting = false;
    if (closed || ec || !ch->sock.is_open()) return;
    Drain(ch);
    if (ch->sock.is_open() && (ch->pending > 0 || !ch->retired)) Arm(ch);
  }

  void Drain(const std::shared_ptr<Channel>& ch) {
    if (buffers.empty()) buffers.resize(kBatch * kDatagram);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (;;) {
      for (std::size_t k = 0; k < kBatch; ++k) {
        iov[k] = {buffers.data() + k * kDatagram, kDatagram};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(ch->sock.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Refused (or another socket error): this resolver is not there;
        // its queries go on to the next of their lists.
        PassOn(ch);
        return;
      }
      for (int k = 0; k < n; ++k) {
        const bool whole = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) == 0;
        Take(ch, std::span(buffers.data() + k * kDatagram, std::min<std::size_t>(msgs[k].msg_len, kDatagram)), whole);
        if (!ch->sock.is_open()) break;
      }
      if (read_done && n > 0) read_done();
      if (!ch->sock.is_open() || static_cast<std::size_t>(n) < kBatch) return;
    }
  }

  void Take(const std::shared_ptr<Channel>& ch, std::span<std::uint8_t> d, bool whole) {
    if (d.size() < 12) return Bump(stats.stray);
    const std::uint16_t id = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
    auto it = ch->ids.find(id);
    if (it == ch->ids.end()) return Bump(stats.stray);
    const std::uint32_t i = it->second;
    Slot& s = slots[i];
    if (!whole) {
      // Too large for the buffer: asked again by a path that takes it whole.
      Query q = std::move(s.q);
      const netip::AddrPort server = ch->server;
      FreeSlot(i);
      refetch(std::move(q), server);
      return;
    }
    if (!dns::Parse(d, reply).has_value() || !SameQuestion(s.q.message, reply)) return Bump(stats.stray);
    const std::uint16_t client_id = s.q.message.id;
    d[0] = static_cast<std::uint8_t>(client_id >> 8);
    d[1] = static_cast<std::uint8_t>(client_id);
    reply.id = client_id;
    if (reply.tc) {
      Query q = std::move(s.q);
      const netip::AddrPort server = ch->server;
      FreeSlot(i);
      refetch(std::move(q), server);
      return;
    }
    answer(s.q, d, reply);
    FreeSlot(i);
  }

  // Every query pending on `ch` goes on to its next resolver.
  void PassOn(const std::shared_ptr<Channel>& ch) {
    ch->retired = true;
    std::vector<std::uint32_t> moving;
    for (const auto& [id, i] : ch->ids) moving.push_back(i);
    for (std::uint32_t i : moving) {
      Slot& s = slots[i];
      Detach(s);
      Bump(stats.refused);
      ++s.q.next;
      Send(i);
    }
    if (ch->sock.is_open() && ch->pending == 0) CloseChannel(*ch);
  }

  // --- time -------------------------------------------------------------

  // Keeps a timer armed for the oldest pending query.
  void Schedule() {
    if (head == kNone || closed || timer.Pending()) return;
    std::weak_ptr<Impl> self = weak_from_this();
    // The timer before may be running on the clock's thread and waiting for
    // the lock this holds: let it go without waiting for it (it then finds
    // nothing due).
    timer.Detach();
    timer = clock.After(slots[head].q.deadline - clock.Now(), [self] {
      if (auto impl = self.lock()) impl->Expire();
    });
  }

  void Expire() {
    std::lock_guard lock(mu);
    if (closed) return;
    const base::TimePoint now = clock.Now();
    while (head != kNone && slots[head].q.deadline <= now) {
      FreeSlot(head);
      ended(End::kTimedOut);
    }
    Schedule();
  }

  void Note(const std::string& line) {
    if (log && log_limit.Allow(std::chrono::nanoseconds(clock.Now().time_since_epoch()).count())) log(line);
  }

  const asio::any_io_executor ex;
  const base::Clock& clock;
  AnswerFunc answer;
  RefetchFunc refetch;
  EndFunc ended;
  ReadDoneFunc read_done;
  LogFunc log;
  LogLimiter log_limit{1'000'000'000};
  Stats stats;

  mutable std::mutex mu;
  bool closed = false;
  std::deque<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  std::vector<std::uint32_t> held;  // slots given a socket and an ID, in arrival order
  std::uint32_t head = kNone, tail = kNone;
  std::size_t pending = 0;
  std::vector<std::shared_ptr<Channel>> channels;
  RandomIds ids;
  std::vector<std::uint8_t> buffers;  // kBatch datagrams, made on the first read
  dns::Message reply;                 // kept for its storage
  base::Timer timer;
};

UdpForwarder::UdpForwarder(asio::any_io_executor ex, const base::Clock& clock, AnswerFunc answer, RefetchFunc refetch,
                           EndFunc ended, ReadDoneFunc read_done, LogFunc log)
    : impl_(std::make_shared<Impl>(std::move(ex), clock, std::move(answer), std::move(refetch), std::move(ended),
                                   std::move(read_done), std::move(log))) {}

UdpForwarder::~UdpForwarder() { Close(); }

void UdpForwarder::Forward(Query& query, bool hold) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.closed || query.wire.size() < 12 || !query.resolvers || query.resolvers->empty()) {
    m.ended(m.closed ? End::kClosed : End::kFailed);
    return;
  }
  const std::uint32_t i = m.TakeSlot();
  std::swap(m.slots[i].q, query);
  if (!m.Send(i, hold)) return;
  if (m.held.size() >= kBatch) m.SendHeld();
  m.Schedule();
}

void UdpForwarder::SendHeld() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (!m.closed) m.SendHeld();
}

void UdpForwarder::Close() {
  base::Timer timer;
  {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    if (m.closed) return;
    m.closed = true;
    while (m.head != kNone) {
      m.FreeSlot(m.head);
      m.ended(End::kClosed);
    }
    for (auto& ch : m.channels) {
      boost::system::error_code ec;
      ch->sock.close(ec);
    }
    m.channels.clear();
    timer = std::move(m.timer);
  }
  // Outside the lock: a callback under way takes it before it sees the end.
  timer.Cancel();
}

std::size_t UdpForwarder::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending;
}

const UdpForwarder::Stats& UdpForwarder::stats() const { return impl_->stats; }

}  // namespace kestramar::mesh
