// The shared WireGuard listener: the MAC1 scan of an initiation that
// matches no device (scalar and vector, beside one OpenSSL BLAKE2s MAC of
// the same 116 bytes), the cost of answering a valid initiation through the
// listener (warm and with the runtime's start) beside the same WireGuard
// device answering on its own UDP bind, and the memory of configured and
// running devices.

#include <malloc.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "internal/dataplane/wgdev.h"
#include "internal/dataplane/wglisten.h"
#include "platform/netip/sockaddr.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/core.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/mac.h"
#include "platform/wireguard/udp_bind.h"

namespace kd = kestramar::dataplane;
namespace kw = kestramar::wireguard;
namespace base = kestramar::base;
namespace netip = kestramar::netip;
using namespace std::chrono_literals;

namespace {

// Both ends of the handshake benchmarks count from this fixed instant. Initiations are stamped
// from here in steps of 6 s, so the last of 400 falls 39 min 54 s later, while the answering
// side's clock begins a full hour after it.
const base::TimePoint kStart = base::FromUnixMillis(1'800'000'000'000);

// One executor thread, like a small node.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared last because the thread runs as soon as it is constructed: the context and its work
  // guard must already exist, and without the guard run() could return before anything was posted.
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    // Pending handlers would keep run() going after the guard is gone, so stop() ends it; the join
    // must come before the context is destroyed.
    io.stop();
    thread.join();
  }
};

// Shaped like a WireGuard initiation: 148 bytes, type 1, three zero bytes, the rest pseudo-random.
// The fixed seed gives the same message on each call, and its MAC1 field is noise that no key
// should match.
std::vector<std::uint8_t> RandomInitiation() {
  std::vector<std::uint8_t> m(148);
  std::mt19937 rng(1);
  for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  m[0] = 1;
  m[1] = m[2] = m[3] = 0;
  return m;
}

std::vector<kw::Mac1Key> Keys(std::size_t n) {
  std::vector<kw::Mac1Key> keys;
  keys.reserve(n);
  // The private key's bytes stand in for a public key. The MAC1 key is derived by hashing 32
  // bytes, so this spares a curve multiplication per key.
  for (std::size_t i = 0; i < n; ++i) keys.push_back(kw::Mac1Key::ForPublicKey(kw::Key::GeneratePrivate().bytes()));
  return keys;
}

void BM_Mac1Scan(benchmark::State& state, kw::Mac1Scanner::Path path) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto keys = Keys(n);
  kw::Mac1Scanner scanner(keys);
  const auto init = RandomInitiation();
  std::vector<std::uint32_t> slots;
  for (auto _ : state) {
    // Clearing keeps the capacity, so matches of an earlier pass do not pile up and no new
    // allocation is needed for them.
    slots.clear();
    scanner.Scan(init, slots, path);
    benchmark::DoNotOptimize(slots.data());
  }
  // The rate is keys times iterations over time, and inverting it gives seconds per key: 200 keys
  // scanned in 1 µs come out as 5e-9, which the console prints as 5n.
  state.counters["ns_per_device"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_Mac1ScanScalar(benchmark::State& s) { BM_Mac1Scan(s, kw::Mac1Scanner::Path::kScalar); }
void BM_Mac1ScanAvx2(benchmark::State& s) { BM_Mac1Scan(s, kw::Mac1Scanner::Path::kAvx2); }
void BM_Mac1ScanBest(benchmark::State& s) { BM_Mac1Scan(s, kw::Mac1Scanner::Best()); }
BENCHMARK(BM_Mac1ScanScalar)->Arg(1)->Arg(200)->Arg(10000);
BENCHMARK(BM_Mac1ScanAvx2)->Arg(1)->Arg(200)->Arg(10000);
BENCHMARK(BM_Mac1ScanBest)->Arg(1)->Arg(200)->Arg(10000);

// One keyed BLAKE2s-128 of the initiation's first 116 bytes, keyed afresh
// each time as a MAC without kept state must be.
void BM_OpenSSLBlake2sMac(benchmark::State& state) {
  const auto init = RandomInitiation();
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // BLAKE2SMAC gives 32 bytes unless told otherwise; WireGuard's MAC1 is 16.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 16> out{};
  for (auto _ : state) {
    std::size_t len = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    // 116 is the 148 bytes less the two 16-byte MACs at the end, which is what MAC1 covers.
    EVP_MAC_update(ctx, init.data(), 116);
    EVP_MAC_final(ctx, out.data(), &len, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSSLBlake2sMac);

// ---- a listener full of devices ----

struct Hosted {
  explicit Hosted(std::size_t n, base::Clock& clock) {
    kd::wgLimits lim;
    // Every initiation comes from one loopback address, so the limit per source has to be lifted
    // as well as the global one, or refusals would be measured in place of answers.
    lim.sourceRate = lim.globalRate = 1e9;
    lim.sourceBurst = lim.globalBurst = 1e9;
    auto r = kd::listenWG(loop.io.get_executor(), "127.0.0.1:0", nullptr, clock, lim);
    if (!r) std::abort();
    l = std::move(*r);
    // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so the sum
    // is needed. It is taken after the listener exists, which leaves its fixed cost out of the
    // figure per device.
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      kd::WGDevice d;
      d.ID = "dev" + std::to_string(i);
      // The private keys are kept so that a client can later pose as any device. Making and
      // storing them happens inside the measured span, so set_seconds and bytes_per_device include
      // it.
      listener_priv.push_back(kw::Key::GeneratePrivate());
      client_priv.push_back(kw::Key::GeneratePrivate());
      d.ListenerKey = listener_priv.back().Base64();
      d.ClientKey = client_priv.back().Public()->Base64();
      d.Addrs = {netip::Addr::V4(0x64400000 + static_cast<std::uint32_t>(i))};
      d.ToEngine = [](std::span<std::uint8_t>) {};
      if (!l->Set(std::move(d))) std::abort();
    }
    set_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes_per_device =
        n ? static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before) / static_cast<double>(n) : 0;
  }
  // The listener is closed while the loop's thread still runs. Members are then destroyed in
  // reverse order, the listener before the loop it was given.
  ~Hosted() { base::IgnoreFailure(l->Close(), "benchmark"); }
  Loop loop;
  std::unique_ptr<kd::WGListener> l;
  std::vector<kw::Key> listener_priv, client_priv;
  double set_seconds = 0;
  double bytes_per_device = 0;
};

void BM_MatchMAC1(benchmark::State& state) {
  base::SystemClock clock;
  // Built outside the timed loop, so filling the listener shows only in set_s. The library may
  // call this function several times while it settles the iteration count, and each call builds
  // the devices anew.
  Hosted h(static_cast<std::size_t>(state.range(0)), clock);
  const auto init = RandomInitiation();
  for (auto _ : state) benchmark::DoNotOptimize(h.l->matchMAC1(init));
  state.counters["set_s"] = h.set_seconds;
  state.counters["bytes_per_configured_device"] = h.bytes_per_device;
}
BENCHMARK(BM_MatchMAC1)->Arg(1)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RunningMemory(benchmark::State& state) {
  base::SystemClock clock;
  const std::size_t n = 200;
  Hosted h(n, clock);
  double per_run = 0;
  std::size_t started = 0;
  auto used = [] {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // One pass: the runtimes stopped afterwards are closed on another thread,
  // whose frees would blur a second pass.
  for (auto _ : state) {
    const std::size_t before = used();
    // Each start that returns a runtime adds one. The memory is divided by all 200 devices
    // regardless, so the figure holds only when the started counter reads 200.
    for (std::size_t i = 0; i < n; ++i) started += h.l->device("dev" + std::to_string(i))->start(0) != nullptr;
    per_run = static_cast<double>(used() - before) / n;
  }
  state.counters["bytes_per_running_device"] = per_run;
  state.counters["started"] = static_cast<double>(started);
}
BENCHMARK(BM_RunningMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- answering initiations ----

// A client: initiations made ahead of time (its clock moves 6 s between
// them, so each is newer than the last), sent from a loopback socket.
class Initiator final : public kw::Output {
 public:
  Initiator(const kw::Key& priv, const kw::Key& server_pub, netip::AddrPort server, std::size_t count)
      : clock_(kStart), server_(server) {
    // The core lives only within this constructor and hands its packets to Send below. Answers are
    // therefore never processed, only recognised by their size.
    auto core = kw::Core::Make(kw::CoreOptions{priv, &clock_, this, nullptr, {}});
    if (!core) std::abort();
    if (!(*core)->AddPeer({server_pub, kw::Key(), server, std::chrono::seconds(0)})) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
      (*core)->Initiate(server_pub);
      // The step also exceeds the 5 s that WireGuard leaves between initiations to one peer.
      clock_.Advance(6s);
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  }
  ~Initiator() override { ::close(fd_); }
  void Send(const netip::AddrPort&, kw::Bytes d) override {
    // Only messages of an initiation's size are kept, copied for sending later.
    if (d.size() == 148) inits_.emplace_back(d.begin(), d.end());
  }
  void Deliver(const kw::Key&, kw::Bytes) override {}
  void OnEvent(const kw::Event&) override {}

  // Sends the next initiation and waits for the answer; false when none
  // came within 2 s.
  bool RoundTrip() {
    // Needs at least one stored initiation. The index wraps, but a repeated message carries an old
    // timestamp, which a WireGuard responder drops as a replay, so callers make as many as they
    // send.
    const auto& m = inits_.at(next_++ % inits_.size());
    sockaddr_storage ss{};
    const socklen_t len = netip::ToSockaddr(server_, ss);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    std::uint8_t buf[256];
    // A handshake response is 92 bytes; a cookie reply, at 64, counts as unanswered.
    return ::recv(fd_, buf, sizeof buf, 0) == 92;
  }
  std::size_t count() const { return inits_.size(); }

 private:
  base::ManualClock clock_;
  netip::AddrPort server_;
  std::vector<std::vector<std::uint8_t>> inits_;
  std::size_t next_ = 0;
  int fd_ = -1;
};

// Used both as the iteration count and as the number of prepared initiations, so that each is sent
// exactly once; change them together.
constexpr std::size_t kRounds = 400;

void BM_HandshakeViaListener(benchmark::State& state) {
  const bool cold = state.range(1) != 0;
  base::ManualClock clock(kStart + 1h);
  Hosted h(static_cast<std::size_t>(state.range(0)), clock);
  // A device from the middle of the list: 0 of 1, 100 of 200, 5000 of 10000.
  const std::size_t target = h.listener_priv.size() / 2;
  Initiator client(h.client_priv[target], *h.listener_priv[target].Public(), h.l->Addr(), kRounds);
  auto d = h.l->device("dev" + std::to_string(target));
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clock.Advance(25ms);  // past the device's least interval between initiations
    // Stopping is not timed, but the next initiation then has to start the runtime again, and that
    // is.
    if (cold) d->stop();
    state.ResumeTiming();
    // An unanswered round puts its 2 s wait into the timing: one in 400 raises the mean by 5 ms,
    // so read the time together with the unanswered counter.
    failed += !client.RoundTrip();
  }
  state.counters["unanswered"] = static_cast<double>(failed);
}
// The first argument is the number of devices, the second is 1 for a cold start before each round.
BENCHMARK(BM_HandshakeViaListener)
    ->Args({1, 0})->Args({200, 0})->Args({10000, 0})
    ->Args({1, 1})->Args({200, 1})->Args({10000, 1})
    ->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

// The same WireGuard device alone on its own UDP bind.
void BM_HandshakeOwnBind(benchmark::State& state) {
  Loop loop;
  base::ManualClock clock(kStart + 1h);
  auto [a, b] = kestramar::packet::MakePacketPipe(loop.io.get_executor());
  kw::UdpBind bind(loop.io.get_executor());
  kw::DeviceOptions o;
  // Queue lengths come from the dataplane's constants, to keep this device comparable with the
  // hosted ones.
  o.inbound_queue = o.outbound_queue = kd::kWGQueue;
  o.handshake_queue = kd::kWGHandshakeQueue;
  o.clock = &clock;
  kw::Device dev(loop.io.get_executor(), *a, bind, {}, o);
  const kw::Key server = kw::Key::GeneratePrivate(), client = kw::Key::GeneratePrivate();
  // Order matters: public_key opens the peer's section, so the device's own settings go before it
  // and allowed_ip after. Port 0 lets the system choose.
  if (!dev.IpcSet("private_key=" + server.Hex() + "\nlisten_port=0\npublic_key=" + client.Public()->Hex() +
                  "\nallowed_ip=100.64.0.7/32\n"))
    std::abort();
  // The bind opens here, so ListenPort can give the client the chosen port only afterwards.
  if (!dev.Up()) std::abort();
  Initiator c(client, *server.Public(), netip::AddrPort(netip::Addr::V4(127, 0, 0, 1), dev.ListenPort()), kRounds);
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clock.Advance(25ms);
    state.ResumeTiming();
    failed += !c.RoundTrip();
  }
  state.counters["unanswered"] = static_cast<double>(failed);
  dev.Close();
}
BENCHMARK(BM_HandshakeOwnBind)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
