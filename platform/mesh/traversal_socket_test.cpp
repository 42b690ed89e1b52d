// The traversal socket over loopback: direct paths found by discovery,
// the relay when there is none, plain WireGuard peers, pings, the home
// region and hostile datagrams. Relays are an in-memory hub; time is a
// manual clock, advanced only once the socket has armed its timers.

#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/io_loop.h"
#include "platform/mesh/disco.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/netip/sockaddr.h"
#include "platform/stun/server.h"
#include "platform/wireguard/keys.h"

namespace kestramar::mesh {
namespace {

// Endpoint texts of a test as a node record holds them.
std::vector<netip::AddrPort> RecordEndpoints(const std::vector<std::string>& texts) {
  std::vector<netip::AddrPort> out;
  for (const auto& t : texts) out.push_back(*netip::AddrPort::Parse(t));
  return out;
}

using namespace std::chrono_literals;
constexpr auto kLimit = 10s;  // real time, only so that a broken test fails instead of hanging

Key Random() {
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}
Key Public(const Key& priv) {
  Key k;
  crypto_scalarmult_base(k.data(), priv.data());
  return k;
}
std::string Hex(const Key& k) { return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

// A count that wakes its waiters on every change, up or down.
class LiveCount {
 public:
  void Add(int d) {
    std::lock_guard lock(mu_);
    n_ += d;
    cv_.notify_all();
  }
  int Load() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int n, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Relays in memory: a datagram sent to a key reaches whoever holds it.
class Hub {
 public:
  explicit Hub(boost::asio::any_io_executor ex) : ex_(ex) {}
  RelayConnector Connector() {
    return [this](const RelayRegion& region, const Key& priv,
                  RelayLinkEvents ev) -> base::Result<std::unique_ptr<RelayLink>> {
      std::lock_guard lock(mu_);
      ++opened_;
      live.Add(1);
      const Key pub = Public(priv);
      links_[pub] = std::move(ev);
      regions_.push_back(region.id);
      return std::unique_ptr<RelayLink>(std::make_unique<Link>(this, pub));
    };
  }
  std::vector<int> Regions() {
    std::lock_guard lock(mu_);
    return regions_;
  }
  // Datagrams the holder of `key` sent through a relay so far.
  int SentBy(const Key& key) {
    std::lock_guard lock(mu_);
    return sent_[key];
  }
  // Links open now.
  LiveCount live;

 private:
  struct Link final : RelayLink {
    Link(Hub* h, Key k) : hub(h), key(k) {}
    void Send(const Key& dst, std::string_view data) override { hub->Deliver(key, dst, std::string(data)); }
    bool Up() const override { return true; }
    void Close() override {
      if (!closed) hub->live.Add(-1);
      closed = true;
    }
    ~Link() override { Close(); }
    bool closed = false;
    Hub* hub;
    Key key;
  };
  void Deliver(const Key& src, const Key& dst, std::string data) {
    {
      std::lock_guard lock(mu_);
      ++sent_[src];
    }
    boost::asio::post(ex_, [this, src, dst, data] {
      std::function<void(const Key&, std::string_view)> fn;
      {
        std::lock_guard lock(mu_);
        if (auto it = links_.find(dst); it != links_.end()) fn = it->second.on_datagram;
      }
      if (fn) fn(src, data);
    });
  }
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::map<Key, RelayLinkEvents> links_;
  std::vector<int> regions_;
  std::map<Key, int> sent_;
  int opened_ = 0;
};

// Keeps one receive function of a bind reading, and what it got.
class Pump {
 public:
  struct Got {
    std::string data;
    wireguard::EndpointPtr from;
  };
  explicit Pump(wireguard::ReceiveFunc fn) : fn_(std::move(fn)) { Next(); }
  ~Pump() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return ended_; });
  }
  // Waits for a datagram that `match` accepts, dropping the others.
  std::optional<Got> WaitFor(std::function<bool(const Got&)> match) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (true) {
      while (!got_.empty()) {
        Got g = std::move(got_.front());
        got_.pop_front();
        if (match(g)) return g;
      }
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  void Next() {
    fn_(buffer_, slots_, [this](base::Result<std::size_t> n) {
      std::lock_guard lock(mu_);
      if (!n) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      for (std::size_t i = 0; i < *n; ++i)
        got_.push_back({std::string(reinterpret_cast<const char*>(buffer_.data()) + slots_[i].offset, slots_[i].size),
                        slots_[i].endpoint});
      cv_.notify_all();
      Next();
    });
  }
  wireguard::ReceiveFunc fn_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::array<wireguard::DatagramSlot, 32> slots_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Got> got_;
  bool ended_ = false;
};

template <class T>
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> values;
  void Push(T v) {
    std::lock_guard lock(mu);
    values.push_back(std::move(v));
    cv.notify_all();
  }
  std::optional<T> WaitFor(std::function<bool(const T&)> match) {
    std::unique_lock lock(mu);
    std::optional<T> found;
    cv.wait_for(lock, kLimit, [&] {
      for (const auto& v : values)
        if (match(v)) return found = v, true;
      return false;
    });
    return found;
  }
};

class TraversalTest : public ::testing::Test {
 protected:
  struct Node {
    Key node_priv = Random(), node_pub = Public(node_priv);
    Key disco_priv = Random();
    std::unique_ptr<TraversalSocket> sock;
    wireguard::BindOpened opened;
    std::vector<std::unique_ptr<Pump>> pumps;  // UDP v4 (first) ... relay (last)
    Signal<std::pair<Key, std::string>> paths;
    Signal<NetInfo> netinfo;
    Signal<std::vector<netip::AddrPort>> endpoints;
    ~Node() {
      // The pumps end once the bind is closed.
      if (sock) sock->Close();
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(opened.port); }
    NodeRecord Record(std::vector<std::string> eps, bool with_disco = true) const {
      NodeRecord r;
      r.node_key = node_pub;
      r.disco_key = with_disco ? sock->DiscoPublic() : Key{};
      r.endpoints = RecordEndpoints(eps);
      r.home_relay = 1;
      r.name = "n.";
      return r;
    }
    Pump& Udp() { return *pumps.front(); }
    Pump& Relay() { return *pumps.back(); }
    void Send(const Key& to, std::string data) {
      auto ep = sock->bind().ParseEndpoint(Hex(to));
      ASSERT_TRUE(ep.has_value());
      const std::span<const std::uint8_t> one[] = {
          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())};
      IgnoreFailure(sock->bind().Send(one, **ep, 0), "a dropped datagram is what some tests look for");
    }
  };

  std::unique_ptr<Node> MakeNode(std::function<void(TraversalOptions&)> tweak = {}) {
    auto n = std::make_unique<Node>();
    TraversalOptions o;
    o.disco_private = n->disco_priv;
    o.executor = io_.io.get_executor();
    o.clock = &clock_;
    o.relay_connector = hub_.Connector();
    o.ping_timeout = 5s;
    if (tweak) tweak(o);
    auto s = TraversalSocket::New(std::move(o));
    EXPECT_TRUE(s.has_value());
    n->sock = std::move(*s);
    Node* raw = n.get();
    n->sock->SetPathCallback([raw](const Key& k, const std::string& d) { raw->paths.Push({k, d}); });
    n->sock->SetNetInfoCallback([raw](const NetInfo& i) { raw->netinfo.Push(i); });
    n->sock->SetEndpointsCallback([raw](const std::vector<netip::AddrPort>& e) { raw->endpoints.Push(e); });
    EXPECT_TRUE(n->sock->SetPrivateKey(n->node_priv));
    RelayMap map;
    map.regions.push_back(RelayRegion{.id = 1, .code = "one", .name = "One", .nodes = {{.name = "1a", .region_id = 1}}});
    n->sock->SetRelayMap(relay_map_ ? *relay_map_ : map);
    n->sock->SetNetworkUp(true);
    EXPECT_TRUE(n->sock->Start(base::Context::Background()));
    auto opened = n->sock->bind().Open(0);
    EXPECT_TRUE(opened.has_value());
    n->opened = std::move(*opened);
    for (auto& fn : n->opened.receivers) n->pumps.push_back(std::make_unique<Pump>(fn));
    return n;
  }

  void TearDown() override {}

  base::testutil::IoLoop io_;
  base::ManualClock clock_{base::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  Hub hub_{io_.io.get_executor()};
  std::optional<RelayMap> relay_map_;
};

// A WireGuard-looking datagram (type 4, transport data).
std::string Wg(std::string tag) { return std::string("\x04\0\0\0", 4) + tag; }
auto Tagged(std::string tag) {
  return [d = Wg(tag)](const Pump::Got& g) { return g.data == d; };
}

TEST_F(TraversalTest, FindsTheDirectPathAndHandsDatagramsUpAsThePeer) {
  auto a = MakeNode(), b = MakeNode();
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({b->Endpoint()})});
  b->sock->SetNetworkMap(b->Record({}), std::vector{a->Record({a->Endpoint()})});

  // Before any path is known the first datagram goes through the relay.
  a->Send(b->node_pub, Wg("first"));
  auto relayed = b->Relay().WaitFor(Tagged("first"));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->from->DstToString(), Hex(a->node_pub));

  // Traffic made A probe B's map endpoint; B's Reply makes it trusted.
  auto path = a->paths.WaitFor([&](const auto& p) { return p.first == b->node_pub && !p.second.empty(); });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->second, b->Endpoint());

  a->Send(b->node_pub, Wg("second"));
  auto direct = b->Udp().WaitFor(Tagged("second"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->from->DstToString(), Hex(a->node_pub)) << "its source maps to A";
  // One endpoint object stands for A however its datagrams come and
  // however WireGuard names it.
  EXPECT_EQ(direct->from.get(), relayed->from.get());
  auto named = b->sock->bind().ParseEndpoint(Hex(a->node_pub));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->get(), direct->from.get());

  const auto st = a->sock->Status();
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].second.direct, b->Endpoint());
  EXPECT_EQ(st.peers[0].second.relay_region, 0);
  EXPECT_GE(Read(a->sock->metrics().send_direct), 1u);
}

TEST_F(TraversalTest, FallsBackToTheRelayWithoutADirectPath) {
  auto a = MakeNode(), b = MakeNode();
  // A knows B only at a port nobody listens on.
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({"127.0.0.1:9"})});
  b->sock->SetNetworkMap(b->Record({}), std::vector{a->Record({})});
  a->Send(b->node_pub, Wg("r1"));
  ASSERT_TRUE(b->Relay().WaitFor(Tagged("r1")));
  a->Send(b->node_pub, Wg("r2"));
  auto got = b->Relay().WaitFor(Tagged("r2"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from->DstToString(), Hex(a->node_pub));

  // A ping still answers, through the relay.
  std::promise<base::Result<DiscoPingResult>> pinged;
  a->sock->DiscoPing(b->node_pub, 0, [&](base::Result<DiscoPingResult> r) { pinged.set_value(r); });
  auto f = pinged.get_future();
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->endpoint, "");
  EXPECT_EQ(r->relay_region, 1);

  const auto st = a->sock->Status();
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].second.direct, "");
  EXPECT_EQ(st.peers[0].second.relay_region, 1);
}

TEST_F(TraversalTest, WithoutARelayTheFirstDatagramsWaitForTheDirectPath) {
  relay_map_ = RelayMap{};
  auto a = MakeNode(), b = MakeNode();
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({b->Endpoint()})});
  b->sock->SetNetworkMap(b->Record({}), std::vector{a->Record({a->Endpoint()})});

  // No path and no relay yet: the first datagram each way (a handshake
  // initiation and its response) is held until the sender's probes found
  // the path, then sent there. The clock never moves: no retry carries it.
  a->Send(b->node_pub, Wg("initiation"));
  auto first = b->Udp().WaitFor(Tagged("initiation"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from->DstToString(), Hex(a->node_pub));
  b->Send(a->node_pub, Wg("response"));
  auto back = a->Udp().WaitFor(Tagged("response"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from->DstToString(), Hex(b->node_pub));
  // B may have found its path already (the initiation made it probe A).
  EXPECT_EQ(Read(a->sock->metrics().send_held), 1u);
  for (auto* n : {a.get(), b.get()}) EXPECT_EQ(Read(n->sock->metrics().send_no_path), 0u);
}

TEST_F(TraversalTest, AHeldDatagramIsReplacedByANewerOneAndDroppedWhenNoPathComes) {
  relay_map_ = RelayMap{};
  auto a = MakeNode();
  NodeRecord b;
  b.node_key = Random();
  b.disco_key = Public(Random());
  b.endpoints = RecordEndpoints({"127.0.0.1:9"});  // nobody answers its probes there
  b.name = "b.";
  a->sock->SetNetworkMap(a->Record({}), std::vector{b});
  a->Send(b.node_key, Wg("older"));
  a->Send(b.node_key, Wg("newer"));
  const auto& m = a->sock->metrics();
  EXPECT_EQ(Read(m.send_held), 2u);
  EXPECT_EQ(Read(m.send_no_path), 1u) << "the older one made room";
  // Past the trust window the held one is stale: dropped, counted, never
  // sent, its memory released.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
    clock_.Advance(250ms);
  }
  ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit)) << "the tick after the last step has run";
  EXPECT_EQ(Read(m.send_no_path), 2u);
  EXPECT_EQ(Read(m.send_direct), 0u);
}

TEST_F(TraversalTest, OfflinePeersAndExpiredKeysGetNoProbes) {
  // B does not know A, so it never probes A (whose replies would count).
  auto a = MakeNode(), b = MakeNode();
  b->sock->SetNetworkMap(b->Record({}), {});
  NodeRecord offline = b->Record({b->Endpoint()}), expired = b->Record({b->Endpoint()});
  offline.online = false;
  expired.key_expiry = clock_.Now() - std::chrono::seconds(1);
  for (const NodeRecord& rec : {offline, expired}) {
    a->sock->SetNetworkMap(a->Record({}), std::vector{rec});
    // The probe round this traffic starts runs on the loop before the
    // relay hands the datagram over.
    a->Send(b->node_pub, Wg("x"));
    ASSERT_TRUE(b->Relay().WaitFor(Tagged("x")));
    EXPECT_EQ(Read(a->sock->metrics().disco_sent), 0u);
  }
}

TEST_F(TraversalTest, AtMostEightRelaysBesideHomeTheLeastRecentlyUsedClosed) {
  RelayMap map;
  for (int id = 1; id <= 11; ++id) map.regions.push_back({.id = id, .code = "r", .nodes = {{.name = "n", .region_id = id}}});
  relay_map_ = map;
  auto a = MakeNode();
  std::vector<NodeRecord> peers;
  for (int id = 2; id <= 11; ++id) {
    NodeRecord r;
    r.node_key = Random();
    r.disco_key = Public(Random());
    r.home_relay = id;
    r.name = "p.";
    peers.push_back(r);
  }
  a->sock->SetNetworkMap(a->Record({}), peers);
  // The home relay first: the tick after the map opens it.
  ASSERT_TRUE(hub_.live.WaitFor(1, kLimit));
  for (const auto& p : peers) a->Send(p.node_key, Wg("x"));
  // Home (1) and the eight used last stay open; the others were closed
  // (probes may open one again, closing another).
  EXPECT_TRUE(hub_.live.WaitFor(9, kLimit)) << hub_.live.Load();
  EXPECT_GE(hub_.Regions().size(), 11u);
}

TEST_F(TraversalTest, NetworkDownClosesRelaysAndStopsProbes) {
  auto a = MakeNode(), b = MakeNode();
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({b->Endpoint()})});
  ASSERT_TRUE(hub_.live.WaitFor(1, kLimit)) << "A's home relay";
  a->sock->SetNetworkUp(false);
  ASSERT_TRUE(hub_.live.WaitFor(0, kLimit));
  a->Send(b->node_pub, Wg("down"));
  std::promise<base::Result<DiscoPingResult>> pinged;
  a->sock->DiscoPing(b->node_pub, 0, [&](base::Result<DiscoPingResult> r) { pinged.set_value(r); });
  EXPECT_EQ(Read(a->sock->metrics().disco_sent), 0u);
  EXPECT_EQ(Read(a->sock->metrics().send_no_path), 1u);
  EXPECT_EQ(hub_.live.Load(), 0);
  clock_.Advance(5s);
  auto f = pinged.get_future();
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(f.get().error().message(), "ping timed out");
}

TEST_F(TraversalTest, DiscoPingAnswersFailsAtOnceOrTimesOut) {
  auto a = MakeNode(), b = MakeNode();
  NodeRecord plain;
  plain.node_key = Random();
  plain.endpoints = RecordEndpoints({"127.0.0.1:9"});
  NodeRecord silent = b->Record({"127.0.0.1:9"});
  silent.node_key = Random();  // no relay link holds it: nothing answers
  silent.disco_key = Public(Random());
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({b->Endpoint()}), plain, silent});
  b->sock->SetNetworkMap(b->Record({}), std::vector{a->Record({a->Endpoint()})});

  auto ping = [&](const Key& k) {
    auto p = std::make_shared<std::promise<base::Result<DiscoPingResult>>>();
    a->sock->DiscoPing(k, 100, [p](base::Result<DiscoPingResult> r) { p->set_value(r); });
    return p->get_future();
  };
  auto unknown = ping(Random());
  ASSERT_EQ(unknown.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(unknown.get().error().message(), "unknown peer");
  auto no_key = ping(plain.node_key);
  ASSERT_EQ(no_key.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(no_key.get().error().message(), "peer has no discovery key");

  auto direct = ping(b->node_pub);
  ASSERT_EQ(direct.wait_for(kLimit), std::future_status::ready);
  auto r = direct.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The first Reply wins: the direct one or the relayed one.
  EXPECT_TRUE(r->endpoint == b->Endpoint() || r->relay_region == 1) << r->endpoint;

  // The ping's timer is armed before DiscoPing returns.
  auto lost = ping(silent.node_key);
  EXPECT_EQ(lost.wait_for(0s), std::future_status::timeout);
  clock_.Advance(5s);
  ASSERT_EQ(lost.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(lost.get().error().message(), "ping timed out");
}

// A plain UDP socket standing in for a WireGuard peer without discovery.
struct RawSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  RawSocket() {
    sockaddr_storage ss;
    const socklen_t len = netip::ToSockaddr(*netip::AddrPort::Parse("127.0.0.1:0"), ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    socklen_t l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    port = netip::FromSockaddr(ss).port();
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawSocket() { ::close(fd); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  void SendTo(const std::string& to, const std::string& data) const {
    sockaddr_storage ss;
    const socklen_t len = netip::ToSockaddr(*netip::AddrPort::Parse(to), ss);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  std::string Receive() const {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// A UDP hop to a peer that the test can cut: what comes to its near
// socket goes on to the peer from its far one, and what the peer sends
// back there goes to whoever spoke to the near one last.
class Hop {
 public:
  explicit Hop(const std::string& peer) : peer_(*netip::AddrPort::Parse(peer)) {
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~Hop() {
    const char x = 0;
    EXPECT_EQ(::write(stop_[1], &x, 1), 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Endpoint() const { return near_.Endpoint(); }
  // From now on nothing reaches the peer.
  void Cut() { cut_ = true; }

 private:
  static void SendTo(int fd, const netip::AddrPort& to, const char* data, std::size_t n) {
    sockaddr_storage ss;
    const socklen_t len = netip::ToSockaddr(to, ss);
    ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  void Run() {
    pollfd fds[3] = {{near_.fd, POLLIN, 0}, {far_.fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    char buf[2048];
    netip::AddrPort client;
    while (::poll(fds, 3, -1) >= 0 || errno == EINTR) {
      if (fds[2].revents) return;
      if (fds[0].revents) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(near_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) client = netip::FromSockaddr(from);
        if (n > 0 && !cut_) SendTo(far_.fd, peer_, buf, static_cast<std::size_t>(n));
      }
      if (fds[1].revents) {
        const ssize_t n = ::recv(far_.fd, buf, sizeof buf, 0);
        if (n > 0 && client.IsValid()) SendTo(near_.fd, client, buf, static_cast<std::size_t>(n));
      }
    }
  }
  netip::AddrPort peer_;
  RawSocket near_, far_;
  std::atomic<bool> cut_{false};
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST_F(TraversalTest, APingOnATrustedPathProbesTheRelayOnlyWhenItsAnswerIsLate) {
  auto a = MakeNode([](TraversalOptions& o) { o.ping_direct_wait = 100ms; });
  auto b = MakeNode();
  Hop hop(b->Endpoint());
  // B knows no endpoint of A and sees no traffic, so it never probes: the
  // hop is A's only way to B's socket.
  a->sock->SetNetworkMap(a->Record({}), std::vector{b->Record({hop.Endpoint()})});
  b->sock->SetNetworkMap(b->Record({}), std::vector{a->Record({})});
  auto ping = [&] {
    auto p = std::make_shared<std::promise<base::Result<DiscoPingResult>>>();
    a->sock->DiscoPing(b->node_pub, 0, [p](base::Result<DiscoPingResult> r) { p->set_value(r); });
    return p->get_future();
  };
  const int relayed0 = hub_.SentBy(a->node_pub);

  // No trusted path: the hop and the relay at once. The hop's Reply makes
  // its path trusted, whichever answer came first.
  auto first = ping();
  EXPECT_EQ(hub_.SentBy(a->node_pub), relayed0 + 1);
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(a->paths.WaitFor([&](const auto& p) { return p.second == hop.Endpoint(); }));
  const int relayed = hub_.SentBy(a->node_pub);

  // Trusted: the path alone is probed, and answers.
  auto direct = ping();
  EXPECT_EQ(hub_.SentBy(a->node_pub), relayed) << "no probe through the relay beside it";
  ASSERT_EQ(direct.wait_for(kLimit), std::future_status::ready);
  auto r = direct.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->endpoint, hop.Endpoint());
  EXPECT_EQ(r->relay_region, 0);

  // The path stops answering (a lost datagram, the peer's rate limit): the
  // relay is probed once the wait has passed, not before, and answers.
  hop.Cut();
  auto late = ping();
  clock_.Advance(99ms);
  EXPECT_EQ(hub_.SentBy(a->node_pub), relayed);
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_EQ(hub_.SentBy(a->node_pub), relayed + 1);
  ASSERT_EQ(late.wait_for(kLimit), std::future_status::ready);
  r = late.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->endpoint, "");
  EXPECT_EQ(r->relay_region, 1);
}

TEST_F(TraversalTest, PlainPeerGetsItsMapEndpointThenWhereWireGuardHeardIt) {
  auto a = MakeNode();
  RawSocket first, second;
  NodeRecord plain;
  plain.node_key = Random();
  plain.endpoints = RecordEndpoints({first.Endpoint()});
  a->sock->SetNetworkMap(a->Record({}), std::vector{plain});

  a->Send(plain.node_key, Wg("to-first"));
  EXPECT_EQ(first.Receive(), Wg("to-first"));

  // The peer speaks from another port; once WireGuard authenticates it
  // there, that is where it is.
  second.SendTo(a->Endpoint(), Wg("from-second"));
  auto got = a->Udp().WaitFor(Tagged("from-second"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from->DstToString(), second.Endpoint());
  got->from->FromPeer(wireguard::Key(plain.node_key));
  a->Send(plain.node_key, Wg("to-second"));
  EXPECT_EQ(second.Receive(), Wg("to-second"));
  EXPECT_EQ(Read(a->sock->metrics().disco_sent), 0u) << "no probes, Reach or relay for a plain peer";

  // A plain peer without any endpoint: dropped and counted.
  NodeRecord nowhere;
  nowhere.node_key = Random();
  a->sock->SetNetworkMap(a->Record({}), std::vector{nowhere});
  a->Send(nowhere.node_key, Wg("lost"));
  EXPECT_EQ(Read(a->sock->metrics().send_no_path), 1u);
}

// Peers handed over by change: the untouched peer keeps its place and
// address, a removed one is unknown and its address no longer names it,
// a returning one starts at its new endpoint. A whole map that lists a key
// twice keeps the first record.
TEST_F(TraversalTest, PeersChangedAloneAndPeersGoneAreForgotten) {
  auto a = MakeNode();
  RawSocket first, second, other;
  NodeRecord moving, staying;
  moving.node_key = Random();
  moving.endpoints = RecordEndpoints({first.Endpoint()});
  staying.node_key = Random();
  staying.endpoints = RecordEndpoints({other.Endpoint()});
  auto heardAs = [&](RawSocket& from, std::string tag) {
    from.SendTo(a->Endpoint(), Wg(tag));
    auto got = a->Udp().WaitFor(Tagged(tag));
    return got ? got->from->DstToString() : std::string("nothing");
  };

  const NodeRecord* both[] = {&moving, &staying};
  a->sock->UpdateNetworkMap(a->Record({}), both, {});
  EXPECT_EQ(heardAs(first, "m1"), Hex(moving.node_key));
  EXPECT_EQ(heardAs(other, "s1"), Hex(staying.node_key));

  const Key gone[] = {moving.node_key};
  a->sock->UpdateNetworkMap(a->Record({}), {}, gone);
  a->Send(moving.node_key, Wg("lost"));
  EXPECT_EQ(Read(a->sock->metrics().send_no_path), 1u);
  EXPECT_EQ(heardAs(first, "m2"), first.Endpoint()) << "the address names no peer";
  EXPECT_EQ(heardAs(other, "s2"), Hex(staying.node_key));
  a->Send(staying.node_key, Wg("to-staying"));
  EXPECT_EQ(other.Receive(), Wg("to-staying"));

  moving.endpoints = RecordEndpoints({second.Endpoint()});
  const NodeRecord* back[] = {&moving};
  a->sock->UpdateNetworkMap(a->Record({}), back, {});
  a->Send(moving.node_key, Wg("to-second"));
  EXPECT_EQ(second.Receive(), Wg("to-second"));
  EXPECT_EQ(a->sock->Status().peers.size(), 2u);

  NodeRecord again = staying;
  again.endpoints = RecordEndpoints({first.Endpoint()});
  a->sock->SetNetworkMap(a->Record({}), std::vector{staying, again});
  a->Send(staying.node_key, Wg("to-other"));
  EXPECT_EQ(other.Receive(), Wg("to-other"));
  EXPECT_EQ(a->sock->Status().peers.size(), 1u);
}

TEST_F(TraversalTest, DiscoveryFloodFromOneSourceIsRateLimited) {
  auto a = MakeNode();
  RawSocket attacker;
  std::string junk = std::string("\xE4\x4B\x44\x01", 4) + std::string(60, 'j');
  for (int i = 0; i < 150; ++i) attacker.SendTo(a->Endpoint(), junk);
  // Datagrams of one socket are handled in order: once this one is up,
  // every one before it was dealt with.
  attacker.SendTo(a->Endpoint(), Wg("marker"));
  ASSERT_TRUE(a->Udp().WaitFor(Tagged("marker")));
  const auto& m = a->sock->metrics();
  EXPECT_EQ(Read(m.disco_unknown_key), 100u);
  EXPECT_EQ(Read(m.disco_rate_limited), 50u);
  EXPECT_EQ(Read(m.disco_sent), 0u) << "nothing answered";
}

TEST_F(TraversalTest, HomeRegionByStunAndReflexiveEndpoint) {
  stun::Server stun_server(io_.io.get_executor(), clock_, base::Logger());
  ASSERT_TRUE(stun_server.Start(base::Context::Background()));
  RelayMap map;
  const auto port = stun_server.LocalAddr().port();
  map.regions.push_back({.id = 1, .code = "one", .nodes = {{.name = "1a", .region_id = 1, .ipv4 = "127.0.0.1", .stun_port = port}}});
  map.regions.push_back({.id = 2, .code = "two", .no_home = true,
                         .nodes = {{.name = "2a", .region_id = 2, .ipv4 = "127.0.0.1", .stun_port = port}}});
  relay_map_ = map;
  auto a = MakeNode();
  // The STUN answer is the reflexive endpoint (on loopback: our own).
  auto eps = a->endpoints.WaitFor([&](const auto& e) {
    return std::find(e.begin(), e.end(), *netip::AddrPort::Parse(a->Endpoint())) != e.end();
  });
  ASSERT_TRUE(eps);
  // The round ends after its wait; the tick that ends it is on the clock.
  // Each tick arms the next: step the clock a second at a time once it has.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
    clock_.Advance(1s);
  }
  auto info = a->netinfo.WaitFor([](const NetInfo&) { return true; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->preferred_region, 1);
  EXPECT_TRUE(info->udp_works);
  const auto regions = hub_.Regions();
  EXPECT_EQ(std::count(regions.begin(), regions.end(), 2), 0) << "no relay opened to a no-home region";
  // Callbacks set now (as an engine sets its own once the socket runs)
  // hear the endpoints and the home region found before them.
  Signal<std::vector<netip::AddrPort>> late_eps;
  Signal<NetInfo> late_info;
  a->sock->SetEndpointsCallback([&](const std::vector<netip::AddrPort>& e) { late_eps.Push(e); });
  a->sock->SetNetInfoCallback([&](const NetInfo& i) { late_info.Push(i); });
  EXPECT_TRUE(late_eps.WaitFor([&](const auto& e) {
    return std::find(e.begin(), e.end(), *netip::AddrPort::Parse(a->Endpoint())) != e.end();
  }));
  EXPECT_TRUE(late_info.WaitFor([](const NetInfo& i) { return i.preferred_region == 1; }));
  a->sock->Close();
  stun_server.Close();
}

TEST_F(TraversalTest, WithoutStunAnswersTheHttpsCheckChoosesHome) {
  RelayMap map;
  for (int id : {1, 3}) {
    map.regions.push_back({.id = id, .code = "r", .nodes = {{.name = std::to_string(id) + "a", .region_id = id,
                                                            .ipv4 = "127.0.0.1", .stun_port = 9}}});
  }
  relay_map_ = map;
  std::atomic<int> checks{0};
  auto a = MakeNode([&](TraversalOptions& o) {
    o.latency_check = [&](base::Context, RelayMapNode node) -> base::Task<base::Result<std::chrono::nanoseconds>> {
      ++checks;
      co_return node.region_id == 3 ? std::chrono::nanoseconds(5ms) : std::chrono::nanoseconds(40ms);
    };
  });
  // Each tick arms the next: step the clock a second at a time once it has.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
    clock_.Advance(1s);
  }
  auto info = a->netinfo.WaitFor([](const NetInfo&) { return true; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->preferred_region, 3);
  EXPECT_FALSE(info->udp_works);
  EXPECT_EQ(checks.load(), 2);
}

// The delays the socket asks of its clock, the last one kept.
class DelayClock final : public base::Clock {
 public:
  explicit DelayClock(const base::ManualClock& inner) : inner_(inner) {}
  base::TimePoint Now() const override { return inner_.Now(); }
  [[nodiscard]] base::Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override {
    last_ = d.count();
    ++armed_;
    return inner_.After(d, std::move(fn));
  }
  std::chrono::nanoseconds Last() const { return std::chrono::nanoseconds(last_.load()); }
  int Armed() const { return armed_.load(); }

 private:
  const base::ManualClock& inner_;
  mutable std::atomic<std::int64_t> last_{0};
  mutable std::atomic<int> armed_{0};
};

TEST_F(TraversalTest, AnIdleSocketSleepsUntilItsNextRefresh) {
  relay_map_ = RelayMap{};
  DelayClock delays(clock_);
  auto a = MakeNode([&](TraversalOptions& o) { o.clock = &delays; });
  // The first round measures nothing and ends after its wait, ticking
  // meanwhile; then nothing moves until the endpoints are refreshed.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
    clock_.Advance(250ms);
  }
  ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
  EXPECT_GT(delays.Last(), 20s) << "no tick every 250 ms without peers, relays or a round";
  const int armed = delays.Armed();
  clock_.Advance(10s);
  EXPECT_EQ(delays.Armed(), armed) << "asleep";
  // The refresh or round that is due first still comes on time.
  clock_.Advance(delays.Last());
  ASSERT_TRUE(clock_.WaitArmedTimers(1, kLimit));
  EXPECT_GT(delays.Armed(), armed) << "woken at the due time";
}

}  // namespace
}  // namespace kestramar::mesh
