/*
 * Carries WireGuard datagrams to peers over a direct UDP address when one is usable and through a
 * relay otherwise. Sends enter at TraversalBind::Send and mostly end in Impl::SendToPeer; arriving
 * UDP goes through UdpReady and Classify, which keep STUN answers and discovery datagrams and pass
 * the rest up. A repeating tick drives probes, STUN rounds, endpoint refreshes and the closing of
 * unused relays. The state sits in Impl under one mutex, and work that must not run under it is
 * gathered in a Deferred for Run. Ticks begin with Start, and their work also needs an open bind
 * and SetNetworkUp(true).
 */
#include "platform/mesh/traversal_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/encoding.h"
#include "platform/base/flat_hash_map.h"
#include "platform/base/handler_slot.h"
#include "platform/base/task_group.h"
#include "platform/base/watched_count.h"
#include "platform/http/tls_client.h"
#include "platform/mesh/disco.h"
#include "platform/mesh/disco_limits.h"
#include "platform/mesh/discovery.h"
#include "platform/mesh/home_region.h"
#include "platform/netip/sockaddr.h"
#include "platform/stun/message.h"
#include "platform/wireguard/addr_endpoint.h"

namespace kestramar::mesh {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

// Datagrams per sendmmsg or recvmmsg call. The arrays in UdpSocket have this length and BatchSize
// reports it, so UdpReady also clamps the caller's slots to it.
constexpr int kBatch = 32;
// Relayed datagrams waiting for a receive; when this many wait, a newly arrived one is dropped and
// counted.
constexpr std::size_t kRelayQueue = 1024;
constexpr std::size_t kMaxPings = 256;
// Slots of a direct-mapped cache: a source address goes to the slot of its hash modulo this and
// replaces whatever other address was there.
constexpr std::size_t kSourceCache = 256;
constexpr std::uint16_t kDefaultStunPort = 3478;
// Requests sent to a region at once, each with its own transaction; the fastest answer counts, so
// one lost datagram does not make the region look dead.
constexpr int kStunTries = 3;
// 4 << 20 is 4,194,304 bytes, asked for in each direction.
constexpr int kSocketBuffer = 4 << 20;

// Takes the error number as an argument because a close or another call in between may overwrite
// errno.
base::Failure Errno(std::string_view what, int err) {
  return base::Failure(fmt::format("traversal socket: {}: {}", what, std::strerror(err)));
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string KeyHex(const Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// The start of a transaction ID serves as its hash, copied with memcpy because the bytes have no
// alignment for a size_t.
struct StunTxHash {
  std::size_t operator()(const stun::TxID& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return h;
  }
};

// Key of the reply limit. Probes that came through a relay have an invalid `ep`, so all relayed
// probes of one peer share an allowance.
struct PeerAddr {
  Key peer{};
  netip::AddrPort ep;
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};
struct PeerAddrHash {
  std::size_t operator()(const PeerAddr& p) const noexcept { return KeyHash()(p.peer) ^ (p.ep.Hash() * 31); }
};

// Where WireGuard sends a peer named by its node key: the path is ours.
class PeerEndpoint final : public wireguard::Endpoint {
 public:
  explicit PeerEndpoint(const Key& key) : key_(key) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  // The 64 hex digits of the key. TraversalBind::ParseEndpoint takes the same text back, so an
  // endpoint survives being written to a configuration and read again.
  std::string DstToString() const override { return KeyHex(key_); }
  wireguard::EndpointBytes DstToBytes() const override {
    return wireguard::EndpointBytes(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));
  }
  netip::Addr DstIP() const override { return {}; }
  netip::Addr SrcIP() const override { return {}; }
  const Key& key() const { return key_; }

 private:
  Key key_;
};

}  // namespace

// Work to do once the lock is released: callbacks, timers to drop (their
// destructor waits for a running callback, which may want the lock) and
// relay connections to close.
struct Deferred {
  std::vector<std::function<void()>> calls;
  std::vector<base::Timer> timers;
  std::vector<std::unique_ptr<RelayLink>> links;
};

struct UdpSocket {
  UdpSocket(asio::any_io_executor ex, int fd_in, bool is_v6) : sock(ex), fd(fd_in), v6(is_v6) {
    // From here the Asio socket owns the descriptor, and closing `sock` closes it.
    sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd);
  }
  std::shared_mutex mu;  // exclusive to start a wait and to close
  asio::ip::udp::socket sock;
  // The memory of its wait: the wait that ends on one thread is started
  // again on another, which Asio's per-thread recycling cannot serve.
  std::shared_ptr<base::HandlerSlot> wait_slot = std::make_shared<base::HandlerSlot>();
  // The descriptor that `sock` owns, for direct system calls. A caller has to hold `mu` and find
  // `closed` false, or hold the Impl lock while v4 or v6 still points here; after the close the
  // number may belong to another file.
  int fd;
  bool v6;
  bool closed = false;
  // Room for one recvmmsg call. UdpReady still reads `msgs` and `froms` after letting go of `mu`,
  // so a second receive on the same socket at that time would overwrite them.
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> names{};
  std::array<netip::AddrPort, kBatch> froms{};
};

struct TraversalSocket::Impl : std::enable_shared_from_this<Impl> {
  // A source address WireGuard may authenticate as a peer.
  class SourceEndpoint final : public wireguard::AddrEndpoint {
   public:
    // The reference to the Impl is weak because the Impl's source cache holds these endpoints, and
    // a strong one would make a cycle that is not freed.
    SourceEndpoint(std::weak_ptr<Impl> impl, netip::AddrPort dst) : AddrEndpoint(dst), impl_(std::move(impl)) {}
    void FromPeer(const wireguard::Key& peer) override {
      if (auto impl = impl_.lock()) impl->OnFromPeer(Key(peer.bytes()), dst());
    }

   private:
    std::weak_ptr<Impl> impl_;
  };

  struct Peer {
    explicit Peer(const PathTimings* t) : path(t) {}
    // The map's record without what the socket does not need (addresses,
    // prefixes, endpoint texts): an idle peer stays small.
    NodeRecord rec;
    PeerPath path;
    // Set when the map gives no discovery key. Such a peer is not probed and does not use relays:
    // its datagrams go to `plain_ep`, which starts as the map's first endpoint and follows the
    // address WireGuard last authenticated.
    bool plain = false;
    netip::AddrPort plain_ep;
    // WireGuard's endpoint of the peer, made when first handed out (most
    // peers of a large map never send): the same object from then on.
    std::shared_ptr<PeerEndpoint> endpoint;
    base::TimePoint last_reach{};
    bool relay_absent = false;
    netip::AddrPort reported;  // the direct path the callback was last told
    // The newest datagram sent while the peer had no direct path and no
    // relay that is up (WireGuard's first handshake initiation, mostly):
    // sent on the direct path as soon as discovery trusts one, instead of
    // being lost until WireGuard's retry 5 s later. One per peer.
    std::string held;
    base::TimePoint held_at{};
    // Matters for counting: losing the held copy is not a lost datagram when a relay was given it
    // too.
    bool held_relayed = false;  // it went to a relay's queue as well
  };

  struct Relay {
    std::unique_ptr<RelayLink> link;
    base::TimePoint last_used{};
    bool up = false;
  };

  struct Ping {
    Key peer{};
    DiscoPingCallback done;
    base::Timer timer;
    // A ping on a trusted path: the path probed first, and the wait after
    // which the others are probed too.
    netip::AddrPort first;
    std::size_t padding = 0;
    base::Timer fallback;
  };

  struct RelayDatagram {
    Key source{};
    std::string data;
  };
  // The spans point into the caller's memory, which has to stay valid until `done` is called.
  struct PendingReceive {
    std::span<std::uint8_t> buffer;
    std::span<wireguard::DatagramSlot> slots;
    wireguard::ReceiveHandler done;
  };

  struct StunTx {
    int region = 0;
    base::TimePoint sent;
  };

  explicit Impl(TraversalOptions opts)
      : o(std::move(opts)), m(o.metrics ? o.metrics : &own_metrics), clock(*o.clock), disco(o.disco_private, *m) {}

  TraversalOptions o;
  // The connector is relay::Client's over TLS (none was given).
  bool tls_relays = false;
  Metrics own_metrics;
  // Points at `own_metrics` when the options bring none. Members are built in the order they are
  // declared, so this one has to stay after `own_metrics` and before `disco`, which is built from
  // it.
  Metrics* m;
  const base::Clock& clock;

  mutable std::mutex mu;
  Discovery disco;
  Key node_private{};
  bool have_private = false;
  NodeRecord self;
  // In one array: a map of ten thousand peers costs one allocation for the
  // table, and the send path's lookup reads a neighbouring cache line or two.
  using PeerTable = base::FlatHashMap<Key, std::unique_ptr<Peer>, KeyHash>;
  PeerTable peers;
  std::unordered_map<netip::AddrPort, Key> by_addr;
  // The peers a tick looks at, so its cost follows the traffic and not the size of the map.
  // NoteTraffic enters a peer when it turns active, and the tick removes it once it no longer is.
  std::unordered_set<Key, KeyHash> active;
  Transactions txs;
  WindowLimiter<netip::AddrPort> source_limit{100, 4096};
  WindowLimiter<PeerAddr, PeerAddrHash> reply_limit{10, 4096};
  RelayMap relay_map;
  bool network_up = false;
  bool debug = false;
  HomeChooser home;
  NetInfo netinfo;
  std::map<int, Relay> relays;
  std::unordered_map<stun::TxID, StunTx, StunTxHash> stun_txs;
  struct Round {
    bool running = false;
    bool https_running = false;
    base::TimePoint started{};
    // Holds an entry for each measured region from the start of the round; one still empty at the
    // end means that no answer came.
    std::map<int, std::optional<nanoseconds>> best;
    bool any_answer = false;
  } round;
  netip::AddrPort reflexive4, reflexive6;
  std::vector<netip::AddrPort> own_endpoints;
  // Ids only grow, so the first entry is the oldest ping, which is the one DiscoPing ends when the
  // table is full.
  std::map<std::uint64_t, Ping> pings;
  // Starts at 1 because 0 in a transaction means that no ping waits for the probe.
  std::uint64_t next_ping = 1;
  std::shared_ptr<UdpSocket> v4, v6;
  std::uint32_t mark = 0;
  bool bind_open = false;
  std::deque<RelayDatagram> relay_queue;
  // At most one relay receive waits at a time; DrainRelayQueue takes it out before filling it.
  std::optional<PendingReceive> relay_pending;
  std::array<std::shared_ptr<SourceEndpoint>, kSourceCache> source_cache;
  base::Timer tick_timer;
  // Set while a tick is posted but has not begun, so a burst of events posts one tick and not
  // many.
  bool tick_posted = false;
  base::TimePoint next_refresh{}, next_round{};
  std::function<void(const NetInfo&)> on_netinfo;
  std::function<void(const std::vector<netip::AddrPort>&)> on_endpoints;
  std::function<void(const Key&, const std::string&)> on_path;
  std::unique_ptr<base::TaskGroup> group;
  ChangeRegistration netmon_reg;
  bool started = false;
  bool closed = false;
  base::WatchedCount closers;

  // ---- helpers ----

  void Log(std::string line) const {
    if (o.log) o.log(line);
  }
  void Verbose(std::string line) const {
    if (debug && o.log) o.log("[v1] " + line);
  }

  // Ends the locked part of an operation. The lock must be held on entry and is released on
  // return, so a caller may not touch guarded state afterwards. Timers go first, then the links
  // are handed to a closing thread, then the calls run in the order they were queued; since the
  // lock is free by then, a callback may call back into the socket.
  void Run(std::unique_lock<std::mutex>& lock, Deferred& d) {
    lock.unlock();
    d.timers.clear();
    CloseLinks(std::move(d.links));
    d.links.clear();
    for (auto& c : d.calls) c();
    d.calls.clear();
  }

  // Closing a relay waits for its tasks, which may need the thread this
  // runs on (an executor thread, the device's send path): a thread of its
  // own does it. Close waits for those threads.
  void CloseLinks(std::vector<std::unique_ptr<RelayLink>> links) {
    if (links.empty() || !closers.TryAdd(SIZE_MAX)) return;
    // `keep` holds the Impl until the thread has counted itself out, because the detached thread
    // still uses `closers` after the links are closed.
    std::thread([links = std::move(links), this, keep = shared_from_this()]() mutable {
      for (auto& l : links) l->Close();
      links.clear();
      closers.Sub();
    }).detach();
  }

  // Whether discovery should look for paths to the peer. A key that expires exactly now counts as
  // expired, and a record without an expiry does not expire.
  bool Eligible(const Peer& p, base::TimePoint now) const {
    if (p.plain || !p.rec.online) return false;
    if (p.rec.key_expiry && *p.rec.key_expiry <= now) return false;
    return true;
  }

  // May be null, when that family could not be opened or the bind is closed; SendUdpOn turns this
  // into an error.
  std::shared_ptr<UdpSocket> SocketFor(const netip::AddrPort& dst) const {
    return dst.addr().Unmap().Is4() ? v4 : v6;
  }

  // Sends datagrams to `dst` from our socket of its family (under the lock).
  base::Status SendUdp(const netip::AddrPort& dst, std::span<const std::span<const std::uint8_t>> buffers,
                       std::size_t offset) const {
    return SendUdpOn(SocketFor(dst), dst, buffers, offset);
  }

  // The same on a socket taken under the lock; any thread.
  static base::Status SendUdpOn(const std::shared_ptr<UdpSocket>& s, const netip::AddrPort& dst,
                                std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
    const bool is_v6 = !dst.addr().Unmap().Is4();
    if (!s) return base::Fail(is_v6 ? "traversal socket: no IPv6 socket" : "traversal socket: no IPv4 socket");
    sockaddr_storage name;
    const socklen_t namelen = netip::ToSockaddr(dst, name, is_v6);
    std::size_t done = 0;
    int waits = 0;
    // Goes on until every buffer is sent: 70 buffers leave as batches of 32, 32 and 6. The kernel
    // may take part of a batch, so `done` advances by what it reports and the next turn begins at
    // the first unsent buffer. On an error the earlier ones are already gone.
    while (done < buffers.size()) {
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iovs{};
      const std::size_t n = std::min<std::size_t>(buffers.size() - done, kBatch);
      for (std::size_t i = 0; i < n; ++i) {
        // The first `offset` bytes of each buffer are not part of the datagram, so each buffer
        // must be at least that long.
        auto b = buffers[done + i].subspan(offset);
        iovs[i] = iovec{const_cast<std::uint8_t*>(b.data()), b.size()};
        msgs[i].msg_hdr.msg_name = &name;
        msgs[i].msg_hdr.msg_namelen = namelen;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent;
      int err = 0;
      {
        // The shared lock lets several threads send at once while keeping the descriptor open,
        // since closing needs the exclusive lock.
        std::shared_lock sl(s->mu);
        if (s->closed) return base::Fail(wireguard::kBindClosed);
        sent = ::sendmmsg(s->fd, msgs.data(), static_cast<unsigned>(n), 0);
        err = sent < 0 ? errno : 0;
        // A full send buffer is waited out, up to 100 ms at a time and 20 times in the whole call,
        // so about 2 s at the longest; the next refusal is returned as an error. The socket's lock
        // is held during a wait, so closing may have to sit it out.
        if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK) && ++waits <= 20) {
          pollfd p{s->fd, POLLOUT, 0};
          static_cast<void>(::poll(&p, 1, 100));
          continue;
        }
      }
      if (sent < 0) return base::Fail(Errno("sending", err));
      done += static_cast<std::size_t>(sent);
    }
    return base::Ok();
  }

  base::Status SendOne(const netip::AddrPort& dst, std::string_view datagram) const {
    const std::span<const std::uint8_t> one[] = {AsBytes(datagram)};
    return SendUdp(dst, one, 0);
  }

  // Our home region: the one measured best, else the map's for this node
  // until a round has chosen.
  int HomeRegion() const {
    if (home.Home() != 0) return home.Home();
    // The map's choice counts only while the relay map still has that region; a result of 0 means
    // there is no home.
    if (self.home_relay != 0 && relay_map.Find(self.home_relay)) return self.home_relay;
    return 0;
  }

  // The region a peer's relayed datagrams go through: its home, else ours.
  int RegionFor(const Peer& p) const {
    if (p.rec.home_relay != 0 && relay_map.Find(p.rec.home_relay)) return p.rec.home_relay;
    return HomeRegion();
  }

  // The relay connection of a region, opened on demand.
  RelayLink* EnsureRelay(int region, base::TimePoint now, Deferred& d) {
    // Returns null when no link may be opened or opening fails. The link belongs to `relays`, and
    // a later call for another region may push it out, so the pointer is good only under the
    // current lock and until the next such call.
    if (region == 0 || !network_up || !have_private || closed) return nullptr;
    auto it = relays.find(region);
    if (it != relays.end()) {
      it->second.last_used = now;
      return it->second.link.get();
    }
    const RelayRegion* r = relay_map.Find(region);
    if (!r) return nullptr;
    // At most so many besides home: the least recently used goes.
    const int own = HomeRegion();
    std::size_t others = 0;
    // The comparison adds 0 or 1. With max_other_relays at 2, home 1 and regions 5 and 7 open,
    // asking for region 9 finds two others, so the one of 5 and 7 used longest ago is taken out
    // first.
    for (const auto& [id, rel] : relays) others += id != own;
    if (region != own && others >= o.max_other_relays) {
      auto lru = relays.end();
      for (auto i = relays.begin(); i != relays.end(); ++i)
        if (i->first != own && (lru == relays.end() || i->second.last_used < lru->second.last_used)) lru = i;
      if (lru != relays.end()) {
        d.links.push_back(std::move(lru->second.link));
        relays.erase(lru);
      }
    }
    // The link's events hold a weak reference, because the Impl owns the link and a strong one
    // would keep both alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    RelayLinkEvents ev;
    ev.on_datagram = [weak, region](const Key& src, std::string_view data) {
      if (auto s = weak.lock()) s->OnRelayDatagram(region, src, data);
    };
    ev.on_absent = [weak, region](const Key& key) {
      if (auto s = weak.lock()) s->OnRelayAbsent(region, key);
    };
    ev.on_state = [weak, region](bool up) {
      if (auto s = weak.lock()) s->OnRelayState(region, up);
    };
    // Runs with the lock held. The events take the same lock, so one fired from inside this call
    // would deadlock.
    auto link = o.relay_connector(*r, node_private, std::move(ev));
    // A failure leaves no entry behind, so the next call for the region tries again.
    if (!link) {
      Log(fmt::format("relay region {}: {}", region, link.error().message()));
      return nullptr;
    }
    Verbose(fmt::format("relay region {}: opened", region));
    Relay& rel = relays[region];
    rel.link = std::move(*link);
    rel.last_used = now;
    return rel.link.get();
  }

  // True means that the link was given the datagram, not that the peer will get it.
  bool SendViaRelay(const Peer& p, std::string_view datagram, base::TimePoint now, Deferred& d) {
    RelayLink* link = EnsureRelay(RegionFor(p), now, d);
    if (!link) return false;
    link->Send(p.rec.node_key, datagram);
    return true;
  }

  // Tells the path callback when the peer's trusted path changed.
  void ReportPath(Peer& p, base::TimePoint now, Deferred& d) {
    const auto t = p.path.Trusted(now);
    const netip::AddrPort cur = t ? *t : netip::AddrPort{};
    // Compares with what was last told, so the callback hears of changes alone. An invalid address
    // stands for having no direct path, and turns into the empty text.
    if (cur == p.reported) return;
    p.reported = cur;
    const std::string text = cur.IsValid() ? cur.ToString() : std::string();
    Log(fmt::format("peer {}: {}", p.rec.name, text.empty() ? "through the relay" : "direct at " + text));
    // The function is copied into the queued call, since it may be replaced before Run gets to it.
    if (on_path) d.calls.push_back([fn = on_path, key = p.rec.node_key, text] { fn(key, text); });
  }

  // ---- discovery out ----

  // Whether the Probe went out.
  bool SendProbe(Peer& p, const netip::AddrPort* to, std::uint64_t ping, std::size_t padding, base::TimePoint now,
                 Deferred& d) {
    // A null `to` sends the probe through the peer's relay region. `ping` ties the answer to a
    // waiting DiscoPing, 0 meaning none, and `padding` makes the probe larger.
    if (!network_up) return false;
    const disco::TxId tx = disco::RandomTxId();
    std::string plain;
    disco::AppendProbe(plain, tx, self.node_key, padding);
    std::string datagram;
    if (!disco.Seal(p.rec.node_key, AsBytes(plain), datagram)) return false;
    Transaction t{.peer = p.rec.node_key, .sent = now, .ping = ping};
    if (to) {
      t.to = *to;
      if (auto st = SendOne(*to, datagram); !st) {
        Verbose(fmt::format("probe to {}: {}", to->ToString(), st.error().message()));
        return false;
      }
      Verbose(fmt::format("probe to {} at {}", p.rec.name, to->ToString()));
    } else {
      t.relay_region = RegionFor(p);
      if (!SendViaRelay(p, datagram, now, d)) return false;
    }
    Bump(m->disco_sent);
    // Added after the send so that a failed one leaves no transaction. A fast answer cannot
    // overtake this, because HandleDisco needs the lock held here.
    txs.Add(tx, t);
    return true;
  }

  void SendReach(Peer& p, base::TimePoint now, Deferred& d) {
    // Tells the peer our own addresses so that it can probe them. It travels through the relay,
    // which works before there is a direct path.
    if (own_endpoints.empty()) return;
    std::string plain, datagram;
    disco::AppendReach(plain, own_endpoints);
    if (!disco.Seal(p.rec.node_key, AsBytes(plain), datagram)) return;
    if (SendViaRelay(p, datagram, now, d)) Bump(m->disco_sent);
  }

  void RunPlan(Peer& p, const PeerPath::Plan& plan, base::TimePoint now, Deferred& d) {
    for (std::size_t i = 0; i < plan.count; ++i) SendProbe(p, &plan.probes[i], 0, 0, now, d);
    if (plan.via_relay) SendProbe(p, nullptr, 0, 0, now, d);
    if (plan.reach) SendReach(p, now, d);
  }

  // ---- discovery in ----

  // `from` is the UDP source, or invalid for a datagram through relay
  // region `region` from the node key `relay_source`.
  void HandleDisco(std::span<const std::uint8_t> datagram, const netip::AddrPort& from, int region,
                   const Key& relay_source, base::TimePoint now, Deferred& d) {
    // Checked before the box is opened, so a flood from one address costs a table lookup and no
    // decryption. Relayed datagrams have no UDP source and pass by this limit.
    if (from.IsValid() && !source_limit.Allow(from, now)) {
      Bump(m->disco_rate_limited);
      return;
    }
    auto in = disco.Open(datagram);
    if (!in) return;
    if (!from.IsValid() && in->peer != relay_source) {
      // The relay proved another key than the box: not this peer's.
      Bump(m->disco_bad_box);
      return;
    }
    auto it = peers.find(in->peer);
    // The box opened, but the network map no longer has the peer.
    if (it == peers.end()) return;
    Peer& p = *it->second;
    if (auto* probe = std::get_if<disco::Probe>(&in->message)) {
      const PeerAddr key{p.rec.node_key, from};
      // Counted for the proved peer and the address together, before a reply is built. A probe
      // over the limit also teaches no address.
      if (!reply_limit.Allow(key, now)) {
        Bump(m->disco_rate_limited);
        return;
      }
      Verbose(fmt::format("probe from {} at {}", p.rec.name, from.IsValid() ? from.ToString() : "the relay"));
      std::string plain, out;
      disco::AppendReply(plain, probe->tx, from);
      if (!disco.Seal(p.rec.node_key, AsBytes(plain), out)) return;
      if (from.IsValid()) {
        // WireGuard may use the source from now on: its box proved the peer.
        p.path.Learn(from, CandidateSource::kProbe, now);
        by_addr[from] = p.rec.node_key;
        if (SendOne(from, out)) Bump(m->disco_sent);
      } else if (auto* link = EnsureRelay(region, now, d)) {
        link->Send(p.rec.node_key, out);
        Bump(m->disco_sent);
      }
      return;
    }
    if (auto* reply = std::get_if<disco::Reply>(&in->message)) {
      auto t = txs.Take(reply->tx, now);
      // The answer has to be for a probe we sent, and from the peer that probe was sealed for.
      if (!t || t->peer != p.rec.node_key) {
        Bump(m->disco_stale_reply);
        return;
      }
      const nanoseconds latency = now - t->sent;
      std::string endpoint;
      if (from.IsValid() && t->to == from) {
        // Has to precede ReportPath and FlushHeld, as both ask which path is trusted after this
        // reply.
        p.path.OnReply(from, latency, now);
        by_addr[from] = p.rec.node_key;
        ReportPath(p, now, d);
        FlushHeld(p, now);
        endpoint = from.ToString();
        Verbose(fmt::format("reply from {} at {} in {} µs", p.rec.name, endpoint, latency.count() / 1000));
      }
      if (t->ping != 0) {
        auto pi = pings.find(t->ping);
        if (pi != pings.end() && (from.IsValid() || region != 0)) {
          DiscoPingResult r{endpoint, from.IsValid() ? 0 : region, latency};
          // EndPing removes the entry, so further answers to probes of the same ping find nothing
          // and the callback runs once.
          auto done = EndPing(pi, d);
          d.calls.push_back([done = std::move(done), r] { done(r); });
        }
      }
      return;
    }
    if (auto* reach = std::get_if<disco::Reach>(&in->message)) {
      // At most one reach per peer in 5 s, since one reach can start many probes. The default
      // value means that none has come yet, so the first passes.
      if (p.last_reach != base::TimePoint{} && now - p.last_reach < std::chrono::seconds(5)) {
        Bump(m->disco_reach_too_soon);
        return;
      }
      // Noted before the eligibility check, so a reach from an offline or expired peer uses up the
      // allowance as well.
      p.last_reach = now;
      Verbose(fmt::format("reach from {}: {} endpoints", p.rec.name, reach->count));
      if (!Eligible(p, now)) return;
      for (std::size_t i = 0; i < reach->count; ++i) {
        // Each address is learned and probed at once, without waiting for the next tick; it
        // becomes usable when its reply arrives.
        p.path.Learn(reach->endpoints[i], CandidateSource::kReach, now);
        SendProbe(p, &reach->endpoints[i], 0, 0, now, d);
      }
    }
  }

  // ---- the network map ----

  std::unique_ptr<Peer> NewPeer() { return std::make_unique<Peer>(&o.timings); }

  // WireGuard's endpoint of the peer of `key`: the peer's own once it is
  // known, else one made for this use.
  std::shared_ptr<PeerEndpoint> EndpointOf(const Key& key) {
    auto it = peers.find(key);
    return it == peers.end() ? std::make_shared<PeerEndpoint>(key) : EndpointOf(*it->second, key);
  }
  static const std::shared_ptr<PeerEndpoint>& EndpointOf(Peer& p, const Key& key) {
    if (!p.endpoint) p.endpoint = std::make_shared<PeerEndpoint>(key);
    return p.endpoint;
  }

  // Takes what the socket keeps of a peer's map record and enters the
  // peer's candidate addresses in `by_addr`; `eps` is scratch space.
  void TakeRecord(Peer& p, const NodeRecord& rec, std::vector<netip::AddrPort>& eps) {
    // Fields are copied one by one, and those left out stay at their defaults. A field of the map
    // record that this code comes to need has to be added here, or it will read as empty.
    p.rec.node_key = rec.node_key;
    p.rec.disco_key = rec.disco_key;
    p.rec.name = rec.name;
    p.rec.home_relay = rec.home_relay;
    p.rec.online = rec.online;
    p.rec.key_expiry = rec.key_expiry;
    eps.clear();
    // Unmapped, so that these match the addresses the receive path looks up.
    for (const auto& ep : rec.endpoints) eps.emplace_back(ep.addr().Unmap(), ep.port());
    p.plain = IsZero(rec.disco_key);
    if (p.plain) {
      // The map's first endpoint until WireGuard hears the peer elsewhere.
      if (!p.plain_ep.IsValid() && !eps.empty()) p.plain_ep = eps.front();
      if (p.plain_ep.IsValid()) by_addr[p.plain_ep] = rec.node_key;
    } else {
      p.path.SetNetmapEndpoints(eps);
      // Takes over an address another peer had. The candidates include addresses learned earlier,
      // so those stay findable when a new map has cleared the table.
      for (const auto& c : p.path.Candidates()) by_addr[c.endpoint] = rec.node_key;
    }
    // emplace leaves an existing entry alone: the map's remaining endpoints fill free addresses,
    // but do not take one already entered for another peer.
    for (const auto& ep : eps) by_addr.emplace(ep, rec.node_key);
  }

  // ---- WireGuard side ----

  // The endpoint a WireGuard datagram from `from` is handed up with.
  wireguard::EndpointPtr EndpointFor(const netip::AddrPort& from, base::TimePoint now) {
    // A known address gives the peer's own endpoint and counts as traffic from it. Otherwise the
    // datagram goes up with a SourceEndpoint, through which WireGuard reports the peer once it has
    // authenticated the sender.
    if (auto it = by_addr.find(from); it != by_addr.end()) {
      if (auto pit = peers.find(it->second); pit != peers.end()) {
        NoteTraffic(*pit->second, now);
        return EndpointOf(*pit->second, it->second);
      }
    }
    auto& slot = source_cache[from.Hash() % kSourceCache];
    // A different address in the slot is replaced; whoever still holds the old endpoint keeps it
    // through its shared pointer.
    if (!slot || slot->dst() != from) slot = std::make_shared<SourceEndpoint>(weak_from_this(), from);
    return slot;
  }

  void NoteTraffic(Peer& p, base::TimePoint now) {
    // Asked before the traffic is noted, which may change the answer. The step from inactive to
    // active alone posts a tick, so probing starts at once and steady traffic posts nothing.
    const bool was = p.path.Active(now);
    p.path.NoteTraffic(now);
    if (!was && !p.plain) {
      active.insert(p.rec.node_key);
      PostTick();
    }
  }

  void OnFromPeer(const Key& peer, const netip::AddrPort& from) {
    // Takes the lock, so WireGuard's receive handler must run without it; UdpReady releases it
    // before calling that handler.
    std::lock_guard lock(mu);
    auto it = peers.find(peer);
    if (it == peers.end()) return;
    Peer& p = *it->second;
    by_addr[from] = peer;
    if (p.plain) {
      if (p.plain_ep != from) Log(fmt::format("peer {}: now at {}", p.rec.name, from.ToString()));
      // A plain peer is followed at once: the next datagram goes to the address it was just heard
      // from.
      p.plain_ep = from;
    } else {
      p.path.Learn(from, CandidateSource::kWireGuard, clock.Now());
    }
  }

  base::Status SendToPeer(const Key& key, std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
    std::unique_lock lock(mu);
    Deferred d;
    auto it = peers.find(key);
    if (it == peers.end()) {
      Bump(m->send_no_path, buffers.size());
      return base::Fail("traversal socket: unknown peer");
    }
    Peer& p = *it->second;
    const base::TimePoint now = clock.Now();
    // Comes before the choice of a path, so even a send that finds none wakes discovery for the
    // peer.
    NoteTraffic(p, now);
    std::optional<netip::AddrPort> direct;
    if (p.plain) {
      if (p.plain_ep.IsValid()) direct = p.plain_ep;
    } else {
      direct = p.path.Trusted(now);
    }
    if (direct) {
      const netip::AddrPort dst = *direct;
      const std::shared_ptr<UdpSocket> sock = SocketFor(dst);
      Bump(m->send_direct, buffers.size());
      // The system call may wait for buffer space, so it runs without the lock; the shared pointer
      // keeps the socket object alive meanwhile. `d` is still empty here, so returning without Run
      // loses nothing.
      lock.unlock();
      return SendUdpOn(sock, dst, buffers, offset);
    }
    if (!p.plain) {
      RelayLink* link = EnsureRelay(RegionFor(p), now, d);
      if (link) {
        for (const auto& b : buffers) {
          auto s = b.subspan(offset);
          link->Send(key, std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
        }
        Bump(m->send_via_relay, buffers.size());
      }
      // A relay that is still connecting (or none at all) may never carry
      // it; the probes this traffic starts may find a direct path first.
      const bool held = (!link || !link->Up()) && Hold(p, buffers, offset, link != nullptr, now);
      // Success means that a relay link or the held slot took the datagram, not that it was
      // delivered.
      if (link || held) {
        Run(lock, d);
        return base::Ok();
      }
    }
    Bump(m->send_no_path, buffers.size());
    Run(lock, d);
    return base::Fail("traversal socket: no path to peer");
  }

  // Keeps the newest of `buffers` for the path discovery is looking for;
  // unless they went to a relay's queue too, the older ones and a datagram
  // held before are dropped and counted. With the network down no probe
  // goes out, so nothing is held.
  bool Hold(Peer& p, std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset, bool relayed,
            base::TimePoint now) {
    // The check for no buffers also guards back() below, which is undefined on an empty span.
    if (!network_up || !bind_open || buffers.empty()) return false;
    // Counts what is lost for good. Three buffers without a relay, over an older held datagram
    // that had no relay either, give 1 + 2 = 3. With a relay, the new buffers add nothing, as they
    // are in its queue.
    const std::size_t dropped = (!p.held.empty() && !p.held_relayed ? 1 : 0) + (relayed ? 0 : buffers.size() - 1);
    if (dropped > 0) Bump(m->send_no_path, dropped);
    const auto last = buffers.back().subspan(offset);
    p.held.assign(reinterpret_cast<const char*>(last.data()), last.size());
    p.held_at = now;
    p.held_relayed = relayed;
    Bump(m->send_held);
    return true;
  }

  // Sends the held datagram once the peer has a trusted direct path. One
  // held longer than the trust window is stale (WireGuard has sent a newer
  // one since) and is dropped; either way its memory goes.
  void FlushHeld(Peer& p, base::TimePoint now) {
    if (p.held.empty()) return;
    const bool stale = now - p.held_at >= o.timings.trust;
    const std::optional<netip::AddrPort> direct = p.path.Trusted(now);
    // Neither too old nor sendable yet: it stays for a later reply or tick.
    if (!stale && !direct) return;
    // Exchanged with a fresh string and not cleared, as clearing would keep the capacity allocated
    // for each peer that ever held something.
    std::string datagram = std::exchange(p.held, std::string());
    if (stale) {
      if (!p.held_relayed) Bump(m->send_no_path);
      Verbose(fmt::format("peer {}: held datagram dropped, no path within {} ms", p.rec.name,
                          std::chrono::duration_cast<std::chrono::milliseconds>(o.timings.trust).count()));
      return;
    }
    // Tried once: a failed send is counted and the datagram is gone.
    if (auto st = SendOne(*direct, datagram); !st) {
      Bump(m->send_no_path);
      Verbose(fmt::format("peer {}: held datagram to {}: {}", p.rec.name, direct->ToString(), st.error().message()));
      return;
    }
    Bump(m->send_direct);
  }

  // ---- relays ----

  void OnRelayDatagram(int region, const Key& src, std::string_view data) {
    std::unique_lock lock(mu);
    Deferred d;
    if (closed) return;
    const base::TimePoint now = clock.Now();
    if (disco::LooksLikeDisco(AsBytes(data))) {
      HandleDisco(AsBytes(data), {}, region, src, now, d);
      Run(lock, d);
      return;
    }
    // Relayed traffic from a known peer makes it active too, which starts the search for a direct
    // path. A datagram from an unknown key is still queued.
    if (auto it = peers.find(src); it != peers.end()) NoteTraffic(*it->second, now);
    if (relay_queue.size() >= kRelayQueue) {
      Bump(m->receive_queue_full);
      return;
    }
    // Copied, because the receive that takes it may come long after this event has returned.
    relay_queue.push_back({src, std::string(data)});
    DrainRelayQueue(d);
    Run(lock, d);
  }

  void OnRelayAbsent(int region, const Key& key) {
    std::lock_guard lock(mu);
    if (auto it = peers.find(key); it != peers.end()) {
      it->second->relay_absent = true;
      Verbose(fmt::format("relay region {}: peer {} is not connected", region, it->second->rec.name));
    }
  }

  void OnRelayState(int region, bool up) {
    std::lock_guard lock(mu);
    if (auto it = relays.find(region); it != relays.end()) it->second.up = up;
    // The mark does not say which region it came from, so any relay coming up clears it for all
    // peers.
    if (up)
      for (auto& [k, p] : peers) p->relay_absent = false;
  }

  // Completes a waiting relay receive with what the queue holds.
  void DrainRelayQueue(Deferred& d) {
    if (!relay_pending || relay_queue.empty()) return;
    PendingReceive r = std::move(*relay_pending);
    relay_pending.reset();
    std::size_t n = 0, used = 0;
    // Packs datagrams back to back. With a 4000-byte buffer and 1500, 1500 and 1400 bytes queued,
    // the first two go to offsets 0 and 1500; the third would end at 4400 and waits for the next
    // receive.
    while (n < r.slots.size() && !relay_queue.empty()) {
      RelayDatagram& dg = relay_queue.front();
      if (used + dg.data.size() > r.buffer.size()) {
        // When nothing is packed yet, the datagram cannot fit in any part of this buffer. It is
        // dropped, or it would block the queue for good.
        if (n > 0) break;
        relay_queue.pop_front();  // longer than the whole buffer
        continue;
      }
      std::memcpy(r.buffer.data() + used, dg.data.data(), dg.data.size());
      std::shared_ptr<PeerEndpoint> ep = EndpointOf(dg.source);
      r.slots[n] = wireguard::DatagramSlot{used, dg.data.size(), ep};
      used += dg.data.size();
      ++n;
      relay_queue.pop_front();
    }
    // Everything queued was too long, so the receive goes back to waiting instead of completing
    // with nothing.
    if (n == 0) {
      relay_pending = std::move(r);
      return;
    }
    // std::function needs a target it can copy, so the handler travels in a shared pointer.
    // Posting it also keeps WireGuard's work off the stack of the relay's event.
    auto done = std::make_shared<wireguard::ReceiveHandler>(std::move(r.done));
    d.calls.push_back([ex = o.executor, done, n] { asio::post(ex, [done, n] { (*done)(n); }); });
  }

  void RelayReceive(std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
                    wireguard::ReceiveHandler done) {
    std::unique_lock lock(mu);
    if (!bind_open || closed) {
      lock.unlock();
      // Even the failure is posted, so the handler does not run inside this call.
      asio::post(o.executor, [d = std::move(done)]() mutable { d(base::Fail(wireguard::kBindClosed)); });
      return;
    }
    relay_pending = PendingReceive{buffer, slots, std::move(done)};
    Deferred d;
    DrainRelayQueue(d);
    Run(lock, d);
  }

  // ---- UDP receive ----

  void UdpWait(const std::shared_ptr<UdpSocket>& s, std::span<std::uint8_t> buffer,
               std::span<wireguard::DatagramSlot> slots, wireguard::ReceiveHandler done) {
    std::unique_lock sl(s->mu);
    if (s->closed) {
      sl.unlock();
      asio::post(o.executor, [d = std::move(done)]() mutable { d(base::Fail(wireguard::kBindClosed)); });
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // The handler holds the socket and so its arrays until the wait ends, but the Impl only
    // weakly, so a pending wait does not keep the Impl alive.
    s->sock.async_wait(
        asio::ip::udp::socket::wait_read,
        asio::bind_allocator(base::HandlerSlotAllocator<void>(s->wait_slot),
                             [weak, s, buffer, slots, done = std::move(done)](const boost::system::error_code& ec) mutable {
                               auto self = weak.lock();
                               if (!self) {
                                 done(base::Fail(wireguard::kBindClosed));
                                 return;
                               }
                               self->UdpReady(s, ec, buffer, slots, std::move(done));
                             }));
  }

  void UdpReady(const std::shared_ptr<UdpSocket>& s, const boost::system::error_code& ec,
                std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
                wireguard::ReceiveHandler done) {
    int n = 0, err = 0;
    const std::size_t want = std::min<std::size_t>(slots.size(), kBatch);
    // Each datagram gets an equal share: a 65536-byte buffer and 32 slots make regions of 2048
    // bytes. There must be at least one slot, or this divides by zero.
    const std::size_t region = buffer.size() / want;
    {
      std::shared_lock sl(s->mu);
      if (s->closed) {
        done(base::Fail(wireguard::kBindClosed));
        return;
      }
      if (!ec) {
        for (std::size_t i = 0; i < want; ++i) {
          s->iovs[i] = iovec{buffer.data() + i * region, region};
          // Reset for each call, because the kernel writes lengths and flags back into these
          // headers.
          s->msgs[i] = mmsghdr{};
          s->msgs[i].msg_hdr.msg_name = &s->names[i];
          s->msgs[i].msg_hdr.msg_namelen = sizeof s->names[i];
          s->msgs[i].msg_hdr.msg_iov = &s->iovs[i];
          s->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT matters when the socket turned readable but the datagram is no longer
        // there. MSG_TRUNC makes msg_len the real length even when the region cut the datagram, so
        // the view for Classify is clamped below.
        n = ::recvmmsg(s->fd, s->msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        err = n < 0 ? errno : 0;
        for (int i = 0; i < n; ++i) s->froms[i] = netip::FromSockaddr(s->names[i]);
      }
    }
    if (ec) {
      done(base::Fail(fmt::format("traversal socket: waiting: {}", ec.message())));
      return;
    }
    // These errors concern one datagram or one destination and not the socket, so the receive goes
    // back to waiting. Passing them up would report a failed receive because one host was
    // unreachable.
    if (n < 0 && !(err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED ||
                   err == EHOSTUNREACH || err == ENETUNREACH)) {
      done(base::Fail(Errno("receiving", err)));
      return;
    }
    std::size_t kept = 0;
    if (n > 0) {
      // Taken once for the whole batch and not for each datagram.
      std::unique_lock lock(mu);
      Deferred d;
      const base::TimePoint now = clock.Now();
      for (int i = 0; i < n; ++i) {
        const std::size_t size = std::min<std::size_t>(s->msgs[i].msg_len, region);
        std::span<const std::uint8_t> dg(buffer.data() + i * region, size);
        const netip::AddrPort from(s->froms[i].addr().Unmap(), s->froms[i].port());
        if (Classify(dg, from, now, d)) continue;
        // Slots close ranks while the bytes stay where they arrived. With regions of 2048 bytes,
        // if the first datagram was a STUN answer and the second is WireGuard's, slot 0 points at
        // offset 2048.
        slots[kept] = wireguard::DatagramSlot{static_cast<std::size_t>(i) * region, s->msgs[i].msg_len,
                                              EndpointFor(from, now)};
        ++kept;
      }
      // Has to come before `done`: WireGuard may report an authenticated peer from there, which
      // takes the lock.
      Run(lock, d);
    }
    if (kept > 0) {
      done(kept);
      return;
    }
    // Everything was handled here or nothing was read, so the caller's receive stays open with the
    // same buffer.
    UdpWait(s, buffer, slots, std::move(done));
  }

  // Handles STUN answers and discovery datagrams; false for WireGuard's.
  bool Classify(std::span<const std::uint8_t> dg, const netip::AddrPort& from, base::TimePoint now, Deferred& d) {
    if (stun::LooksLikeStun(dg)) {
      auto resp = stun::ParseBindingResponse(dg);
      if (resp) {
        auto it = stun_txs.find(resp->tx);
        // A STUN answer to no known transaction is not claimed here; it goes on to the discovery
        // check and may end up with WireGuard.
        if (it != stun_txs.end()) {
          OnStunAnswer(it->second, resp->mapped, now, d);
          stun_txs.erase(it);
          return true;
        }
      }
    }
    if (disco::LooksLikeDisco(dg)) {
      // The region and the relay's key are placeholders, which HandleDisco does not use when
      // `from` is valid.
      HandleDisco(dg, from, 0, Key{}, now, d);
      return true;
    }
    return false;
  }

  // ---- STUN and home ----

  void OnStunAnswer(const StunTx& tx, const netip::AddrPort& mapped, base::TimePoint now, Deferred& d) {
    const nanoseconds latency = now - tx.sent;
    // After a network change has ended the round, a late answer still tells the mapped address,
    // but its latency no longer counts.
    if (round.running) {
      auto& best = round.best[tx.region];
      // The fastest of a region's answers stays: 31, 28 and 40 ms give 28.
      if (!best || latency < *best) best = latency;
      round.any_answer = true;
    }
    const netip::AddrPort m2(mapped.addr().Unmap(), mapped.port());
    netip::AddrPort& slot = m2.addr().Is4() ? reflexive4 : reflexive6;
    // The addresses are refreshed, and perhaps announced, only when the mapped one has changed.
    if (slot != m2) {
      slot = m2;
      RefreshEndpoints(d);
    }
  }

  void StartRound(base::TimePoint now) {
    round = Round{};
    round.running = true;
    round.started = now;
    // Answers to an older round find no transaction from here on, so they cannot pass for fast
    // answers to this one.
    stun_txs.clear();
    for (int region : RegionsToMeasure(relay_map)) {
      // Entered empty, so a region that does not answer still appears in the results.
      round.best[region] = std::nullopt;
      const RelayRegion* r = relay_map.Find(region);
      for (const auto& node : r->nodes) {
        netip::AddrPort dst;
        const std::uint16_t port = node.stun_port ? node.stun_port : kDefaultStunPort;
        // IPv4 is preferred. IPv6 is used when the node has no IPv4 address that parses or there
        // is no IPv4 socket, and a node with neither leaves the turn to the region's next one.
        if (auto a = netip::Addr::Parse(node.ipv4); a && v4) {
          dst = netip::AddrPort(*a, port);
        } else if (auto a6 = netip::Addr::Parse(node.ipv6); a6 && v6) {
          dst = netip::AddrPort(*a6, port);
        } else {
          continue;
        }
        for (int i = 0; i < kStunTries; ++i) {
          const stun::TxID tx = stun::NewTxID();
          const auto req = stun::BindingRequest(tx);
          // A failed send ends the tries for this node; requests already sent stay registered and
          // may still be answered.
          if (!SendOne(dst, std::string_view(reinterpret_cast<const char*>(req.data()), req.size()))) break;
          stun_txs[tx] = StunTx{region, now};
        }
        break;  // one node per region
      }
    }
  }

  void FinishRound(base::TimePoint now, Deferred& d) {
    round.running = false;
    stun_txs.clear();
    std::vector<RegionLatency> results;
    for (const auto& [region, lat] : round.best) results.push_back({region, lat});
    // With no UDP answer at all, UDP may be blocked, so the regions are measured by the latency
    // check if one was given and is due. HttpsRound then applies the results later; in the other
    // cases they are applied now, even when all are empty.
    if (!round.any_answer && !results.empty() && o.latency_check && home.HttpsAllowed(now) && group) {
      home.NoteHttps(now);
      round.https_running = true;
      std::vector<std::vector<RelayMapNode>> nodes;
      // Regions without nodes are left out, which is what lets HttpsRound read the first node of
      // each list unchecked.
      for (const auto& r : results)
        if (const RelayRegion* reg = relay_map.Find(r.region); reg && !reg->nodes.empty()) nodes.push_back(reg->nodes);
      std::weak_ptr<Impl> weak = weak_from_this();
      base::IgnoreFailure(group->Spawn("relay latency check", HttpsRound(weak, o.latency_check, group->context(),
                                                                         std::move(nodes))),
                          "the socket is closing");
      return;
    }
    ApplyRound(results, round.any_answer, d);
  }

  // Static and taking its parameters by value: they live in the coroutine's frame, so nothing
  // dangles after FinishRound returns, and the Impl is not kept alive while checks run.
  static base::Task<void> HttpsRound(std::weak_ptr<Impl> weak, LatencyCheck check, base::Context ctx,
                                     std::vector<std::vector<RelayMapNode>> regions) {
    // Per region, its nodes in order until one answers.
    std::vector<RegionLatency> results;
    for (const auto& nodes : regions) {
      RegionLatency r{nodes.front().region_id, std::nullopt};
      for (const auto& node : nodes) {
        auto lat = co_await check(ctx, node);
        if (lat) {
          r.latency = *lat;
          break;
        }
      }
      results.push_back(r);
    }
    // The lock is taken after the last check, so slow connections hold up no datagrams.
    auto self = weak.lock();
    if (!self) co_return;
    std::unique_lock lock(self->mu);
    Deferred d;
    self->round.https_running = false;
    // UDP is reported as not working, because this round runs only after no STUN answer came.
    if (!self->closed) self->ApplyRound(results, false, d);
    self->Run(lock, d);
  }

  void ApplyRound(const std::vector<RegionLatency>& results, bool udp_works, Deferred& d) {
    const int before = home.Home();
    const int after = home.Round(results);
    if (after != before) Log(fmt::format("home relay region: {} (was {})", after, before));
    // Opens the new home relay now and not at the next tick.
    if (after != 0) EnsureRelay(after, clock.Now(), d);
    const NetInfo info{after, udp_works};
    // The callback hears of a changed result only, so a round that confirms the last one is
    // silent.
    if (info != netinfo) {
      netinfo = info;
      if (on_netinfo) d.calls.push_back([fn = on_netinfo, info] { fn(info); });
    }
    RefreshEndpoints(d);
  }

  void RefreshEndpoints(Deferred& d) {
    std::vector<netip::AddrPort> eps;
    if (o.netmon) {
      if (auto list = o.netmon->Interfaces()) {
        for (const auto& itf : *list) {
          if (!itf.IsUp() || itf.IsLoopback()) continue;
          for (const auto& pre : itf.prefixes) {
            const netip::Addr a = pre.addr().Unmap();
            if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified() || a.IsMulticast()) continue;
            // An address is announced with the port of its own family's socket, and not at all
            // when that family has none.
            const auto& s = a.Is4() ? v4 : v6;
            if (!s) continue;
            eps.emplace_back(a, LocalPort(s->fd));
          }
        }
      } else {
        Log(fmt::format("listing interfaces: {}", list.error().message()));
      }
    }
    // Still added when listing the interfaces failed, so the list may then hold these two alone.
    if (reflexive4.IsValid()) eps.push_back(reflexive4);
    if (reflexive6.IsValid()) eps.push_back(reflexive6);
    // Sorted and without repeats, so that the comparison below does not depend on order. Without
    // address translation the mapped address equals an interface's and would appear twice.
    std::sort(eps.begin(), eps.end());
    eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
    if (eps == own_endpoints) return;
    own_endpoints = eps;
    Verbose(fmt::format("own endpoints: {}", eps.size()));
    if (on_endpoints) d.calls.push_back([fn = on_endpoints, eps] { fn(eps); });
  }

  static std::uint16_t LocalPort(int fd) {
    // Returns 0 when the kernel does not give the address.
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return netip::FromSockaddr(ss).port();
  }

  nanoseconds Jittered(nanoseconds d) const {
    const double u = o.random_unit ? o.random_unit() : randombytes_uniform(1'000'000) / 1e6;
    // Spreads a delay by up to a tenth either way, so that many nodes do not act in step: 30 s
    // becomes 27 s for u = 0, 30 s for 0.5 and nearly 33 s just below 1.
    return nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * (0.9 + 0.2 * u)));
  }

  // ---- the tick ----

  void PostTick() {
    // Expects the lock to be held. Calls before Start are dropped without loss, as Start posts the
    // first tick itself.
    if (tick_posted || closed || !started) return;
    tick_posted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(o.executor, [weak] {
      if (auto s = weak.lock()) s->Tick();
    });
  }

  void Tick() {
    std::unique_lock lock(mu);
    Deferred d;
    // Cleared before the work, so an event during this tick can post another one.
    tick_posted = false;
    if (closed) return;
    const base::TimePoint now = clock.Now();
    if (network_up && bind_open) {
      for (auto it = active.begin(); it != active.end();) {
        auto pit = peers.find(*it);
        // The peer has left the map or gone quiet; new traffic enters it again.
        if (pit == peers.end() || !pit->second->path.Active(now)) {
          it = active.erase(it);
          continue;
        }
        Peer& p = *pit->second;
        if (Eligible(p, now)) RunPlan(p, p.path.Tick(now), now, d);
        // Also done for peers that are not probed, so the loss of a trusted path is reported when
        // it runs out and a stale held datagram is dropped.
        ReportPath(p, now, d);
        FlushHeld(p, now);
        ++it;
      }
      if (now >= next_refresh) {
        RefreshEndpoints(d);
        next_refresh = now + Jittered(o.endpoint_refresh);
      }
      if (!round.running && !round.https_running && now >= next_round) {
        StartRound(now);
        next_round = now + Jittered(o.home_round);
      }
      // The round ends at the first tick after the wait, so it can last up to one tick longer.
      if (round.running && now - round.started >= o.stun_wait) FinishRound(now, d);
      // The home relay stays up; the others close after a while unused.
      const int own = HomeRegion();
      // Called at each such tick, so a home relay that could not be opened is tried again.
      if (own != 0) EnsureRelay(own, now, d);
      for (auto it = relays.begin(); it != relays.end();) {
        if (it->first != own && now - it->second.last_used >= o.relay_idle) {
          Verbose(fmt::format("relay region {}: closed, unused", it->first));
          d.links.push_back(std::move(it->second.link));
          it = relays.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // Arms the next tick and moves the old timer out to be dropped after unlocking. A posted tick
    // may run while that timer is still armed; replacing it here keeps the ticks in a single
    // chain.
    d.timers.push_back(std::exchange(tick_timer, clock.After(NextTickIn(now), [weak, ex = o.executor] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->Tick();
      });
    })));
    Run(lock, d);
  }

  // Until the next tick: o.tick while anything moves (a peer on an active
  // path, a relay link, a measuring round, a ping); with none of that,
  // nothing changes before the next endpoint refresh or round, so an idle
  // socket sleeps until then. Whatever starts moving again (traffic, a
  // map, the network, an opened bind) posts a tick of its own.
  std::chrono::nanoseconds NextTickIn(base::TimePoint now) const {
    const bool idle = network_up && bind_open && active.empty() && relays.empty() && !round.running &&
                      !round.https_running && pings.empty() && HomeRegion() == 0;
    if (!idle) return o.tick;
    // With a refresh due in 40 s and a round in 25 s, the wait is 25 s. A time already past would
    // give a negative wait, so o.tick is the least.
    return std::max<std::chrono::nanoseconds>(o.tick, std::min(next_refresh, next_round) - now);
  }

  void OnNetworkChange() {
    std::unique_lock lock(mu);
    if (closed) return;
    Log("network changed: looking for paths again");
    for (auto& [k, p] : peers) p->path.OnNetworkChange();
    // The mapped addresses belonged to the old network; the round made due below finds the new
    // ones.
    reflexive4 = reflexive6 = {};
    const base::TimePoint now = clock.Now();
    next_refresh = now;
    next_round = now;
    // Abandons the round in progress, as its latencies are of the old network and Tick starts no
    // new one while this is set.
    round.running = false;
    PostTick();
  }

  // ---- pings ----

  // Forgets a ping (its timers go once the lock is released); its callback.
  DiscoPingCallback EndPing(std::map<std::uint64_t, Ping>::iterator it, Deferred& d) {
    DiscoPingCallback done = std::move(it->second.done);
    d.timers.push_back(std::move(it->second.timer));
    d.timers.push_back(std::move(it->second.fallback));
    pings.erase(it);
    return done;
  }

  void PingTimedOut(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto it = pings.find(id);
    // No entry means that an answer or Close got there first. Whoever removes the entry calls the
    // callback, so it runs once.
    if (it == pings.end()) return;
    Deferred d;
    auto done = EndPing(it, d);
    d.calls.push_back([done = std::move(done)] { done(base::Fail("ping timed out")); });
    Run(lock, d);
  }

  // The trusted path did not answer a ping in time: every other candidate
  // and the relay get its probe now.
  void PingDirectLate(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto it = pings.find(id);
    if (it == pings.end() || closed) return;
    // The reference stays good during the sends, as SendProbe does not touch `pings`.
    Ping& ping = it->second;
    Deferred d;
    d.timers.push_back(std::move(ping.fallback));
    if (auto pit = peers.find(ping.peer); pit != peers.end()) {
      Peer& p = *pit->second;
      const base::TimePoint now = clock.Now();
      for (const auto& c : p.path.Candidates())
        if (c.endpoint != ping.first) SendProbe(p, &c.endpoint, id, ping.padding, now, d);
      // All these probes carry the same ping id, so the first answer by whichever path completes
      // the ping.
      SendProbe(p, nullptr, id, ping.padding, now, d);
    }
    Run(lock, d);
  }
};

// ---- the bind ----

namespace {

base::Result<int> MakeUdpSocket(bool v6, std::uint16_t port, std::uint32_t mark, const SocketPrep& prep) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket", errno));
  const int one = 1;
  // Without this an IPv6 socket would also claim the IPv4 side of the port, and the two sockets
  // could not share a port number.
  if (v6) static_cast<void>(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one));
  // The forced sizes may pass the system's limit but need a privilege. Without it the plain option
  // is tried, which the kernel caps; neither failure stops the socket from being opened.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      static_cast<void>(::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kSocketBuffer,
                                     sizeof kSocketBuffer));
    }
  }
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(Errno("setting the mark", err));
  }
  if (prep) {
    if (auto st = prep(fd, std::nullopt); !st) {
      ::close(fd);
      return base::Fail(st.error().Wrap("traversal socket: preparing the socket"));
    }
  }
  sockaddr_storage ss;
  const socklen_t len =
      netip::ToSockaddr(netip::AddrPort(v6 ? netip::Addr::V6({}) : netip::Addr::V4(0u), port), ss, v6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    // The error number goes along as a payload, which is how InUse later tells a taken port from
    // other failures.
    return base::Fail(base::Failure::WithPayload(std::string(Errno("bind", err).message()), err));
  }
  return fd;
}

bool InUse(const base::Failure& f) {
  const int* err = f.As<int>();
  return err && *err == EADDRINUSE;
}

}  // namespace

class TraversalBind final : public wireguard::Bind {
 public:
  explicit TraversalBind(std::shared_ptr<TraversalSocket::Impl> impl) : impl_(std::move(impl)) {}
  // Closing twice does no harm: the second time finds no sockets and no waiting receive.
  ~TraversalBind() override { IgnoreFailure(Close(), "a closed bind has nothing to report"); }

  base::Result<wireguard::BindOpened> Open(std::uint16_t port) override {
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    if (s.bind_open) return base::Fail("bind is already open");
    // WireGuard asking for port 0 gets the configured port, and if that is taken too, one of the
    // system's choice. The port really used is returned in the result.
    if (port == 0) port = s.o.listen_port;
    auto opened = OpenLocked(port);
    if (!opened && port != 0 && InUse(opened.error())) {
      s.Log(fmt::format("listen port {} is taken: using a port the system picks", port));
      opened = OpenLocked(0);
    }
    if (!opened) return opened;
    s.bind_open = true;
    // Both are made due now, since work that depends on a socket could not be done until this one
    // opened.
    s.next_refresh = s.next_round = s.clock.Now();
    std::weak_ptr<TraversalSocket::Impl> weak = impl_;
    // Relayed datagrams have a receiver of their own next to the UDP ones. The receivers refer to
    // the Impl weakly, so WireGuard holding them does not keep it alive.
    opened->receivers.push_back([weak, ex = s.o.executor](std::span<std::uint8_t> b,
                                                         std::span<wireguard::DatagramSlot> sl,
                                                         wireguard::ReceiveHandler d) {
      if (auto impl = weak.lock()) {
        impl->RelayReceive(b, sl, std::move(d));
      } else {
        asio::post(ex, [d = std::move(d)]() mutable { d(base::Fail(wireguard::kBindClosed)); });
      }
    });
    s.PostTick();
    return opened;
  }

  base::Status Close() override {
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    s.bind_open = false;
    for (auto* sp : {&s.v4, &s.v6}) {
      if (!*sp) continue;
      {
        // Waits for a system call in progress on the socket. The Impl lock comes before a socket's
        // lock here and when sending under the lock; UdpReady releases the socket's lock before it
        // takes the Impl's, and that order has to stay.
        std::unique_lock sl((*sp)->mu);
        (*sp)->closed = true;
        boost::system::error_code ec;
        (*sp)->sock.close(ec);
      }
      sp->reset();
    }
    std::optional<TraversalSocket::Impl::PendingReceive> pending = std::move(s.relay_pending);
    // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
    s.relay_pending.reset();
    s.relay_queue.clear();
    lock.unlock();
    if (pending) {
      asio::post(s.o.executor, [d = std::move(pending->done)]() mutable { d(base::Fail(wireguard::kBindClosed)); });
    }
    return base::Ok();
  }

  base::Status SetMark(std::uint32_t mark) override {
    auto& s = *impl_;
    std::lock_guard lock(s.mu);
    // Kept for sockets opened later, as well as set on those open now.
    s.mark = mark;
    for (auto* sp : {&s.v4, &s.v6}) {
      if (!*sp) continue;
      std::shared_lock sl((*sp)->mu);
      if (::setsockopt((*sp)->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return base::Fail(Errno("SO_MARK", errno));
    }
    return base::Ok();
  }

  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, wireguard::Endpoint& to,
                    std::size_t offset) override {
    auto& s = *impl_;
    // An endpoint named by key leads to the peer. One named by address is looked up, and if a peer
    // has it, the peer's best path is used and not that address itself.
    if (auto* pe = dynamic_cast<PeerEndpoint*>(&to)) return s.SendToPeer(pe->key(), buffers, offset);
    auto* ae = dynamic_cast<wireguard::AddrEndpoint*>(&to);
    if (!ae) return base::Fail("endpoint type does not correspond with bind type");
    const netip::AddrPort dst(ae->dst().addr().Unmap(), ae->dst().port());
    std::optional<Key> peer;
    std::shared_ptr<UdpSocket> sock;
    {
      std::lock_guard lock(s.mu);
      if (auto it = s.by_addr.find(dst); it != s.by_addr.end()) peer = it->second;
      sock = s.SocketFor(dst);
    }
    // Called after the block above has released the lock, since SendToPeer takes it.
    if (peer) return s.SendToPeer(*peer, buffers, offset);
    return TraversalSocket::Impl::SendUdpOn(sock, dst, buffers, offset);
  }

  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto& s = *impl_;
    if (text.size() == 64) {
      auto raw = base::HexDecode(text);
      // The text must equal its own re-encoding, so just the one spelling that HexEncode produces
      // counts as a key; other text is parsed as an address.
      if (raw && raw->size() == 32 && text == base::HexEncode(*raw)) {
        Key k;
        std::memcpy(k.data(), raw->data(), 32);
        std::lock_guard lock(s.mu);
        return wireguard::EndpointPtr(s.EndpointOf(k));
      }
    }
    auto ap = wireguard::ParseEndpointText(text);
    if (!ap) return base::Fail(ap.error());
    const netip::AddrPort dst(ap->addr().Unmap(), ap->port());
    return wireguard::EndpointPtr(std::make_shared<TraversalSocket::Impl::SourceEndpoint>(impl_, dst));
  }

  int BatchSize() const override { return kBatch; }

 private:
  base::Result<wireguard::BindOpened> OpenLocked(std::uint16_t port) {
    auto& s = *impl_;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto v4 = MakeUdpSocket(false, port, s.mark, s.o.socket_prep);
      // A taken port ends the attempt here, and Open decides whether to fall back to another.
      if (!v4 && InUse(v4.error())) return base::Fail(v4.error());
      const std::uint16_t actual = v4 ? TraversalSocket::Impl::LocalPort(*v4) : port;
      // The IPv6 socket asks for the port the IPv4 one got, so that both families share a number.
      auto v6 = MakeUdpSocket(true, actual, s.mark, s.o.socket_prep);
      // With a system-chosen port, say 50123 free for IPv4 but taken for IPv6, the first socket is
      // closed and a new number tried, up to 16 times. With a fixed port the bind goes on with
      // IPv4 alone.
      if (!v6 && v4 && InUse(v6.error()) && port == 0) {
        ::close(*v4);
        continue;
      }
      // One family is enough; the open fails when neither works.
      if (!v4 && !v6) return base::Fail(v4.error());
      wireguard::BindOpened opened;
      opened.port = v4 ? actual : TraversalSocket::Impl::LocalPort(*v6);
      std::weak_ptr<TraversalSocket::Impl> weak = impl_;
      auto add = [&](int fd, bool is_v6) {
        auto sock = std::make_shared<UdpSocket>(s.o.executor, fd, is_v6);
        (is_v6 ? s.v6 : s.v4) = sock;
        opened.receivers.push_back([weak, sock, ex = s.o.executor](std::span<std::uint8_t> b,
                                                                  std::span<wireguard::DatagramSlot> sl,
                                                                  wireguard::ReceiveHandler d) {
          if (auto impl = weak.lock()) {
            impl->UdpWait(sock, b, sl, std::move(d));
          } else {
            asio::post(ex, [d = std::move(d)]() mutable { d(base::Fail(wireguard::kBindClosed)); });
          }
        });
      };
      if (v4) add(*v4, false);
      if (v6) add(*v6, true);
      return opened;
    }
    return base::Fail("traversal socket: no port free in both families");
  }

  std::shared_ptr<TraversalSocket::Impl> impl_;
};

// ---- the socket ----

TraversalSocket::TraversalSocket(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), bind_(std::make_unique<TraversalBind>(impl_)) {}

base::Result<std::unique_ptr<TraversalSocket>> TraversalSocket::New(TraversalOptions options) {
  if (!options.clock) return base::Fail("traversal socket: a clock is required");
  if (!options.executor) return base::Fail("traversal socket: an executor is required");
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return base::Fail("traversal socket: libsodium did not start");
  // Noted before the default connector is filled in, after which the options no longer show that
  // none was given.
  const bool tls_relays = !options.relay_connector;
  if (tls_relays) {
    options.relay_connector =
        ClientRelayConnector(options.executor, *options.clock, options.dial, options.app, options.log);
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->tls_relays = tls_relays;
  return std::unique_ptr<TraversalSocket>(new TraversalSocket(std::move(impl)));
}

TraversalSocket::~TraversalSocket() { Close(); }

base::Status TraversalSocket::Start(base::Context ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return base::Fail("traversal socket: already started");
    if (s.closed) return base::Fail("traversal socket: closed");
    s.started = true;
    // Made before the first tick, because FinishRound skips the HTTPS check without a group.
    s.group = std::make_unique<base::TaskGroup>(s.o.executor, base::Logger(), std::move(ctx));
  }
  if (s.o.netmon) {
    std::weak_ptr<Impl> weak = impl_;
    // Registered without the lock, as the change function takes it.
    auto reg = s.o.netmon->RegisterChange([weak](const InterfaceList&) {
      if (auto impl = weak.lock()) impl->OnNetworkChange();
    });
    std::lock_guard lock(s.mu);
    s.netmon_reg = std::move(reg);
  }
  std::lock_guard lock(s.mu);
  s.PostTick();
  return base::Ok();
}

void TraversalSocket::Close() {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.closed) return;
  // Set before anything is taken apart, so no further tick does work and no relay is opened behind
  // the cleanup.
  s.closed = true;
  Deferred d;
  d.timers.push_back(std::move(s.tick_timer));
  for (auto& [id, rel] : s.relays) d.links.push_back(std::move(rel.link));
  s.relays.clear();
  while (!s.pings.empty()) {
    auto done = s.EndPing(s.pings.begin(), d);
    d.calls.push_back([done = std::move(done)] { done(base::Fail("closed")); });
  }
  // Taken out under the lock but ended outside it: the change function and the group's latency
  // round both take this lock and have to be able to finish.
  ChangeRegistration reg = std::move(s.netmon_reg);
  std::unique_ptr<base::TaskGroup> group = std::move(s.group);
  lock.unlock();
  reg.Reset();
  IgnoreFailure(bind_->Close(), "closing the sockets cannot fail");
  if (group) group->Close();
  // Closed here on the caller's thread, so they are done before Close returns. The list is emptied
  // afterwards, which leaves Run just the timers and callbacks.
  for (auto& link : d.links) link->Close();
  d.links.clear();
  lock.lock();
  s.Run(lock, d);
  // Waits for closing threads started by earlier operations, but no longer than 30 s.
  static_cast<void>(s.closers.WaitFor(0, std::chrono::seconds(30)));
}

base::Status TraversalSocket::SetPrivateKey(const Key& node_private) {
  std::lock_guard lock(impl_->mu);
  impl_->node_private = node_private;
  // EnsureRelay opens no link before this is set, since a link is made with the key.
  impl_->have_private = true;
  return base::Ok();
}

void TraversalSocket::SetRelayMap(RelayMap map) {
  auto& s = *impl_;
  // The relay links' TLS settings are made here, before the lock, the
  // first time the process has relays to reach: the tick opens the links
  // under the lock, where loading the system's roots would hold up every
  // datagram for tens of milliseconds.
  if (s.tls_relays && !map.regions.empty())
    base::IgnoreFailure(http::SystemTlsClientConfig(), "the link that needs it reports the failure");
  std::unique_lock lock(s.mu);
  // The same map again changes nothing, so it costs no new round and no connections.
  if (map == s.relay_map) return;
  s.relay_map = std::move(map);
  Deferred d;
  // Connections to regions that are gone close.
  for (auto it = s.relays.begin(); it != s.relays.end();) {
    if (!s.relay_map.Find(it->first)) {
      d.links.push_back(std::move(it->second.link));
      it = s.relays.erase(it);
    } else {
      ++it;
    }
  }
  // Latencies of the old map may not cover the new regions, so a round is made due at once.
  s.next_round = s.clock.Now();
  s.PostTick();
  s.Run(lock, d);
}

void TraversalSocket::SetNetworkUp(bool up) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.network_up == up) return;
  s.network_up = up;
  s.Log(up ? "network up" : "network down: no probes, STUN or relay dials");
  Deferred d;
  if (up) {
    // While the network was down the ticks did none of this work, so both are due now.
    s.next_refresh = s.next_round = s.clock.Now();
    s.PostTick();
  } else {
    // A relay connection would keep dialling: they close, and open again
    // once the network is back.
    for (auto& [id, rel] : s.relays) d.links.push_back(std::move(rel.link));
    s.relays.clear();
  }
  s.Run(lock, d);
}

void TraversalSocket::SetNetworkMap(const NodeRecord& self, std::span<const NodeRecord> peers) {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  s.self = self;
  s.disco.SetSelfNodeKey(self.node_key);
  s.disco.SetPeers(peers);
  // The new table takes over the objects of peers that stay, so their paths, endpoint objects and
  // held datagrams survive a new map; what is left in the old table is destroyed when it is
  // replaced.
  Impl::PeerTable next;
  next.reserve(peers.size());
  s.by_addr.clear();
  std::vector<netip::AddrPort> netmap_eps;
  for (const auto& rec : peers) {
    // Records without a key are skipped, and of two with the same key the first counts.
    if (IsZero(rec.node_key) || next.contains(rec.node_key)) continue;
    std::unique_ptr<Impl::Peer> p;
    if (auto old = s.peers.find(rec.node_key); old != s.peers.end()) {
      p = std::move(old->second);
    } else {
      p = s.NewPeer();
    }
    s.TakeRecord(*p, rec, netmap_eps);
    next.try_emplace(rec.node_key, std::move(p));
  }
  s.peers = std::move(next);
  for (auto it = s.active.begin(); it != s.active.end();) it = s.peers.contains(*it) ? std::next(it) : s.active.erase(it);
  s.PostTick();
}

void TraversalSocket::UpdateNetworkMap(const NodeRecord& self, std::span<const NodeRecord* const> changed,
                                       std::span<const Key> removed) {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  s.self = self;
  s.disco.SetSelfNodeKey(self.node_key);
  s.disco.UpdatePeers(changed, removed);
  // The address entries naming a changed or removed peer go; a changed
  // peer's are made again below, as a whole map makes them.
  if (!s.by_addr.empty() && !(changed.empty() && removed.empty())) {
    std::unordered_set<Key, KeyHash> touched(removed.begin(), removed.end());
    for (const NodeRecord* rec : changed) touched.insert(rec->node_key);
    // Removes addresses by the peer they name, including ones learned from traffic, which a walk
    // over the records' endpoints would miss.
    std::erase_if(s.by_addr, [&touched](const auto& entry) { return touched.contains(entry.second); });
  }
  // Removal comes before the changes, so a key in both lists is dropped with its path state and
  // then made anew.
  for (const auto& k : removed) {
    s.peers.erase(k);
    s.active.erase(k);
  }
  std::vector<netip::AddrPort> netmap_eps;
  // A first map of many peers: the tables grow once (only then: a reserve
  // past the table's load limit rehashes it whole).
  if (changed.size() > s.peers.size()) {
    s.peers.reserve(s.peers.size() + changed.size());
    s.by_addr.reserve(s.by_addr.size() + changed.size());
  }
  for (const NodeRecord* rec : changed) {
    if (IsZero(rec->node_key)) continue;
    // An unknown key creates an empty entry, which the next line fills at once; a known peer keeps
    // its path state.
    auto& p = s.peers[rec->node_key];
    if (!p) p = s.NewPeer();
    s.TakeRecord(*p, *rec, netmap_eps);
  }
  s.PostTick();
}

// A callback set once the socket runs hears what was found before it at
// once (outside the lock, as every callback): later ones are told only of
// changes, so without this a first result found early would never reach it.
void TraversalSocket::SetNetInfoCallback(std::function<void(const NetInfo&)> fn) {
  NetInfo now;
  {
    std::lock_guard lock(impl_->mu);
    impl_->on_netinfo = fn;
    now = impl_->netinfo;
  }
  if (fn && now != NetInfo{}) fn(now);
}

void TraversalSocket::SetEndpointsCallback(std::function<void(const std::vector<netip::AddrPort>&)> fn) {
  // Endpoints are told only when they change: a callback set after the
  // socket found them is told them now, or it would wait for the next change.
  std::vector<netip::AddrPort> known;
  {
    std::lock_guard lock(impl_->mu);
    impl_->on_endpoints = fn;
    known = impl_->own_endpoints;
  }
  if (fn && !known.empty()) fn(known);
}

void TraversalSocket::SetDebugLogging(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->debug = on;
}

void TraversalSocket::SetPathCallback(std::function<void(const Key& peer, const std::string& direct)> fn) {
  std::lock_guard lock(impl_->mu);
  // Unlike the two callbacks above, this one is not told what was found before it was set.
  impl_->on_path = std::move(fn);
}

void TraversalSocket::DiscoPing(const Key& peer, std::size_t size, DiscoPingCallback done) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  auto it = s.peers.find(peer);
  if (it == s.peers.end() || s.closed) {
    lock.unlock();
    done(base::Fail(s.closed ? "closed" : "unknown peer"));
    return;
  }
  Impl::Peer& p = *it->second;
  if (p.plain) {
    lock.unlock();
    done(base::Fail("peer has no discovery key"));
    return;
  }
  Deferred d;
  // Taken and registered under one lock, so a timer that fires early waits for it and then finds
  // the entry.
  const std::uint64_t id = s.next_ping++;
  // Makes room by ending the oldest ping as if it had timed out, so the table stays at 256
  // entries.
  if (s.pings.size() >= kMaxPings) {
    auto f = s.EndPing(s.pings.begin(), d);
    d.calls.push_back([f = std::move(f)] { f(base::Fail("ping timed out")); });
  }
  std::weak_ptr<Impl> weak = impl_;
  Impl::Ping ping{peer, std::move(done), s.clock.After(s.o.ping_timeout, [weak, id] {
                    if (auto impl = weak.lock()) impl->PingTimedOut(id);
                  })};
  const base::TimePoint now = s.clock.Now();
  // The sizes are unsigned, so the subtraction is guarded: 100 gives 51, and anything up to 49
  // gives 0.
  ping.padding = size > 49 ? size - 49 : 0;
  const auto trusted = p.path.Trusted(now);
  if (trusted) ping.first = *trusted;
  const std::size_t padding = ping.padding;
  Impl::Ping& pending = s.pings.emplace(id, std::move(ping)).first->second;
  // A trusted path is tried alone first. If that send fails, the other branch probes the remaining
  // candidates and the relay at once, leaving out the address that just failed.
  if (trusted && s.SendProbe(p, &*trusted, id, padding, now, d)) {
    // A relay round beside it would only race the answer the trusted path
    // is about to give, and take CPU from it: it waits for a late one.
    const nanoseconds rtt = p.path.LastLatency().value_or(nanoseconds(0));
    // Twice the last latency gives a slow path time to answer: with a direct wait of 100 ms and a
    // last latency of 80 ms, the others are probed after 160 ms.
    pending.fallback = s.clock.After(std::max(s.o.ping_direct_wait, 2 * rtt), [weak, id] {
      if (auto impl = weak.lock()) impl->PingDirectLate(id);
    });
  } else {
    for (const auto& c : p.path.Candidates())
      if (c.endpoint != pending.first) s.SendProbe(p, &c.endpoint, id, padding, now, d);
    s.SendProbe(p, nullptr, id, padding, now, d);
  }
  s.Run(lock, d);
}

TraversalStatus TraversalSocket::Status() const {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  TraversalStatus st;
  const base::TimePoint now = s.clock.Now();
  for (const auto& [key, p] : s.peers) {
    PeerPathStatus ps;
    std::optional<netip::AddrPort> direct = p->plain ? (p->plain_ep.IsValid() ? std::optional(p->plain_ep) : std::nullopt)
                                                     : p->path.Trusted(now);
    if (direct) {
      ps.direct = direct->ToString();
    } else if (!p->plain) {
      const int region = s.RegionFor(*p);
      // The region is given only while a connection to it exists, so a peer may show neither a
      // direct path nor a relay.
      if (s.relays.contains(region)) ps.relay_region = region;
    }
    ps.relay_absent = p->relay_absent;
    ps.latency = p->path.LastLatency();
    st.peers.emplace_back(key, ps);
  }
  // The table has no useful order, so sorting by key makes two reports comparable.
  std::sort(st.peers.begin(), st.peers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  st.endpoints = s.own_endpoints;
  st.home_region = s.HomeRegion();
  if (auto it = s.relays.find(st.home_region); it != s.relays.end()) st.home_up = it->second.link && it->second.link->Up();
  return st;
}

const Key& TraversalSocket::DiscoPublic() const { return impl_->disco.DiscoPublic(); }
Metrics& TraversalSocket::metrics() { return *impl_->m; }
wireguard::Bind& TraversalSocket::bind() { return *bind_; }

}  // namespace kestramar::mesh
