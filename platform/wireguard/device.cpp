/*
 * Moves packets between a packet device and a UDP-like bind through the WireGuard core. Packets
 * read from the device are queued, routed by destination address to a peer and sealed by the core;
 * received datagrams are queued by type, opened by the core and written back to the device. Three
 * drains empty the queues in bursts on the executor, each with at most one burst pending or
 * running. Peers, prefixes and settings are guarded by mu_ and endpoint tokens by endpoints_mu_,
 * taken in that order. Close must finish before the device's memory goes, because pending handlers
 * hold a bare pointer to it.
 */
#include "platform/wireguard/device.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <array>
#include <cstring>
#include <fmt/format.h>

#include "platform/base/logger.h"
#include "platform/base/slot_post.h"
#include "platform/base/task_group.h"

namespace kestramar::wireguard {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Attaches the errno value as a payload next to the message; IpcErrnoOf takes it out again for the
// caller of the text interface.
base::Failure IpcFail(int err, std::string message) {
  return base::Failure::WithPayload(std::move(message), IpcErrno{err});
}
// The message names the key and leaves the value out. IpcSet logs this text, and the value may be
// a private or preshared key.
base::Failure BadValue(std::string_view key) {
  return IpcFail(EINVAL, fmt::format("wireguard: invalid value for key {:?}", key));
}

std::int64_t Ns(base::TimePoint t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// The 64 lower-case hex digits of a key.
std::optional<Key> ParseHexKey(std::string_view v) {
  // Upper-case digits are refused here, before Key::FromHex sees the text.
  if (v.size() != 2 * kKeyLen) return std::nullopt;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto k = Key::FromHex(v);
  if (!k) return std::nullopt;
  return *k;
}

// Takes plain decimal text and demands that all of it is used. For a 16-bit T, "65536" is out of
// range, "80x" leaves a rest and "0x10" stops after the 0, so all three give nullopt; from_chars
// accepts no leading space or plus sign either.
template <class T>
std::optional<T> ParseNumber(std::string_view v) {
  T out{};
  if (v.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// The source or destination of an IP packet.
netip::Addr PacketAddr(std::span<const std::uint8_t> p, bool source) {
  // The version is the high half of the first byte: 0x45 gives 4. IPv4 keeps its source at byte 12
  // and destination at 16, IPv6 at 8 and 24. A packet too short for its header, or of another
  // version, gives an invalid address, which callers must test for.
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const std::uint8_t* a = p.data() + (source ? 12 : 16);
    return netip::Addr::V4(a[0], a[1], a[2], a[3]);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p.data() + (source ? 8 : 24), 16);
    return netip::Addr::V6(b);
  }
  return {};
}

// The datagram being handled on this thread: the core answers it through
// the endpoint it came with.
struct ReceiveContext {
  const void* device;
  netip::AddrPort token;
  // Borrowed from the queue item being handled, so it is good only while the ReceivingScope lives.
  const EndpointPtr* endpoint;
  std::size_t size;
  bool coalesce;  // the inbound drain, over a packet device with offloads
};
// Set only while a drain is inside Core::Receive. CoreSend, CoreDeliver and CoreEvent read it when
// the core calls back on the same thread; a callback from another thread finds null and must do
// without the datagram's endpoint.
thread_local ReceiveContext* t_receiving = nullptr;

// Saves and restores the outer context, so a receive nested in another one on the same thread
// leaves the outer one intact. The drains declare the queue item before the scope, so that the
// endpoint it points to is destroyed after it.
struct ReceivingScope {
  ReceiveContext ctx;
  ReceiveContext* saved;
  ReceivingScope(const void* dev, netip::AddrPort token, const EndpointPtr& ep, std::size_t size,
                 bool coalesce = false)
      : ctx{dev, token, &ep, size, coalesce}, saved(t_receiving) {
    t_receiving = &ctx;
  }
  ~ReceivingScope() { t_receiving = saved; }
};

}  // namespace

// A failure made without IpcFail carries no errno and is reported as EIO.
int IpcErrnoOf(const base::Failure& f) {
  if (const auto* e = f.As<IpcErrno>()) return e->value;
  return EIO;
}

// Kept apart from PeerInfo and shared, so that the token table and a send batch can add to the
// counts without mu_, even when the peer has been removed in the meantime.
struct Device::PeerCounts {
  std::atomic<std::uint64_t> tx{0}, rx{0};
  std::atomic<std::int64_t> last_handshake_ns{0};
};

// The device's own record of a peer, read and changed under mu_. It outlives any one core:
// SetPrivateKey builds the next core's peers from these records.
struct Device::PeerInfo {
  Key key;
  Key preshared;
  seconds keepalive{0};
  EndpointPtr endpoint;
  std::optional<netip::AddrPort> token;
  // The number of entries this peer owns in allowed_. It must follow each insert, takeover and
  // clear, because ClearAllowedLocked skips its walk of the table when this is 0.
  std::size_t allowed = 0;
  base::TimePoint last_forced{};
  // Tells a peer never forced from one forced at the clock's zero. Without it, a clock that starts
  // near zero would swallow the first forced handshake.
  bool forced = false;
  std::shared_ptr<PeerCounts> counts = std::make_shared<PeerCounts>();
};

// Every loop of the device is a task of its group: the read of the packet
// device, one receive per source of the bind, the packet device's events
// and the three drains. A loop's steps run in the completion handlers of
// its reads (a hop to the group's strand per packet would cost more than
// the packet's sealing); its task holds it and ends when the loop does.
// Close closes the bind and the packet device (the pending reads end),
// parks the drains for good and then closes the group, which waits for
// every task.
struct Device::Loops {
  // GroupLogger reads d.log_, so the device's log has to be initialised before its loops.
  explicit Loops(Device& d, boost::asio::any_io_executor ex) : group(std::move(ex), GroupLogger(d.log_)) {}

  static base::Logger GroupLogger(const DeviceLogger& log);
  // A task that gives `start` the function that ends it.
  static base::Task<void> Hold(std::move_only_function<void(LoopEnd)> start);
  base::Status Spawn(std::string name, std::move_only_function<void(LoopEnd)> start) {
    return group.Spawn(std::move(name), Hold(std::move(start)));
  }

  base::TaskGroup group;
};

namespace {
// The group's failures go to the device's error sink.
class ErrorSink final : public base::LogSink {
 public:
  explicit ErrorSink(std::function<void(std::string_view)> error) : error_(std::move(error)) {}
  void Write(std::string_view line) override {
    if (error_) error_(line);
  }

 private:
  std::function<void(std::string_view)> error_;
};
}  // namespace

base::Logger Device::Loops::GroupLogger(const DeviceLogger& log) {
  return base::Logger(std::make_shared<ErrorSink>(log.error), base::LogLevel::kWarn);
}

// Turns a loop made of callbacks into a task the group can wait for. `start` receives a function,
// and the coroutine stays suspended until that function is called. `start` is a coroutine
// parameter and so lives in the frame, which makes capturing it by reference below sound across
// the wait.
base::Task<void> Device::Loops::Hold(std::move_only_function<void(LoopEnd)> start) {
  // Close's cancellation does not end a hold: only its loop's end does.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&start](auto handler) {
        // A loop may end on any thread, so the handler is sent to its own executor instead of
        // resuming the task in place.
        start([h = std::move(handler)]() mutable {
          auto strand = boost::asio::get_associated_executor(h);
          boost::asio::dispatch(strand, std::move(h));
        });
      },
      boost::asio::use_awaitable);
}

// The task's end function and the loop's end can arrive in either order, and the later one runs
// it. If the loop is still going, the function is stored for Ended; otherwise it runs here, after
// the lock is released.
void Device::LoopHold::Held(LoopEnd e) {
  {
    std::lock_guard lock(mu);
    if (!ended) {
      end = std::move(e);
      return;
    }
  }
  e();
}

// Marks the loop as over and runs the stored function, if Held has brought one. It is taken out
// under the lock, so a second call finds nothing to run. After it has run, Close may return and
// the device may be gone.
void Device::LoopHold::Ended() {
  LoopEnd e;
  {
    std::lock_guard lock(mu);
    ended = true;
    e = std::move(end);
    end = nullptr;
  }
  if (e) e();
}

base::Status Device::SpawnHold(std::string name, const std::shared_ptr<LoopHold>& hold) {
  return loops_->Spawn(std::move(name), [hold](LoopEnd end) { hold->Held(std::move(end)); });
}

// ---- drains ----

bool Device::StartLocked(DrainState& st) {
  // Gives true just for the step from idle to running, and the caller must then post a burst. This
  // keeps a drain to one burst at a time, which preserves the order of its queue and lets
  // coalescer_ do without a lock.
  if (st.running || st.closing) return false;
  st.running = true;
  return true;
}

// Called at the end of a burst. On true, `running` stays set, the lock is still held and the
// caller posts the next burst. On false the drain is idle; when closing, its end function runs
// after the lock is released, and from then on the caller must not touch the device.
bool Device::ContinueLocked(DrainState& st, bool more, std::unique_lock<std::mutex>& lock) {
  if (more && !st.closing) return true;
  st.running = false;
  if (st.closing && st.end) {
    LoopEnd end = std::move(st.end);
    st.end = nullptr;
    lock.unlock();
    end();
  }
  return false;
}

// Hands the drain's end function over, for EndDrain or the last burst to run. If the drain is
// already closing and idle, neither will come by again, so it runs at once.
void Device::HoldDrain(DrainState& st, std::mutex& mu, LoopEnd end) {
  {
    std::lock_guard lock(mu);
    if (!st.closing || st.running) {
      st.end = std::move(end);
      return;
    }
  }
  end();
}

// The drains call this with their queue mutex still held, so the burst must be posted and not run
// in place. One slot per drain is enough, since `running` allows no second pending burst.
void Device::PostBurst(DrainState& st, void (Device::*burst)()) {
  base::PostInSlot(ex_, st.slot, [this, burst] { (this->*burst)(); });
}

// After this no new burst can start. A burst already posted or running still finishes, and its
// ContinueLocked then ends the task; only an idle drain is ended here.
void Device::EndDrain(DrainState& st, std::mutex& mu) {
  LoopEnd end;
  {
    std::lock_guard lock(mu);
    st.closing = true;
    // A running burst ends the task when it is over.
    if (!st.running) {
      end = std::move(st.end);
      st.end = nullptr;
    }
  }
  if (end) end();
}

class Device::CoreOutput final : public Output {
 public:
  explicit CoreOutput(Device& d) : d_(d) {}
  void Send(const netip::AddrPort& to, Bytes datagram) override { d_.CoreSend(to, datagram); }
  void Deliver(const Key& peer, Bytes packet) override { d_.CoreDeliver(peer, packet); }
  void OnEvent(const Event& e) override { d_.CoreEvent(e); }

 private:
  Device& d_;
};

// One receive function of the bind with its buffer and slots. Its pending receive owns it.
struct Device::ReceiveLoop {
  ReceiveFunc fn;
  // Shared separately from the loop, so the loop's memory can be released before its task is told
  // to end.
  std::shared_ptr<LoopHold> hold = std::make_shared<LoopHold>();
  // Left uninitialised: the bind writes every datagram it reports before
  // it is read, and the pages of an idle device's buffers, never written,
  // are never resident (a thousand idle engines hold three each).
  std::unique_ptr<std::uint8_t[]> storage;
  std::span<std::uint8_t> buffer;
  std::vector<DatagramSlot> slots;
};

// Datagrams the core sends while one of this device's drains runs on this
// thread go out together: one call of the bind for up to kMax datagrams to
// the same endpoint. Its storage is made once per thread.
struct Device::SendBatch {
  static constexpr std::size_t kMax = 32;
  const Device* device = nullptr;
  EndpointPtr ep;
  std::shared_ptr<PeerCounts> counts;
  std::size_t n = 0, bytes = 0;
  // Datagram i is copied to i * kBufferSize, and spans[i] covers its real length. The copies let
  // the core reuse its own buffer between sends.
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kMax * packet::kBufferSize);
  std::array<std::span<const std::uint8_t>, kMax> spans;
};

// Null when no BatchScope is open on this thread. It is returned by reference so that BatchScope
// can set and restore it.
Device::SendBatch*& Device::CurrentBatch() {
  thread_local SendBatch* current = nullptr;
  return current;
}

// Makes this thread's batch the device's for the scope and sends what is
// left in it at the end.
class Device::BatchScope {
 public:
  explicit BatchScope(Device& d) : d_(d), saved_(CurrentBatch()) {
    thread_local std::unique_ptr<SendBatch> own;
    if (saved_ == nullptr) {
      if (!own) own = std::make_unique<SendBatch>();
      mine_ = own.get();
    } else {
      // A drain run inside another one (a bind that delivers on the
      // sending thread) gets a batch of its own.
      extra_ = std::make_unique<SendBatch>();
      mine_ = extra_.get();
    }
    mine_->device = &d;
    CurrentBatch() = mine_;
  }
  // Flushes first, while the batch still belongs to the device. Clearing `device` then keeps a
  // batch kept for the whole thread from pointing to a device that may be destroyed.
  ~BatchScope() {
    d_.FlushBatch(*mine_);
    mine_->device = nullptr;
    CurrentBatch() = saved_;
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  Device& d_;
  SendBatch* saved_;
  SendBatch* mine_ = nullptr;
  std::unique_ptr<SendBatch> extra_;
};

// State of one peer section of a configuration text. A new public_key line resets all of it.
struct Device::IpcState {
  bool in_peer = false;
  Key key;
  bool resolved = false;  // the section's peer was found or made
  bool skip = false;      // the rest of the section is ignored
  bool update_only = false;
};

// Start comes last because a read or an event may call back at once and use any member. Without a
// clock in the options the device makes and owns one, which must exist before clock_ is bound to
// it.
Device::Device(boost::asio::any_io_executor ex, packet::PacketDevice& packets, Bind& bind, DeviceLogger log,
               DeviceOptions options)
    : ex_(std::move(ex)),
      packets_(packets),
      bind_(bind),
      log_(std::move(log)),
      options_(options),
      own_clock_(options.clock ? nullptr : std::make_unique<base::SystemClock>()),
      clock_(options.clock ? *options.clock : *own_clock_),
      output_(std::make_unique<CoreOutput>(*this)),
      loops_(std::make_unique<Loops>(*this, ex_)),
      outbound_(options.outbound_queue),
      inbound_(options.inbound_queue) {
  // With a capacity of 0, QueueHandshake would find the queue full each time and no handshake
  // could pass.
  if (options_.handshake_queue == 0) options_.handshake_queue = 1;
  Start();
}

// Close waits for the loops' tasks, so no handler is left that would use the device afterwards.
Device::~Device() { Close(); }

void Device::Verbose(std::string_view line) const {
  if (log_.verbose) log_.verbose(line);
}
void Device::Error(std::string_view line) const {
  if (log_.error) log_.error(line);
}

// Null while no private key is set and after Close. The returned pointer keeps its core alive for
// the caller, even if SetPrivateKey replaces it in the meantime; take it once per operation and
// test it.
std::shared_ptr<Core> Device::CurrentCore() const { return core_.load(std::memory_order_acquire); }

bool Device::IsUp() const {
  std::shared_lock lock(mu_);
  return up_;
}

// While up this is the port the bind reports as opened, which can differ from the configured one
// when that is 0.
std::uint16_t Device::ListenPort() const {
  std::shared_lock lock(mu_);
  return up_ ? bound_port_ : listen_port_;
}

// The counters are loaded one after another, so the result is not a snapshot of a single moment.
DeviceCounters Device::Counters() const {
  DeviceCounters c;
  c.rx_too_long = counters_.rx_too_long.load();
  c.handshake_queue_full = counters_.handshake_queue_full.load();
  c.inbound_queue_full = counters_.inbound_queue_full.load();
  c.outbound_queue_full = counters_.outbound_queue_full.load();
  c.no_route = counters_.no_route.load();
  c.bad_source = counters_.bad_source.load();
  c.read_too_large = counters_.read_too_large.load();
  c.send_failed = counters_.send_failed.load();
  c.write_failed = counters_.write_failed.load();
  c.handshake_messages = counters_.handshake_messages.load();
  return c;
}

std::uint64_t Device::CoreDrops(Drop why) const {
  auto core = CurrentCore();
  return core ? core->Dropped(why) : 0;
}

// ---- up and down ----

base::Status Device::Up() {
  // Collected under mu_ and started after it is released: the log line between them calls
  // ListenPort, which locks mu_ again and would deadlock.
  std::vector<ReceiveFunc> receivers;
  {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail("wireguard: device is closed");
    // After a failed read closed it: a late "up" event opens nothing.
    if (packets_closed_.load()) return base::Fail("wireguard: the packet device is closed");
    if (up_) return base::Ok();
    auto opened = bind_.Open(listen_port_);
    if (!opened) return base::Fail(opened.error().Wrap("wireguard: opening the bind"));
    if (fwmark_ != 0) {
      // A mark that cannot be set is logged and does not keep the device down.
      if (auto st = bind_.SetMark(fwmark_); !st) Error(fmt::format("setting the mark: {}", st.error().message()));
    }
    // Set only after the bind has opened, so a failed Up leaves the device down and can be tried
    // again.
    up_ = true;
    bound_port_ = opened->port;
    ++bind_generation_;
    receivers = std::move(opened->receivers);
  }
  Verbose(fmt::format("device up, listening on port {}", ListenPort()));
  StartReceivers(std::move(receivers));
  return base::Ok();
}

base::Status Device::Down() {
  {
    std::unique_lock lock(mu_);
    if (!up_) return base::Ok();
    // Clearing up_ is all that needs the lock. Closing the bind makes the pending receives fail
    // with kBindClosed, which ends their loops; peers, prefixes and the core stay for the next Up.
    up_ = false;
  }
  Verbose("device down");
  return bind_.Close();
}

void Device::Start() {
  // The drains are held first: the strand starts tasks in order, so they
  // are before anything is read.
  auto held = [this](const char* name, DrainState& st, std::mutex& mu) {
    // The captured references are to members of the device, which outlives these tasks because
    // Close waits for them.
    IgnoreFailure(loops_->Spawn(name, [this, &st, &mu](LoopEnd end) { HoldDrain(st, mu, std::move(end)); }),
                  "a new group is open");
  };
  held("wireguard outbound drain", out_drain_, out_mu_);
  held("wireguard inbound drain", in_drain_, in_mu_);
  held("wireguard handshake drain", hs_drain_, hs_mu_);
  // The read and the events start at once (the "up" event is taken
  // before the constructor's caller goes on); their tasks hold them.
  IgnoreFailure(SpawnHold("wireguard read", read_hold_), "a new group is open");
  IgnoreFailure(SpawnHold("wireguard events", events_hold_), "a new group is open");
  ReadPackets();
  FollowEvents();
}

void Device::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Set before anything is closed, so that Up and IpcSet refuse from here on and cannot open the
    // bind again behind Close.
    closed_ = true;
    up_ = false;
  }
  IgnoreFailure(bind_.Close(), "closing: the bind's own failure changes nothing");
  // Fatal may have closed the packet device already; the exchange makes sure that it is closed
  // once.
  if (!packets_closed_.exchange(true)) packets_.Close();
  EndDrain(out_drain_, out_mu_);
  EndDrain(in_drain_, in_mu_);
  EndDrain(hs_drain_, hs_mu_);
  // Blocks until every task has ended, and each ends only with its loop. Close must therefore not
  // be called from a handler of one of these loops, which would wait for itself.
  loops_->group.Close();
  // The core goes last: its timers end with it.
  core_.store(nullptr);
  Verbose("device closed");
}

// Runs in the read's own handler, so it cannot call Close, which would wait for that very read. It
// shuts both ends and leaves the rest to the owner; packets_closed_ then makes Up refuse.
void Device::Fatal(const base::Failure& f) {
  Error(fmt::format("reading packets: {}; closing the device", f.message()));
  {
    std::unique_lock lock(mu_);
    up_ = false;
  }
  IgnoreFailure(bind_.Close(), "the device is going down on a read failure already");
  if (!packets_closed_.exchange(true)) packets_.Close();
}

void Device::StartReceivers(std::vector<ReceiveFunc> receivers) {
  const std::size_t batch = static_cast<std::size_t>(std::max(1, bind_.BatchSize()));
  for (auto& fn : receivers) {
    auto loop = std::make_shared<ReceiveLoop>();
    loop->fn = std::move(fn);
    // A plain new[] without parentheses leaves the bytes unwritten; std::vector or make_unique
    // would zero them and touch each page.
    loop->storage.reset(new std::uint8_t[batch * packet::kBufferSize]);
    loop->buffer = {loop->storage.get(), batch * packet::kBufferSize};
    loop->slots.resize(batch);
    if (auto st = SpawnHold("wireguard receive", loop->hold); !st) {
      Verbose("not receiving: the device is closing");
      // The group takes no more tasks. The receive is never started and the loop's memory is
      // released here.
      continue;
    }
    ReceiveNext(std::move(loop));
  }
}

// The loop's record lives in its pending receive's handler; it ends when the
// bind says it is closed.
void Device::ReceiveNext(std::shared_ptr<ReceiveLoop> loop) {
  // The handler below takes `loop` over in the same expression that calls its receive function, so
  // the call goes through this pointer.
  auto* raw = loop.get();
  raw->fn(raw->buffer, raw->slots, [this, loop = std::move(loop)](base::Result<std::size_t> r) mutable {
    if (!r) {
      if (!r.error().Is(kBindClosed)) Error(fmt::format("receiving: {}", r.error().message()));
      // The hold is copied out first, then the buffers and endpoints are released, and Ended comes
      // last, because Close may return as soon as it has run. Errors other than a closed bind are
      // logged and end the loop as well.
      auto hold = loop->hold;
      loop.reset();
      hold->Ended();
      return;
    }
    HandleDatagrams(loop->buffer, loop->slots, *r);
    // Lets go of the endpoints before the next receive, so an idle loop does not keep them alive.
    for (auto& s : loop->slots) s.endpoint.reset();
    ReceiveNext(std::move(loop));
  });
}

void Device::HandleDatagrams(std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots, std::size_t n) {
  auto core = CurrentCore();
  for (std::size_t i = 0; i < n && i < slots.size(); ++i) {
    DatagramSlot& s = slots[i];
    // Written as a subtraction because offset + size could wrap. With a buffer of 100, offset 90
    // leaves 10, so a size of 20 is dropped and counted.
    if (s.offset > buffer.size() || s.size > buffer.size() - s.offset) {
      counters_.rx_too_long.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!core || !s.endpoint || s.size == 0) continue;
    auto d = buffer.subspan(s.offset, s.size);
    // Reading the first byte relies on the test for an empty datagram above. Anything that is not
    // transport data, unknown types included, goes to the handshake queue for the core to judge.
    const std::uint8_t type = d[0];
    if (type == static_cast<std::uint8_t>(MessageType::kTransport)) {
      QueueInbound(d, s.endpoint);
    } else {
      QueueHandshake(d, s.endpoint);
    }
  }
}

// ---- handshakes ----

void Device::UpdateLoad() {
  // Load counts from an eighth of the handshake queue's capacity, but from one message at least: a
  // capacity of 1024 gives 128, while 4 / 8 is 0 and becomes 1.
  const auto now = Ns(clock_.Now());
  bool busy;
  {
    std::lock_guard lock(hs_mu_);
    busy = hs_queue_.size() >= std::max<std::size_t>(1, options_.handshake_queue / 8);
  }
  // Keeps the load state for one second after the last busy moment, so it does not flip with each
  // message taken from the queue.
  if (busy) under_load_until_.store(now + std::chrono::duration_cast<nanoseconds>(seconds(1)).count());
  const bool on = options_.force_under_load || now < under_load_until_.load();
  if (auto core = CurrentCore()) core->SetUnderLoad(on);
}

void Device::QueueHandshake(std::span<const std::uint8_t> datagram, const EndpointPtr& from) {
  bool start = false;
  {
    std::lock_guard lock(hs_mu_);
    if (hs_queue_.size() >= options_.handshake_queue) {
      counters_.handshake_queue_full.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Copies the bytes, since the receive loop reuses its buffer as soon as HandleDatagrams
    // returns. When the queue is full it is the new message that is dropped.
    hs_queue_.push_back(HandshakeItem{{datagram.begin(), datagram.end()}, from});
    start = StartLocked(hs_drain_);
  }
  UpdateLoad();
  if (start) PostBurst(hs_drain_, &Device::DrainHandshakes);
}

void Device::DrainHandshakes() {
  for (int i = 0; i < kDrainBurst; ++i) {
    HandshakeItem item;
    {
      std::lock_guard lock(hs_mu_);
      if (hs_queue_.empty()) break;
      item = std::move(hs_queue_.front());
      hs_queue_.pop_front();
    }
    // Comes after the pop and before the receive, so the core judges this message by the present
    // load.
    UpdateLoad();
    if (auto core = CurrentCore()) {
      const netip::AddrPort token = TokenFor(*item.from);
      ReceivingScope scope(this, token, item.from, item.bytes.size());
      core->Receive(token, item.bytes);
    }
    counters_.handshake_messages.fetch_add(1, std::memory_order_relaxed);
  }
  // After the burst limit the drain posts itself again instead of looping on. The queue is tested
  // under the same lock that QueueHandshake pushes under, so a message arriving now is either seen
  // here or starts a new burst.
  std::unique_lock lock(hs_mu_);
  if (ContinueLocked(hs_drain_, !hs_queue_.empty(), lock)) PostBurst(hs_drain_, &Device::DrainHandshakes);
}

// ---- outbound packets ----

void Device::ReadPackets() {
  // Read anew for each read, so a changed MTU sizes the next buffer without any other step.
  const std::size_t mtu = static_cast<std::size_t>(std::max(0, packets_.Mtu()));
  // A device with offloads may hand over a whole segment.
  const bool segments = packets_.MaxSegment() > 0;
  const std::size_t want = segments ? packet::kSegmentBufferSize
                                    : std::max(packet::kBufferSize, packet::kHeadroom + mtu + packet::kTailroom);
  // The buffer is missing when the last packet was queued along with it, and is reused when the
  // last read left it here.
  if (!read_buffer_ || read_buffer_.capacity() < want) {
    read_buffer_ = segments ? packet::SegmentPool().Get(want) : packet::SharedPool().Get(want);
  }
  read_slot_ = packet::PacketSlot{};
  // Exactly the window asked for: a pooled buffer may be larger.
  read_window_ = want;
  // One read is pending at a time, so one buffer, one slot and one window are enough.
  packets_.AsyncRead(read_buffer_.bytes().first(want), std::span(&read_slot_, 1),
                     [this](base::Result<std::size_t> r) { OnPacketRead(std::move(r)); });
}

void Device::OnPacketRead(base::Result<std::size_t> r) {
  if (!r) {
    // A read with too many segments costs only that read: it is counted and reading goes on. A
    // closed device ends the loop quietly, and any other error takes the device down.
    if (r.error().Is(packet::kTooManySegments)) {
      counters_.read_too_large.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (!r.error().Is(packet::kFileAlreadyClosed)) Fatal(r.error());
      // The device may be gone once its task has ended: the hold is kept.
      auto hold = read_hold_;
      hold->Ended();
      return;
    }
  } else if (*r > 0 && read_slot_.offset + read_slot_.size <= read_window_ && packets_.MaxSegment() > 0) {
    // The pieces are copied out before this returns, so the large read buffer can stay for the
    // next read.
    if (QueueOffloaded(read_buffer_.bytes().subspan(read_slot_.offset, read_slot_.size), read_slot_.offload)) {
      bool start;
      {
        std::lock_guard lock(out_mu_);
        start = !out_drain_.closing && StartLocked(out_drain_);
      }
      if (start) PostBurst(out_drain_, &Device::DrainOutbound);
    }
  } else if (*r > 0 && read_slot_.offset + read_slot_.size <= read_window_) {
    // Moves the buffer into the queue item instead of copying the packet; ReadPackets then fetches
    // another one.
    OutboundItem item{std::move(read_buffer_), read_slot_.offset, read_slot_.size};
    bool start = false, full = false;
    {
      std::lock_guard lock(out_mu_);
      if (out_drain_.closing || !outbound_.Push(item)) {
        full = !out_drain_.closing;
      } else {
        start = StartLocked(out_drain_);
      }
    }
    if (full) {
      // The buffer stays for the next read.
      read_buffer_ = std::move(item.buffer);
      CountOverflow(counters_.outbound_queue_full, "outbound");
    }
    if (start) PostBurst(out_drain_, &Device::DrainOutbound);
  }
  ReadPackets();
}

// Turns one read of an offloading device into ordinary packets, each in its own pooled buffer with
// headroom and tailroom. Returns true when at least one was queued, which tells the caller to
// start the drain.
bool Device::QueueOffloaded(std::span<std::uint8_t> packet, const packet::Offload& offload) {
  constexpr std::size_t kRoom = packet::kBufferSize - packet::kHeadroom - packet::kTailroom;
  // The arrays are made on the first offloaded read and kept, so devices without offloads do not
  // pay for them.
  if (!split_) split_ = std::make_unique<SplitRoom>();
  auto& items = split_->items;
  auto& pieces = split_->pieces;
  std::size_t n = 1;
  if (offload.gso == packet::Gso::kNone) {
    // The device checked the header against the packet.
    packet::CompleteChecksum(packet, offload);
    if (packet.size() > kRoom) {
      counters_.read_too_large.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    items[0] = OutboundItem{packet::SharedPool().Get(), packet::kHeadroom, packet.size()};
    std::memcpy(items[0].buffer.data() + packet::kHeadroom, packet.data(), packet.size());
  } else {
    auto shape = packet::CheckOffload(packet, offload);
    n = shape ? packet::SegmentPieces(packet.size(), *shape, offload) : 0;
    // Refuses a segment that fails the check, makes more pieces than there is room for, or whose
    // pieces would not fit one buffer. As an example of a split, 40 bytes of headers and 3000 of
    // payload with gso_size 1400 make packets of 1440, 1440 and 240 bytes.
    if (n == 0 || n > pieces.size() || shape->headers + offload.gso_size > kRoom) {
      counters_.read_too_large.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      items[i] = OutboundItem{packet::SharedPool().Get(), packet::kHeadroom, 0};
      pieces[i] = packet::Piece{{items[i].buffer.data() + packet::kHeadroom, kRoom}};
    }
    if (!packet::SplitSegment(packet, offload, std::span(pieces).first(n))) {
      counters_.read_too_large.fetch_add(1, std::memory_order_relaxed);
      // Gives the pooled buffers back now; otherwise split_ would hold them until the next
      // segment.
      for (std::size_t i = 0; i < n; ++i) items[i] = OutboundItem{};
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) items[i].size = pieces[i].size;
  }
  // The pieces go in under one lock and in order, and pushing stops at the first refusal. A full
  // queue thus loses the tail of a segment, not a piece from its middle.
  std::size_t queued = 0;
  {
    std::lock_guard lock(out_mu_);
    while (queued < n && !out_drain_.closing && outbound_.Push(items[queued])) ++queued;
  }
  for (std::size_t i = queued; i < n; ++i) {
    items[i] = OutboundItem{};
    CountOverflow(counters_.outbound_queue_full, "outbound");
  }
  return queued > 0;
}

void Device::CountOverflow(std::atomic<std::uint64_t>& counter, std::string_view queue) {
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The first drop and then every doubling: the log says it without
  // growing with the flood.
  if ((n & (n - 1)) == 0) Error(fmt::format("{} queue full: {} packets dropped so far", queue, n));
}

void Device::DrainOutbound() {
  {
    // The inner block ends the batch, and so sends what is left in it, before ContinueLocked can
    // declare the drain over. After that point Close may return and the device may be gone.
    BatchScope batch(*this);
    for (int i = 0; i < kDrainBurst; ++i) {
      OutboundItem item;
      {
        std::lock_guard lock(out_mu_);
        if (!outbound_.Pop(item)) break;
      }
      Route(item.buffer.bytes().subspan(item.offset, item.size));
    }
  }
  // After a burst the drain goes to the back of the executor's queue, so
  // that the reads and the other drains get their turn.
  std::unique_lock lock(out_mu_);
  if (ContinueLocked(out_drain_, !outbound_.empty(), lock)) PostBurst(out_drain_, &Device::DrainOutbound);
}

void Device::QueueInbound(std::span<const std::uint8_t> datagram, const EndpointPtr& from) {
  // Needs its own copy because the receive buffer is used again right away. The endpoint is kept
  // with it, so the core's answer can go back the way the datagram came.
  InboundItem item{packet::SharedPool().Get(datagram.size()), datagram.size(), from};
  std::memcpy(item.buffer.data(), datagram.data(), datagram.size());
  bool start = false, full = false;
  {
    std::lock_guard lock(in_mu_);
    // A push refused because the drain is closing is not counted as an overflow.
    if (in_drain_.closing || !inbound_.Push(item)) {
      full = !in_drain_.closing;
    } else {
      start = StartLocked(in_drain_);
    }
  }
  if (full) CountOverflow(counters_.inbound_queue_full, "inbound");
  if (start) PostBurst(in_drain_, &Device::DrainInbound);
}

void Device::DrainInbound() {
  {
    BatchScope batch(*this);
    // Taken once per burst, so a new private key takes effect for queued datagrams with the next
    // burst.
    auto core = CurrentCore();
    const bool coalesce = packets_.MaxSegment() > 0;
    for (int i = 0; i < kDrainBurst; ++i) {
      InboundItem item;
      {
        std::lock_guard lock(in_mu_);
        if (!inbound_.Pop(item)) break;
      }
      // Without a core the datagrams are still taken out and dropped, so the queue does not stay
      // full of old ones.
      if (!core) continue;
      const netip::AddrPort token = TokenFor(*item.from);
      ReceivingScope scope(this, token, item.from, item.size, coalesce);
      core->Receive(token, item.buffer.bytes().first(item.size));
    }
    // What a burst merged leaves with it.
    if (coalescer_) WriteCoalesced();
  }
  std::unique_lock lock(in_mu_);
  if (ContinueLocked(in_drain_, !inbound_.empty(), lock)) PostBurst(in_drain_, &Device::DrainInbound);
}

void Device::Route(std::span<std::uint8_t> packet) {
  // Finds the peer for a packet by its destination: first in the prefix table, then, unless the
  // match was exact, from the peer source. Packets without a peer are counted as no_route.
  const netip::Addr dst = PacketAddr(packet, false);
  if (!dst.IsValid()) {
    counters_.no_route.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto core = CurrentCore();
  if (!core) {
    counters_.no_route.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A copy of the key, because the table may change as soon as the lock below is released.
  std::optional<Key> to;
  bool whole = false;  // matched by a prefix of the address's full length
  PeerSource* source;
  {
    std::shared_lock lock(mu_);
    if (auto m = allowed_.Lookup(dst)) {
      to = *m->value;
      whole = m->prefix.bits() == dst.BitLen();
    }
    source = source_;
  }
  // The device holds only the peers made so far, so a shorter prefix of one
  // of them (an exit's 0.0.0.0/0) may cover an address the source gives to
  // a peer not made yet: the source is asked unless the match is exact.
  if (!whole && source) {
    // A peer on demand: the source names the key and gives its settings.
    if (auto key = source->KeyFor(dst); key && key != to) {
      // Reached when the source names another key than the table did. If that peer exists already
      // it is not made again, and the table's answer stands.
      bool exists;
      {
        std::shared_lock lock(mu_);
        exists = FindLocked(*key) != nullptr;
      }
      if (!exists) {
        // The source is called with mu_ free, so it may take its time or call back into the
        // device.
        if (auto config = source->Config(*key)) {
          std::unique_lock lock(mu_);
          auto made = MakeSourcedLocked(*key, *config);
          if (!made) Verbose(fmt::format("peer on demand refused: {}", made.error().message()));
          // The table is asked again after the peer is made: the packet goes to it only if its own
          // allowed prefixes win for this address, and not on KeyFor's word alone.
          if (auto m = allowed_.Lookup(dst); m && *m->value == *key) to = *key;
        }
      }
    }
  }
  if (!to) {
    counters_.no_route.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // mu_ must be free here, because the core may call back into CoreEvent or CoreDeliver, which
  // lock it.
  core->Send(*to, packet);
}

void Device::FollowEvents() {
  packets_.AsyncNextEvent([this](base::Result<packet::DeviceEvent> e) { OnDeviceEvent(std::move(e)); });
}

void Device::OnDeviceEvent(base::Result<packet::DeviceEvent> e) {
  {
    if (!e.has_value()) {
      // The device may be gone once its task has ended: the hold is kept.
      auto hold = events_hold_;
      // An error, such as the one after the packet device is closed, ends the loop. Nothing of the
      // device may be used after this call.
      hold->Ended();
      return;
    }
    const packet::DeviceEvent event = e.value();
    switch (event) {
      case packet::DeviceEvent::kUp:
        if (auto st = Up(); !st) Error(fmt::format("bringing the device up: {}", st.error().message()));
        break;
      case packet::DeviceEvent::kDown:
        if (auto st = Down(); !st) Error(fmt::format("taking the device down: {}", st.error().message()));
        break;
      case packet::DeviceEvent::kMtuUpdate:
        Verbose(fmt::format("packet device MTU is now {}", packets_.Mtu()));
        break;
    }
    // The next event is asked for only after this one is handled, so an up and a down cannot
    // overtake each other.
    FollowEvents();
  }
}

// ---- the core's output ----

netip::AddrPort Device::TokenFor(const Endpoint& ep) {
  const EndpointBytes dst = ep.DstToBytes();
  const std::string_view b = dst.view();
  // Four or sixteen address bytes followed by a port in little-endian order: 6c ca is 0xca6c, port
  // 51820.
  if (b.size() == 6 || b.size() == 18) {
    const netip::Addr a = netip::Addr::FromBytes(b.substr(0, b.size() - 2));
    const std::uint16_t port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[b.size() - 2]) |
                                                          static_cast<std::uint8_t>(b[b.size() - 1]) << 8);
    // The length alone proves nothing. Bytes that merely happen to be 6 or 18 long do not agree
    // with DstIP and get a made-up token below.
    if (a.IsValid() && a == ep.DstIP()) return netip::AddrPort(a, port);
  }
  // An endpoint without an address form gets a name of its own that the
  // core uses like an address: in 100::/8 (never routed), one /64 each.
  // One with no bytes at all is named by its own identity.
  EndpointBytes name = dst;
  if (name.empty()) {
    // The object's address serves as its name, so two endpoints without bytes that exist together
    // get different tokens.
    const void* self = &ep;
    name.Push('@');
    name.Append(std::string_view(reinterpret_cast<const char*>(&self), sizeof self));
  }
  std::lock_guard lock(endpoints_mu_);
  if (auto it = synthetic_.find(name); it != synthetic_.end()) return it->second;
  // Drops the names that no peer uses at present. Tokens in by_token_ are kept, because the core
  // knows those peers by them.
  if (synthetic_.size() >= 2 * kMaxPeers) {
    for (auto it = synthetic_.begin(); it != synthetic_.end();) {
      it = by_token_.contains(it->second) ? std::next(it) : synthetic_.erase(it);
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  const std::uint64_t n = next_synthetic_++;
  // Writes the low 56 bits of n big-endian into bytes 1 to 7. n = 0x0102 sets byte 6 to 1 and byte
  // 7 to 2, which is 100:0:0:102::.
  for (int i = 0; i < 7; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (8 * (6 - i)));
  const netip::AddrPort token(netip::Addr::V6(bytes), 0);
  synthetic_.emplace(name, token);
  return token;
}

void Device::RememberEndpoint(const Key& peer, const netip::AddrPort& token, EndpointPtr ep) {
  // mu_ comes first and endpoints_mu_ second, as in SetEndpointLocked and RemovePeerLocked. Taking
  // them the other way round anywhere could deadlock.
  std::unique_lock lock(mu_);
  PeerInfo* p = FindLocked(peer);
  if (!p) return;
  std::lock_guard el(endpoints_mu_);
  // Several peers may share a token, so its entry goes only with its last user. A peer that stays
  // on its token keeps the count as it is and just renews the endpoint.
  if (p->token && *p->token != token) {
    auto it = by_token_.find(*p->token);
    if (it != by_token_.end() && --it->second.refs == 0) by_token_.erase(it);
  }
  auto& r = by_token_[token];
  if (!(p->token && *p->token == token)) ++r.refs;
  r.ep = ep;
  // With a shared token, the peer that took it last is credited with the bytes sent to it.
  r.counts = p->counts;
  p->token = token;
  p->endpoint = std::move(ep);
}

void Device::CoreSend(const netip::AddrPort& to, Bytes datagram) {
  EndpointPtr ep;
  std::shared_ptr<PeerCounts> counts;
  {
    // Never mu_ here: the core may send while the text interface holds it.
    std::lock_guard lock(endpoints_mu_);
    if (auto it = by_token_.find(to); it != by_token_.end()) {
      ep = it->second.ep;
      counts = it->second.counts;
    }
  }
  // The endpoint the current datagram came with wins over the stored one. This is how an answer
  // reaches a sender that no peer has been tied to yet; in that case there are no counts to add
  // to.
  if (t_receiving && t_receiving->device == this && t_receiving->token == to) ep = *t_receiving->endpoint;
  if (!ep) {
    counters_.send_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (SendBatch* b = CurrentBatch(); b && b->device == this && datagram.size() <= packet::kBufferSize) {
    // One call of the bind serves one endpoint, so a change of endpoint sends the waiting
    // datagrams first.
    if (b->n > 0 && b->ep != ep) FlushBatch(*b);
    std::uint8_t* at = b->storage.data() + b->n * packet::kBufferSize;
    std::memcpy(at, datagram.data(), datagram.size());
    b->spans[b->n++] = std::span<const std::uint8_t>(at, datagram.size());
    b->bytes += datagram.size();
    b->ep = std::move(ep);
    b->counts = std::move(counts);
    if (b->n == SendBatch::kMax) FlushBatch(*b);
    return;
  }
  const std::span<const std::uint8_t> one[] = {datagram};
  if (auto st = bind_.Send(one, *ep, 0); !st) {
    counters_.send_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Bytes count as sent only once the bind has accepted them; FlushBatch does the same for a
  // batch.
  if (counts) counts->tx.fetch_add(datagram.size(), std::memory_order_relaxed);
}

void Device::FlushBatch(SendBatch& b) {
  if (b.n == 0) return;
  if (auto st = bind_.Send(std::span(b.spans).first(b.n), *b.ep, 0); !st) {
    // A failed call counts all datagrams of the batch as failed, since the bind reports one status
    // for the lot.
    counters_.send_failed.fetch_add(b.n, std::memory_order_relaxed);
  } else if (b.counts) {
    b.counts->tx.fetch_add(b.bytes, std::memory_order_relaxed);
  }
  b.n = 0;
  b.bytes = 0;
  // Releases the endpoint and the counts, as the thread's batch may lie unused for long.
  b.ep.reset();
  b.counts.reset();
}

void Device::CoreDeliver(const Key& peer, Bytes packet) {
  const netip::Addr src = PacketAddr(packet, true);
  bool ok = false;
  if (src.IsValid()) {
    std::shared_lock lock(mu_);
    if (auto m = allowed_.Lookup(src)) ok = *m->value == peer;
  }
  if (!ok) {
    counters_.bad_source.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The packet lies in the receive buffer, which is ours to hand on.
  std::span<std::uint8_t> p(const_cast<std::uint8_t*>(packet.data()), packet.size());
  if (t_receiving && t_receiving->device == this && t_receiving->coalesce) {
    // The inbound drain merges runs of a TCP flow into one segment for the
    // device to take in one write; anything else goes out in order.
    if (!coalescer_) coalescer_.emplace();
    auto offer = coalescer_->Add(p);
    // The held segment has to leave before this packet can be taken up, so it is written and the
    // packet is offered again.
    if (offer == packet::TcpCoalescer::Offer::kTakeFirst) {
      WriteCoalesced();
      offer = coalescer_->Add(p);
    }
    if (offer == packet::TcpCoalescer::Offer::kJoined) return;
    // A packet that cannot be merged must not overtake the held segment, which therefore goes out
    // before it.
    WriteCoalesced();
  }
  const std::span<std::uint8_t> one[] = {p};
  auto n = packets_.Write(one, 0);
  if (!n || *n != 1) counters_.write_failed.fetch_add(1, std::memory_order_relaxed);
}

void Device::WriteCoalesced() {
  auto segment = coalescer_->Take();
  if (!segment) return;
  bool ok;
  // A segment that nothing was merged into has no offload and goes out as an ordinary packet.
  if (segment->offload.gso == packet::Gso::kNone) {
    const std::span<std::uint8_t> one[] = {segment->bytes};
    auto n = packets_.Write(one, 0);
    ok = n && *n == 1;
  } else {
    ok = static_cast<bool>(packets_.WriteSegment(segment->bytes, segment->offload));
  }
  if (!ok) counters_.write_failed.fetch_add(1, std::memory_order_relaxed);
}

void Device::CoreEvent(const Event& e) {
  // The context counts only when the event's source is the datagram being handled; otherwise the
  // event must not take over its size or endpoint.
  const ReceiveContext* ctx =
      t_receiving && t_receiving->device == this && t_receiving->token == e.source ? t_receiving : nullptr;
  std::shared_ptr<PeerCounts> counts;
  bool same_endpoint = false;
  {
    std::shared_lock lock(mu_);
    if (PeerInfo* p = FindLocked(e.peer)) {
      counts = p->counts;
      // Spares the usual case, a peer that has not moved, the exclusive lock that RememberEndpoint
      // takes.
      same_endpoint = ctx && p->token && *p->token == e.source && p->endpoint == *ctx->endpoint;
    }
  }
  // The peer was removed while the core was still working for it, so there is nothing to update.
  if (!counts) return;
  const bool authenticated = e.kind != Event::Kind::kHandshakeAsResponder;
  if (authenticated && ctx) {
    counts->rx.fetch_add(ctx->size, std::memory_order_relaxed);
    // Must come after the shared lock above is released, because RememberEndpoint locks mu_
    // exclusively.
    if (!same_endpoint) RememberEndpoint(e.peer, e.source, *ctx->endpoint);
  }
  switch (e.kind) {
    case Event::Kind::kInitiationAccepted:
      if (ctx) (*ctx->endpoint)->InitiationMessagePublicKey(e.peer);
      break;
    case Event::Kind::kAuthenticated:
      if (ctx) (*ctx->endpoint)->FromPeer(e.peer);
      break;
    case Event::Kind::kHandshakeAsInitiator:
      if (ctx) (*ctx->endpoint)->FromPeer(e.peer);
      counts->last_handshake_ns.store(Ns(clock_.Now()));
      if (options_.handshake_completed_initiator) options_.handshake_completed_initiator->Add(1);
      Verbose(fmt::format("handshake completed as initiator with peer {}", e.peer.Base64()));
      break;
    case Event::Kind::kHandshakeAsResponder:
      counts->last_handshake_ns.store(Ns(clock_.Now()));
      if (options_.handshake_completed_responder) options_.handshake_completed_responder->Add(1);
      Verbose(fmt::format("handshake completed as responder with peer {}", e.peer.Base64()));
      break;
  }
}

// Called by the core for a key it does not know. It returns nullopt on success too:
// MakeSourcedLocked has put the peer into the core by then, and a returned config would offer it a
// second time. It locks mu_ itself, so the core must not be receiving under that lock.
std::optional<PeerConfig> Device::CoreLookup(const Key& key) {
  PeerSource* source;
  {
    std::shared_lock lock(mu_);
    source = source_;
  }
  if (!source) return std::nullopt;
  auto config = source->Config(key);
  if (!config) return std::nullopt;
  std::unique_lock lock(mu_);
  if (FindLocked(key)) return std::nullopt;  // made meanwhile: the core has it
  auto made = MakeSourcedLocked(key, *config);
  if (!made) {
    Verbose(fmt::format("peer on demand refused: {}", made.error().message()));
    return std::nullopt;
  }
  // MakeSourcedLocked added it to the core already.
  return std::nullopt;
}

// ---- peers ----

Device::PeerInfo* Device::FindLocked(const Key& key) const {
  // The records are held by pointer, so one stays in place while other peers come and go. The
  // result is good only until mu_ is released or the peer is removed.
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second.get();
}

// The key must not be in peers_ yet, since emplace does not replace an entry. The core is asked
// first, so a refusal leaves nothing behind in the table.
base::Result<Device::PeerInfo*> Device::AddPeerLocked(const Key& key) {
  if (peers_.size() >= kMaxPeers) return base::Fail(IpcFail(ENOSPC, "wireguard: too many peers"));
  auto info = std::make_unique<PeerInfo>();
  info->key = key;
  if (auto core = CurrentCore()) {
    if (auto st = core->AddPeer(PeerConfig{key, {}, std::nullopt, seconds(0)}); !st) {
      return base::Fail(IpcFail(EINVAL, st.error().message()));
    }
  }
  PeerInfo* raw = info.get();
  peers_.emplace(key, std::move(info));
  return raw;
}

void Device::RemovePeerLocked(const Key& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  // Has to come before the erase, because ClearAllowedLocked finds the peer through peers_. `key`
  // must not refer into the map entry either: it is used once more after the entry is gone.
  ClearAllowedLocked(key);
  {
    std::lock_guard el(endpoints_mu_);
    if (it->second->token) {
      auto t = by_token_.find(*it->second->token);
      if (t != by_token_.end() && --t->second.refs == 0) by_token_.erase(t);
    }
  }
  peers_.erase(it);
  if (auto core = CurrentCore()) core->RemovePeer(key);
}

base::Status Device::AddAllowedLocked(PeerInfo& p, const netip::Prefix& prefix) {
  const netip::Prefix masked = prefix.Masked();
  if (const Key* owner = allowed_.Get(masked)) {
    if (*owner == p.key) return base::Ok();
    // A prefix has one owner, and the newest wins: the insert below overwrites the old owner,
    // whose count goes down here. Since a takeover adds no entry, the size limit applies only to
    // new prefixes.
    if (PeerInfo* old = FindLocked(*owner)) --old->allowed;
  } else if (allowed_.Size() >= kMaxAllowedPrefixes) {
    return base::Fail(IpcFail(ENOSPC, "wireguard: too many allowed prefixes"));
  }
  allowed_.Insert(masked, p.key);
  ++p.allowed;
  return base::Ok();
}

void Device::ClearAllowedLocked(const Key& key) {
  PeerInfo* p = FindLocked(key);
  if (!p || p->allowed == 0) return;
  // Collected first and removed afterwards, so the table does not change while ForEach walks it.
  std::vector<netip::Prefix> gone;
  allowed_.ForEach([&](const netip::Prefix& pre, const Key& k) {
    if (k == key) gone.push_back(pre);
  });
  for (const auto& pre : gone) allowed_.Remove(pre);
  p->allowed = 0;
}

base::Status Device::SetEndpointLocked(PeerInfo& p, std::string_view text) {
  auto ep = bind_.ParseEndpoint(text);
  if (!ep || !*ep) return base::Fail(BadValue("endpoint"));
  // Called before endpoints_mu_ is locked below, since TokenFor takes that lock itself.
  const netip::AddrPort token = TokenFor(**ep);
  {
    std::lock_guard el(endpoints_mu_);
    if (p.token && *p.token != token) {
      auto it = by_token_.find(*p.token);
      if (it != by_token_.end() && --it->second.refs == 0) by_token_.erase(it);
    }
    auto& r = by_token_[token];
    if (!(p.token && *p.token == token)) ++r.refs;
    r.ep = *ep;
    r.counts = p.counts;
  }
  p.token = token;
  p.endpoint = *ep;
  // The core knows just the token; CoreSend turns it back into the endpoint.
  if (auto core = CurrentCore()) core->SetEndpoint(p.key, token);
  return base::Ok();
}

base::Status Device::ConfigureCoreLocked(PeerInfo& p) {
  // Without a core there is nothing to do: the values stay in the peer's record, and SetPrivateKey
  // passes them to the next core.
  if (auto core = CurrentCore()) {
    if (auto st = core->Configure(p.key, p.preshared, p.keepalive); !st) {
      return base::Fail(IpcFail(EINVAL, st.error().message()));
    }
  }
  return base::Ok();
}

base::Result<Device::PeerInfo*> Device::MakeSourcedLocked(const Key& key, const SourcedPeer& config) {
  if (private_key_) {
    // A peer with the device's own public key would be a tunnel to itself; BeginPeer and
    // SetPrivateKey keep such a peer out as well.
    if (auto pub = private_key_->Public(); pub && *pub == key) return base::Fail("wireguard: a peer with our own key");
  }
  auto made = AddPeerLocked(key);
  if (!made) return made;
  PeerInfo& p = **made;
  for (const auto& pre : config.allowed) {
    if (auto st = AddAllowedLocked(p, pre); !st) {
      // Takes the half-made peer out of the table and the core again, so the caller finds either a
      // configured peer or none.
      RemovePeerLocked(key);
      return base::Fail(st.error());
    }
  }
  p.preshared = config.preshared;
  p.keepalive = config.persistent_keepalive;
  // Without an endpoint in the config, the key's hex form is offered to the bind as text. A bind
  // that addresses peers by key gets an endpoint from it at once; a refusal by others is ignored.
  const std::string text = config.endpoint ? *config.endpoint : key.Hex();
  if (auto st = SetEndpointLocked(p, text); !st) {
    // Without an endpoint the peer learns one from its first authenticated
    // packet.
    if (config.endpoint) Verbose("peer on demand: its endpoint text was refused");
  }
  if (auto st = ConfigureCoreLocked(p); !st) {
    RemovePeerLocked(key);
    return base::Fail(st.error());
  }
  return &p;
}

void Device::SetPeerSource(PeerSource* source) {
  std::unique_lock lock(mu_);
  // Route, CoreLookup and Resync copy this pointer under mu_ and use it after releasing the lock,
  // so a replaced source must stay alive until such calls are over.
  source_ = source;
}

base::Status Device::Resync(const Key& key) {
  PeerSource* source;
  {
    std::shared_lock lock(mu_);
    source = source_;
    if (!FindLocked(key)) return base::Fail("wireguard: no such peer");
  }
  // No source at all counts like a source that no longer knows the key: the peer is removed below.
  std::optional<SourcedPeer> config = source ? source->Config(key) : std::nullopt;
  std::unique_lock lock(mu_);
  // Looked up again because the peer may have been removed while mu_ was free for the source; then
  // nothing is left to do.
  PeerInfo* p = FindLocked(key);
  if (!p) return base::Ok();
  if (!config) {
    RemovePeerLocked(key);
    Verbose(fmt::format("peer {} is gone from the source; removed", key.Base64()));
    return base::Ok();
  }
  ClearAllowedLocked(key);
  for (const auto& pre : config->allowed) {
    if (auto st = AddAllowedLocked(*p, pre); !st) return st;
  }
  p->preshared = config->preshared;
  p->keepalive = config->persistent_keepalive;
  // Without an endpoint in the config, the one learned from the peer's packets stays.
  if (config->endpoint) {
    if (auto st = SetEndpointLocked(*p, *config->endpoint); !st) return st;
  }
  return ConfigureCoreLocked(*p);
}

base::Status Device::ForceHandshake(const Key& key) {
  {
    std::unique_lock lock(mu_);
    PeerInfo* p = FindLocked(key);
    if (!p) return base::Fail("wireguard: no such peer");
    const auto now = clock_.Now();
    // A call too soon after the last one reports success without a new initiation, so callers can
    // repeat it freely.
    if (p->forced && now - p->last_forced < kForceHandshakeInterval) return base::Ok();
    p->forced = true;
    p->last_forced = now;
  }
  if (auto core = CurrentCore()) core->Initiate(key);
  return base::Ok();
}

// Groups all prefixes in one walk of the table. Peers and IpcGet use it so that they need not walk
// the whole table once per peer, as StatsLocked does when asked for prefixes.
std::unordered_map<Key, std::vector<netip::Prefix>, KeyHash> Device::AllowedByPeerLocked() const {
  std::unordered_map<Key, std::vector<netip::Prefix>, KeyHash> out;
  allowed_.ForEach([&](const netip::Prefix& pre, const Key& k) { out[k].push_back(pre); });
  return out;
}

PeerStats Device::StatsLocked(const PeerInfo& p, bool with_allowed) const {
  PeerStats s;
  s.public_key = p.key;
  s.preshared = p.preshared;
  if (p.endpoint) s.endpoint = p.endpoint->DstToString();
  // A peer without a handshake has 0 here, which reads as the epoch.
  s.last_handshake = base::TimePoint(nanoseconds(p.counts->last_handshake_ns.load()));
  s.tx_bytes = p.counts->tx.load();
  s.rx_bytes = p.counts->rx.load();
  s.persistent_keepalive = p.keepalive;
  if (with_allowed && p.allowed > 0) {
    allowed_.ForEach([&](const netip::Prefix& pre, const Key& k) {
      if (k == p.key) s.allowed.push_back(pre);
    });
  }
  return s;
}

std::optional<PeerStats> Device::Stats(const Key& key) const {
  std::shared_lock lock(mu_);
  const PeerInfo* p = FindLocked(key);
  if (!p) return std::nullopt;
  return StatsLocked(*p, true);
}

std::vector<PeerStats> Device::Peers() const {
  std::shared_lock lock(mu_);
  std::vector<PeerStats> out;
  out.reserve(peers_.size());
  auto allowed = AllowedByPeerLocked();
  for (const auto& [k, p] : peers_) {
    out.push_back(StatsLocked(*p, false));
    // Indexing makes an empty list for a peer that owns no prefix.
    out.back().allowed = std::move(allowed[k]);
  }
  return out;
}

// ---- the text interface ----

base::Status Device::SetPrivateKey(const Key& key) {
  // Runs under IpcSet's exclusive lock. Setting the same key again does nothing, so running
  // sessions are kept.
  if (private_key_ && *private_key_ == key) return base::Ok();
  if (key.IsZero()) {
    private_key_.reset();
    // The peers stay in peers_, without a core, until another key is set.
    core_.store(nullptr);
    return base::Ok();
  }
  CoreOptions co;
  co.private_key = key;
  co.clock = &clock_;
  co.output = output_.get();
  co.index_source = options_.index_source;
  // The core calls back into this device, so it must not outlive it; Close drops it before the
  // members go.
  co.lookup = [this](const Key& k) { return CoreLookup(k); };
  auto core = Core::Make(std::move(co));
  if (!core) return base::Fail(BadValue("private_key"));
  std::shared_ptr<Core> fresh(std::move(*core));
  // A peer holding our own new key goes.
  if (FindLocked(fresh->PublicKey())) RemovePeerLocked(fresh->PublicKey());
  for (auto& [k, p] : peers_) {
    // The token goes along, so the new core can reach the peers at their known endpoints without
    // waiting for a packet from them.
    PeerConfig pc{k, p->preshared, p->token, p->keepalive};
    if (auto st = fresh->AddPeer(pc); !st) Error(fmt::format("re-adding a peer: {}", st.error().message()));
  }
  private_key_ = key;
  fresh->SetUnderLoad(options_.force_under_load);
  // Published only when its peers are in. Drains that still hold the old core finish their work
  // with it.
  core_.store(std::move(fresh));
  return base::Ok();
}

base::Status Device::SetListenPort(std::uint16_t port) {
  listen_port_ = port;
  // While down the port is just remembered; Up opens the bind with it.
  if (!up_) return base::Ok();
  IgnoreFailure(bind_.Close(), "reopening on the new port reports what matters");
  auto opened = bind_.Open(port);
  if (!opened) {
    // The old port is closed already and the new one would not open, so the device really is down
    // now and a later Up may try again.
    up_ = false;
    return base::Fail(IpcFail(EADDRINUSE, "wireguard: cannot listen on the new port"));
  }
  if (fwmark_ != 0) IgnoreFailure(bind_.SetMark(fwmark_), "the mark is set again on the next change");
  bound_port_ = opened->port;
  ++bind_generation_;
  // Their tasks start on the group's strand, after this.
  StartReceivers(std::move(opened->receivers));
  return base::Ok();
}

base::Status Device::ApplyDeviceKey(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = ParseHexKey(value);
    if (!k) return base::Fail(BadValue(key));
    return SetPrivateKey(*k);
  }
  if (key == "listen_port") {
    auto port = ParseNumber<std::uint16_t>(value);
    if (!port) return base::Fail(BadValue(key));
    return SetListenPort(*port);
  }
  if (key == "fwmark") {
    auto mark = ParseNumber<std::uint32_t>(value);
    if (!mark) return base::Fail(BadValue(key));
    // Stored while down as well; Up and SetListenPort apply it after opening the bind.
    fwmark_ = *mark;
    if (up_) {
      if (auto st = bind_.SetMark(*mark); !st) return base::Fail(IpcFail(EIO, "wireguard: cannot set the mark"));
    }
    return base::Ok();
  }
  if (key == "replace_peers") {
    auto b = ParseBool(value);
    if (!b) return base::Fail(BadValue(key));
    if (*b) {
      // The keys are copied first, because RemovePeerLocked erases from the map this loop walks.
      std::vector<Key> all;
      for (auto& [k, p] : peers_) all.push_back(k);
      for (const auto& k : all) RemovePeerLocked(k);
    }
    return base::Ok();
  }
  return base::Fail(IpcFail(EINVAL, fmt::format("wireguard: unknown device key {:?}", key)));
}

// Finds or makes the section's peer when the first line needs it, and not at public_key, since
// update_only and remove may still follow and change the outcome. It can succeed without a peer,
// so callers must test st.skip before they use FindLocked's result.
base::Status Device::BeginPeer(IpcState& st) {
  if (st.resolved || st.skip) return base::Ok();
  st.resolved = true;
  if (FindLocked(st.key)) return base::Ok();
  if (st.update_only) {
    st.skip = true;
    return base::Ok();
  }
  if (private_key_) {
    if (auto pub = private_key_->Public(); pub && *pub == st.key) {
      // Our own key names no peer.
      st.skip = true;
      return base::Ok();
    }
  }
  auto made = AddPeerLocked(st.key);
  if (!made) return base::Fail(made.error());
  Verbose(fmt::format("peer {} added", st.key.Base64()));
  return base::Ok();
}

base::Status Device::ApplyPeerKey(IpcState& st, std::string_view key, std::string_view value) {
  if (key == "update_only") {
    auto b = ParseBool(value);
    if (!b) return base::Fail(BadValue(key));
    // Has an effect only before a line that needs the peer; later the decision has been made.
    if (!st.resolved) st.update_only = *b;
    return base::Ok();
  }
  if (key == "remove") {
    auto b = ParseBool(value);
    if (!b) return base::Fail(BadValue(key));
    if (*b) {
      RemovePeerLocked(st.key);
      // The later lines of the section are still checked but change nothing, and cannot bring the
      // peer back.
      st.skip = true;
      st.resolved = true;
    }
    return base::Ok();
  }
  // Every other key is checked before it is applied, also for a peer that
  // is skipped.
  if (key == "preshared_key") {
    auto k = ParseHexKey(value);
    if (!k) return base::Fail(BadValue(key));
    if (auto s = BeginPeer(st); !s || st.skip) return s;
    PeerInfo* p = FindLocked(st.key);
    p->preshared = *k;
    return ConfigureCoreLocked(*p);
  }
  if (key == "endpoint") {
    if (auto s = BeginPeer(st); !s) return s;
    // The peer is skipped, but a malformed endpoint is still an error.
    if (st.skip) return bind_.ParseEndpoint(value) ? base::Ok() : base::Status(base::Fail(BadValue(key)));
    return SetEndpointLocked(*FindLocked(st.key), value);
  }
  if (key == "persistent_keepalive_interval") {
    auto n = ParseNumber<std::uint16_t>(value);
    if (!n) return base::Fail(BadValue(key));
    if (auto s = BeginPeer(st); !s || st.skip) return s;
    PeerInfo* p = FindLocked(st.key);
    p->keepalive = seconds(*n);
    return ConfigureCoreLocked(*p);
  }
  if (key == "replace_allowed_ips") {
    auto b = ParseBool(value);
    if (!b) return base::Fail(BadValue(key));
    if (auto s = BeginPeer(st); !s || st.skip) return s;
    if (*b) ClearAllowedLocked(st.key);
    return base::Ok();
  }
  if (key == "allowed_ip") {
    auto pre = netip::Prefix::Parse(value);
    if (!pre) return base::Fail(BadValue(key));
    if (auto s = BeginPeer(st); !s || st.skip) return s;
    return AddAllowedLocked(*FindLocked(st.key), *pre);
  }
  if (key == "protocol_version") {
    if (value != "1") return base::Fail(BadValue(key));
    return BeginPeer(st);
  }
  return base::Fail(IpcFail(EINVAL, fmt::format("wireguard: unknown peer key {:?}", key)));
}

base::Status Device::ApplyLine(IpcState& st, std::string_view key, std::string_view value) {
  if (key == "public_key") {
    auto k = ParseHexKey(value);
    if (!k) return base::Fail(BadValue(key));
    if (st.in_peer) {
      // Finishes the section before this one, so that a section made of a public_key line alone
      // still adds its peer.
      if (auto s = BeginPeer(st); !s) return s;
    }
    st = IpcState{};
    st.in_peer = true;
    st.key = *k;
    return base::Ok();
  }
  // Once a public_key line has come, device keys are no longer recognised, so they have to stand
  // at the top of the text.
  if (!st.in_peer) return ApplyDeviceKey(key, value);
  return ApplyPeerKey(st, key, value);
}

base::Status Device::IpcSet(std::string_view text) {
  // Held for the whole text, so readers do not see a half-applied configuration. Lines are applied
  // as they are read: an error stops at its line, and the lines before it stay in force.
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail(IpcFail(ENODEV, "wireguard: device is closed"));
  IpcState st;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An empty line ends the configuration, and anything after it is ignored.
    if (line.empty()) break;
    if (line.size() > kMaxIpcLine) return base::Fail(IpcFail(EINVAL, "wireguard: a configuration line is too long"));
    // Splits at the first '=', so a value may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(IpcFail(EINVAL, "wireguard: a configuration line has no '='"));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (auto s = ApplyLine(st, key, value); !s) {
      Error(fmt::format("configuration: {}", s.error().message()));
      return s;
    }
  }
  // No public_key line follows the last section, so its peer is settled here.
  if (st.in_peer) return BeginPeer(st);
  return base::Ok();
}

// The text contains the private key and the preshared keys in clear, so it must not go to a log.
// IpcSet does not take it back as it is: the handshake times and byte counts are unknown keys
// there.
std::string Device::IpcGet() const {
  std::shared_lock lock(mu_);
  std::string out;
  if (private_key_) out += fmt::format("private_key={}\n", private_key_->Hex());
  const std::uint16_t port = up_ ? bound_port_ : listen_port_;
  if (up_ || port != 0) out += fmt::format("listen_port={}\n", port);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  auto allowed = AllowedByPeerLocked();
  for (const auto& [k, p] : peers_) {
    PeerStats s = StatsLocked(*p, false);
    s.allowed = std::move(allowed[k]);
    out += fmt::format("public_key={}\npreshared_key={}\nprotocol_version=1\n", k.Hex(), s.preshared.Hex());
    if (!s.endpoint.empty()) out += fmt::format("endpoint={}\n", s.endpoint);
    const auto ns = Ns(s.last_handshake);
    // Splits nanoseconds since the epoch into seconds and a rest: 1700000000123000000 gives
    // 1700000000 and 123000000.
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1'000'000'000,
                       ns % 1'000'000'000);
    out += fmt::format("tx_bytes={}\nrx_bytes={}\npersistent_keepalive_interval={}\n", s.tx_bytes, s.rx_bytes,
                       s.persistent_keepalive.count());
    for (const auto& pre : s.allowed) out += fmt::format("allowed_ip={}\n", pre.ToString());
  }
  return out;
}

}  // namespace kestramar::wireguard
