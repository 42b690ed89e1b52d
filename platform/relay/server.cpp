#include "platform/relay/server.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/task_group.h"
#include "platform/http/byte_stream.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/netip/netip.h"
#include "platform/relay/key_hash.h"
#include "platform/relay/verifier.h"

namespace kestramar::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A quiet client's reads (an Auth, a Ping) use a small buffer given back
// at once; a client whose read filled it reads 16 KiB at a time and keeps
// that buffer, and its stream its record buffers, until the sweep finds it
// quiet. A buffer held from one read to the next by every client would
// stay behind as a hole in the heap once freed, between objects that live
// as long as their connections.
constexpr std::size_t kSmallRead = 2 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

// How long a busy client's writer waits for more frames before it writes:
// at most these turns of its loop, until this much is queued.
constexpr int kGatherTurns = 3;
constexpr std::size_t kGatherBytes = 48 * 1024;
constexpr std::size_t kGatherFrames = 64;

// When each of a client's peers was last seen or told about. Made at the
// first entry: most clients never need one.
using KeyTimes = std::unordered_map<Key, std::int64_t, KeyHash>;
KeyTimes& Made(std::unique_ptr<KeyTimes>& times) {
  if (!times) times = std::make_unique<KeyTimes>();
  return *times;
}
// Drops the entry seen or told about longest ago (the tables are small and
// bounded, so a walk serves).
void EraseOldest(KeyTimes& times) {
  auto oldest = std::min_element(times.begin(), times.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest != times.end()) times.erase(oldest);
}

std::string SourceIp(const std::string& remote) {
  auto ap = netip::AddrPort::Parse(remote);
  std::string ip = ap ? ap->addr().ToString() : remote;
  // Kept for the connection's life: in the string itself when short.
  ip.shrink_to_fit();
  return ip;
}

bool HasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (auto v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      if (base::ToLower(base::TrimSpace(v.substr(start, comma - start))) == token) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace

struct Session;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  ServerOptions opts;
  Key public_key{};
  std::unique_ptr<Verifier> verifier;
  std::unique_ptr<base::TaskGroup> group;
  std::array<std::atomic<std::uint64_t>, static_cast<int>(Counter::kCount_)> counters{};

  mutable std::shared_mutex clients_mu;
  std::unordered_map<Key, std::shared_ptr<Session>, KeyHash> clients;

  mutable std::mutex sessions_mu;
  std::condition_variable sessions_cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  bool closing = false;
  base::Timer sweep_timer;
  std::atomic<std::size_t> rechecks_running{0};

  // Those blocked in WaitUntil, woken by Changed().
  std::atomic<int> watchers{0};
  std::mutex watch_mu;
  std::condition_variable watch_cv;

  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(opts.clock->Now().time_since_epoch()).count();
  }
  static std::int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }
  // Sequentially consistent on both sides (the count here, the waiters in
  // WaitUntil), so that either a waiter sees the new count or this sees
  // the waiter, without a fence of its own on every relayed frame.
  void Bump(Counter c) {
    counters[static_cast<int>(c)].fetch_add(1, std::memory_order_seq_cst);
    if (watchers.load(std::memory_order_seq_cst) != 0) Notify();
  }
  void Notify() {
    { std::lock_guard lock(watch_mu); }
    watch_cv.notify_all();
  }

  // Wakes the waiters of WaitUntil after a change they may look at. Called
  // holding none of the server's locks (a waiter's condition takes them).
  // The fence pairs with the one in WaitUntil: either the waiter sees the
  // change or this sees the waiter.
  void Changed() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (watchers.load(std::memory_order_relaxed) != 0) Notify();
  }

  std::shared_ptr<Session> Find(const Key& k) const {
    std::shared_lock lock(clients_mu);
    auto it = clients.find(k);
    return it == clients.end() ? nullptr : it->second;
  }

  void ArmSweep();
  void Sweep();
  void StartRecheck(const std::shared_ptr<Session>& s);
  void Remove(const std::shared_ptr<Session>& s);
};

// A client's reader and writer are coroutines only while they have work:
// the reader, until a read leaves nothing more to take, then it waits for
// bytes with a plain callback that starts it again; the writer, from the
// first frame queued until the queue is empty. An idle client so holds
// neither coroutine frame, only its wait on the stream.
struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<Server::Impl> srv;
  http::ByteStreamPtr stream;  // never reset: its executor is the session's
  std::string source_ip;
  Challenge challenge{};
  FrameReader reader{kMaxAuthLength};
  std::vector<char> buf;
  // On the stream's executor: the reader waits for bytes, holding no
  // buffer it uses; the stream keeps its buffers between operations.
  bool waiting_read = false;
  bool busy = false;
  std::string out;            // the writer's: what it is writing now

  std::int64_t connected_at = 0;
  std::atomic<std::int64_t> last_recv{0}, last_send{0}, write_started{0}, next_recheck{0};
  std::atomic<bool> admitted{false}, closing{false}, rechecking{false};
  Key key{};

  // The outgoing queue, filled from any loop.
  std::mutex mu;
  std::string pending;
  std::size_t pending_frames = 0;
  bool close_after_flush = false;
  std::unique_ptr<KeyTimes> recent_senders;  // who sent to this client
  // Under mu: a writer runs or is about to; the reader has not ended (it
  // reads, or waits for bytes); both have ended and the session is gone,
  // so that nothing starts a writer again.
  bool writing = false;
  bool reading = true;
  bool ended = false;

  // Only the reader's: when each absent destination was last told about.
  std::unique_ptr<KeyTimes> absent_notices;

  Session(std::shared_ptr<Server::Impl> s, http::ByteStreamPtr st, std::string src)
      : srv(std::move(s)), stream(std::move(st)), source_ip(std::move(src)) {
    // Set before the sweep can see this session (it is listed once
    // constructed), so that a sweep then never takes it for one that
    // has waited since time zero for its Auth.
    connected_at = srv->Now();
    last_recv = last_send = connected_at;
  }

  const ServerLimits& L() const { return srv->opts.limits; }
  asio::any_io_executor Executor() const { return stream->get_executor(); }

  // Starts the writer unless one runs; under mu, so posted (a coroutine
  // spawned on its own loop would start at once, and take mu).
  void WakeLocked() {
    if (writing || ended) return;
    writing = true;
    asio::post(Executor(), [self = shared_from_this()] {
      asio::co_spawn(self->Executor(), self->WriteLoop(), [self](std::exception_ptr e) { self->WriterEnded(e != nullptr); });
    });
  }

  // Whether a frame of `size` bytes fits the queue; under mu.
  bool FitsLocked(std::size_t size, bool bounded) const {
    if (close_after_flush) return false;
    return !bounded || (pending_frames < L().queue_frames && pending.size() + size <= L().queue_bytes);
  }

  // Queues one frame; a bounded one is dropped (false) at a full queue.
  bool Enqueue(std::string_view frame, bool bounded) {
    std::lock_guard lock(mu);
    if (!FitsLocked(frame.size(), bounded)) return false;
    pending.append(frame);
    ++pending_frames;
    last_send.store(srv->Now(), std::memory_order_relaxed);
    WakeLocked();
    return true;
  }

  // Builds the Recv straight into the queue, and notes the sender. The
  // counts move once the queue's lock is let go (a waiter on them may
  // look at the queues).
  void EnqueueRecv(const Key& src, std::string_view datagram) {
    const std::int64_t now = srv->Now();
    if (!QueueRecv(src, datagram, now)) {
      srv->Bump(Counter::kQueueDrops);
      return;
    }
    srv->Bump(Counter::kRelayed);
  }

  bool QueueRecv(const Key& src, std::string_view datagram, std::int64_t now) {
    std::lock_guard lock(mu);
    if (!FitsLocked(kHeaderBytes + 32 + datagram.size(), true)) return false;
    AppendPacket(pending, FrameType::kRecv, src, datagram);
    ++pending_frames;
    last_send.store(now, std::memory_order_relaxed);
    WakeLocked();
    KeyTimes& senders = Made(recent_senders);
    auto [it, fresh] = senders.try_emplace(src, now);
    if (!fresh) {
      it->second = now;
    } else if (senders.size() > L().recent_senders_tracked) {
      EraseOldest(senders);
    }
    return true;
  }

  // Sends Refuse and closes once it is written.
  void RefuseAndClose(RefuseReason reason, std::string_view text) {
    std::string frame;
    AppendRefuse(frame, reason, text);
    std::lock_guard lock(mu);
    if (close_after_flush) return;
    pending.append(frame);
    close_after_flush = true;
    WakeLocked();
  }

  // Closes at once, from any thread.
  void CloseNow() {
    // Set at once, so that a sweep does not count this client twice.
    closing = true;
    asio::post(Executor(), [self = shared_from_this()] {
      if (self->stream) self->stream->Close();
    });
  }

  void Start(std::string buffered) {
    randombytes_buf(challenge.data(), challenge.size());
    reader.Feed(buffered);
    {
      std::lock_guard lock(mu);
      pending = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ";
      pending += kUpgradeToken;
      pending += "\r\nConnection: Upgrade\r\n\r\n";
      AppendHello(pending, srv->public_key, challenge);
      WakeLocked();
    }
    StartReader(false);
  }

  void StartReader(bool after_wait) {
    asio::co_spawn(Executor(), ReadLoop(after_wait), [self = shared_from_this()](std::exception_ptr, bool waits) {
      if (!waits) self->ReaderEnded();
    });
  }

  // The reader waits for bytes without a coroutine, and starts again once
  // they come.
  void WaitForBytes() {
    waiting_read = true;
    stream->AsyncWaitRead([self = shared_from_this()](error_code ec) {
      self->waiting_read = false;
      if (ec) {
        self->ReaderEnded();
      } else {
        self->StartReader(true);
      }
    });
  }

  void ReaderEnded() {
    bool flushing, last;
    {
      std::lock_guard lock(mu);
      // A Refuse still queued is written before the writer closes.
      flushing = close_after_flush;
      reading = false;
      last = !writing && !ended;
      ended = ended || last;
    }
    if (!flushing) CloseNow();
    if (last) srv->Remove(shared_from_this());
  }

  // The writer let go of `writing` as it saw the queue empty, under mu;
  // one that failed on its way out did not.
  void WriterEnded(bool failed) {
    bool last;
    {
      std::lock_guard lock(mu);
      if (failed) writing = false;
      last = !reading && !writing && !ended;
      ended = ended || last;
    }
    if (last) srv->Remove(shared_from_this());
  }

  // Whether the queue is worth a write now: long enough, or to be
  // flushed before a close.
  bool Gathered() {
    std::lock_guard lock(mu);
    return pending.empty() || closing || close_after_flush || pending.size() >= kGatherBytes ||
           pending_frames >= kGatherFrames;
  }

  // Runs until the queue is empty: then the writer ends (and the next
  // frame queued starts it again), or closes the connection after a
  // Refuse.
  base::Task<void> WriteLoop() {
    for (;;) {
      // A busy client's short queue waits a few turns of the loop for more
      // frames (a sender's reader on this loop handles a record a turn),
      // so that it is sent fewer, larger writes: each one wakes it.
      for (int turn = 0; busy && turn < kGatherTurns && !Gathered(); ++turn) {
        const asio::any_io_executor ex = Executor();
        co_await asio::post(ex, asio::use_awaitable);
      }
      {
        std::unique_lock lock(mu);
        if (pending.empty() || closing) {
          const bool close = close_after_flush || closing;
          // Under mu, so that a frame queued from now on starts a writer.
          writing = false;
          lock.unlock();
          if (close) CloseNow();
          co_return;
        }
        out.swap(pending);
        pending.clear();
        pending_frames = 0;
        // Stamped before the queue is seen empty, so that a client with
        // frames to write always counts as writing.
        write_started.store(srv->Now(), std::memory_order_relaxed);
      }
      // A client sent a full record's worth at once is busy, as one that
      // fills its reads is.
      if (!busy && out.size() >= kReadBuffer) {
        busy = true;
        stream->KeepBuffers(true);
      }
      for (std::size_t off = 0; off < out.size();) {
        const std::size_t n = std::min(L().write_batch, out.size() - off);
        write_started.store(srv->Now(), std::memory_order_relaxed);
        auto [ec, w] =
            co_await asio::async_write(*stream, asio::buffer(out.data() + off, n), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          write_started.store(0, std::memory_order_relaxed);
          {
            std::lock_guard lock(mu);
            writing = false;
          }
          srv->Changed();
          CloseNow();
          co_return;
        }
        off += n;
      }
      write_started.store(0, std::memory_order_relaxed);
      srv->Changed();
      out.clear();
      if (out.capacity() > L().write_batch) std::string().swap(out);
    }
  }

  void BadFrame(std::string_view why) {
    srv->Bump(Counter::kBadFrame);
    srv->opts.log.Debug("relay: bad frame, closing", {{"client", ShortKey(key)}, {"why", why}});
  }

  // Handles one frame after Welcome; false ends the connection.
  bool HandleFrame(const Frame& f) {
    switch (f.type) {
      case FrameType::kSend: {
        auto p = ParsePacket(f.body);
        if (!p) {
          BadFrame(p.error().message());
          return false;
        }
        Forward(p->key, p->datagram);
        return true;
      }
      case FrameType::kPing: {
        if (f.body.size() != 8) {
          BadFrame("ping of another length than 8");
          return false;
        }
        std::string frame;
        AppendFrame(frame, FrameType::kPong, f.body);
        Enqueue(frame, true);
        return true;
      }
      case FrameType::kPong:
        if (f.body.size() != 8) {
          BadFrame("pong of another length than 8");
          return false;
        }
        return true;
      case FrameType::kAuth:
        BadFrame("a second Auth");
        return false;
      default:
        srv->Bump(Counter::kUnknownFrame);
        srv->opts.log.Debug("relay: skipped a frame of unknown type",
                            {{"client", ShortKey(key)}, {"type", static_cast<int>(f.type)}});
        return true;
    }
  }

  void Forward(const Key& dst, std::string_view datagram) {
    std::shared_ptr<Session> to = dst == key ? nullptr : srv->Find(dst);
    if (to) {
      to->EnqueueRecv(key, datagram);
      return;
    }
    srv->Bump(Counter::kToAbsent);
    const std::int64_t now = srv->Now();
    KeyTimes& notices = Made(absent_notices);
    auto it = notices.find(dst);
    if (it != notices.end() && now - it->second < Server::Impl::Ns(L().absent_notice_every)) return;
    if (it != notices.end()) {
      it->second = now;
    } else {
      if (notices.size() >= L().absent_notices_tracked) {
        EraseOldest(notices);
      }
      notices.emplace(dst, now);
    }
    std::string frame;
    AppendAbsent(frame, dst, AbsentReason::kNotHere);
    if (Enqueue(frame, true)) srv->Bump(Counter::kAbsentSent);
  }

  base::Task<bool> HandleAuth(const Frame& f) {
    auto refuse = [&](RefuseReason r, Counter c, std::string_view text) {
      srv->Bump(c);
      srv->opts.log.Debug("relay: refused", {{"source", source_ip}, {"reason", static_cast<int>(r)}, {"why", text}});
      RefuseAndClose(r, text);
    };
    if (f.type != FrameType::kAuth) {
      refuse(RefuseReason::kBadProof, Counter::kBadProof, "relay: expected Auth");
      co_return false;
    }
    Proof proof;
    if (auto err = OpenAuth(f.body, srv->opts.private_key, challenge, proof)) {
      refuse(err->reason, err->reason == RefuseReason::kVersion ? Counter::kBadVersion : Counter::kBadProof,
             err->text);
      co_return false;
    }
    key = proof.client_public;
    const Verdict v = co_await srv->verifier->Check(srv->group->context(), key, source_ip);
    if (closing) co_return false;
    switch (v) {
      case Verdict::kAllow:
        break;
      case Verdict::kDeny:
        refuse(RefuseReason::kNotAdmitted, Counter::kNotAdmitted, "relay: not admitted");
        co_return false;
      case Verdict::kUnavailable:
        refuse(RefuseReason::kAdmissionUnavailable, Counter::kAdmissionUnavailable, "relay: admission unavailable");
        co_return false;
      case Verdict::kBusy:
        refuse(RefuseReason::kBusy, Counter::kBusy, "relay: busy");
        co_return false;
    }
    std::shared_ptr<Session> old;
    {
      std::unique_lock lock(srv->clients_mu);
      auto it = srv->clients.find(key);
      if (it == srv->clients.end() && srv->clients.size() >= L().max_clients) {
        lock.unlock();
        refuse(RefuseReason::kBusy, Counter::kBusy, "relay: busy");
        co_return false;
      }
      if (it != srv->clients.end()) {
        old = std::move(it->second);
        it->second = shared_from_this();
      } else {
        srv->clients.emplace(key, shared_from_this());
      }
      admitted = true;
    }
    srv->Changed();
    if (old) {
      srv->Bump(Counter::kReplaced);
      old->RefuseAndClose(RefuseReason::kReplaced, "relay: replaced by a newer connection");
    }
    const auto every = Server::Impl::Ns(L().recheck_every);
    next_recheck = srv->Now() + every - static_cast<std::int64_t>(randombytes_uniform(1000)) * (every / 10 / 1000);
    reader.SetLimit(kMaxFrameLength);
    std::string frame;
    AppendWelcome(frame, L().keepalive_seconds, static_cast<std::uint16_t>(kMaxDatagram));
    Enqueue(frame, false);
    srv->Bump(Counter::kAdmitted);
    srv->opts.log.Debug("relay: client admitted", {{"client", ShortKey(key)}, {"source", source_ip}});
    co_return true;
  }

  // Reads and handles frames until a read leaves nothing more to take;
  // true when it then waits for bytes (WaitForBytes), false when the
  // connection ends.
  base::Task<bool> ReadLoop(bool after_wait) {
    // A loop started by the bytes a wait saw reads at once; a read that
    // did not fill the buffer is followed by a wait that uses no buffer,
    // so that a quiet client holds none (the sweep frees it meanwhile).
    bool drained = !after_wait;
    for (;;) {
      while (auto f = reader.Next()) {
        if (!admitted) {
          if (!co_await HandleAuth(*f)) co_return false;
        } else if (!HandleFrame(*f)) {
          co_return false;
        }
      }
      if (reader.Broken()) {
        if (!admitted) {
          srv->Bump(Counter::kBadProof);
          RefuseAndClose(RefuseReason::kBadProof, "relay: expected one Auth of at most 1024 bytes");
        } else {
          BadFrame("zero or oversized length");
        }
        co_return false;
      }
      if (drained) {
        if (buf.size() < kReadBuffer) {
          std::vector<char>().swap(buf);
          reader.Release();
        }
        if (!busy) {
          WaitForBytes();
          co_return true;
        }
        // A busy client's reader waits as it is, rather than end and start
        // again every few records; once the sweep has found it quiet, its
        // next wait is without a coroutine.
        waiting_read = true;
        auto [wec] = co_await stream->async_wait_read(asio::as_tuple(asio::use_awaitable));
        waiting_read = false;
        if (wec) co_return false;
      }
      // Resized only here: the reader may still point into `buf` above.
      if (buf.empty()) {
        buf.resize(kSmallRead);
      } else if (!drained && buf.size() < kReadBuffer) {
        buf.resize(kReadBuffer);
      }
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (reader.Partial() && !closing) BadFrame("stream ended inside a frame");
        co_return false;
      }
      last_recv.store(srv->Now(), std::memory_order_relaxed);
      // `buf` is read again only once every frame in it was handled.
      reader.FeedInPlace(std::string_view(buf.data(), n));
      drained = n < buf.size();
      // A client that fills its buffer is busy: its stream keeps its
      // buffers from read to read until the sweep finds it quiet.
      if (!drained && !busy) {
        busy = true;
        stream->KeepBuffers(true);
      }
    }
  }

  // From the sweep: a quiet client gives its read buffers back, and, with
  // no writer running, the queue's and the writer's; its stream lets go of
  // the buffers it kept while the client was busy.
  void ReleaseBuffers() {
    asio::post(Executor(), [self = shared_from_this()] {
      if (!self->waiting_read) return;
      std::vector<char>().swap(self->buf);
      self->reader.Release();
      {
        std::lock_guard lock(self->mu);
        if (self->writing) return;
        std::string().swap(self->pending);
      }
      std::string().swap(self->out);
      if (self->busy) {
        self->busy = false;
        self->stream->KeepBuffers(false);
      }
    });
  }

  void Leave() {
    if (!admitted) return;
    {
      std::unique_lock lock(srv->clients_mu);
      auto it = srv->clients.find(key);
      if (it != srv->clients.end() && it->second.get() == this) srv->clients.erase(it);
    }
    srv->Changed();
    std::vector<Key> told;
    {
      std::lock_guard lock(mu);
      const std::int64_t since = srv->Now() - Server::Impl::Ns(L().recent_sender_window);
      if (recent_senders) {
        for (const auto& [k, t] : *recent_senders) {
          if (t >= since) told.push_back(k);
        }
      }
    }
    std::string frame;
    AppendAbsent(frame, key, AbsentReason::kLeft);
    for (const auto& k : told) {
      if (auto peer = srv->Find(k); peer && peer->Enqueue(frame, true)) srv->Bump(Counter::kAbsentSent);
    }
  }
};

void Server::Impl::Remove(const std::shared_ptr<Session>& s) {
  s->Leave();
  {
    std::lock_guard lock(sessions_mu);
    sessions.erase(s);
    if (sessions.empty()) sessions_cv.notify_all();
  }
  Changed();
}

void Server::Impl::ArmSweep() {
  std::lock_guard lock(sessions_mu);
  if (closing) return;
  sweep_timer = opts.clock->After(opts.limits.sweep_every, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->Sweep();
      self->ArmSweep();
    }
  });
}

void Server::Impl::Sweep() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(sessions_mu);
    all.assign(sessions.begin(), sessions.end());
  }
  const std::int64_t now = Now();
  const auto& L = opts.limits;
  for (const auto& s : all) {
    if (s->closing) continue;
    if (!s->admitted) {
      if (now - s->connected_at >= Ns(L.auth_timeout) && s->key == Key{}) {
        Bump(Counter::kAuthTimeout);
        opts.log.Debug("relay: no Auth in time, closing", {{"source", s->source_ip}});
        s->CloseNow();
      }
      continue;
    }
    if (now - s->last_recv.load() >= Ns(L.silent_close)) {
      Bump(Counter::kSilentClosed);
      opts.log.Debug("relay: client silent, closing", {{"client", ShortKey(s->key)}});
      s->CloseNow();
      continue;
    }
    const std::int64_t ws = s->write_started.load();
    if (ws != 0 && now - ws >= Ns(L.write_stall)) {
      Bump(Counter::kWriteStalled);
      opts.log.Debug("relay: client writes stalled, closing", {{"client", ShortKey(s->key)}});
      s->CloseNow();
      continue;
    }
    if (now - s->last_send.load() >= Ns(L.idle_after)) {
      std::string frame;
      AppendFrame(frame, FrameType::kIdle, {});
      s->Enqueue(frame, true);
    }
    if (now - s->last_recv.load() >= Ns(L.sweep_every)) s->ReleaseBuffers();
    if (now >= s->next_recheck.load()) {
      s->next_recheck = now + Ns(L.recheck_every);
      StartRecheck(s);
    }
  }
}

void Server::Impl::StartRecheck(const std::shared_ptr<Session>& s) {
  if (s->rechecking.exchange(true)) return;
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<Impl> self, std::shared_ptr<Session> s) -> base::Task<void> {
    const Verdict v = co_await self->verifier->Check(self->group->context(), s->key, s->source_ip);
    s->rechecking = false;
    if (v == Verdict::kDeny) {
      self->Bump(Counter::kRecheckClosed);
      self->opts.log.Info("relay: client no longer admitted, closing", {{"client", ShortKey(s->key)}});
      s->RefuseAndClose(RefuseReason::kNotAdmitted, "relay: no longer admitted");
    }
    self->rechecks_running.fetch_sub(1);
    self->Changed();
  };
  rechecks_running.fetch_add(1);
  if (!group->Spawn("relay recheck", task(self, s))) {
    s->rechecking = false;
    rechecks_running.fetch_sub(1);
    Changed();
  }
}

base::Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  if (!options.clock) return base::Fail("relay: a clock is required");
  if (!options.executor) return base::Fail("relay: an executor is required");
  auto impl = std::make_shared<Impl>();
  VerifierLimits vl;
  vl.in_flight = options.verifier_in_flight;
  vl.waiting = options.verifier_waiting;
  KM_ASSIGN_OR_RETURN(impl->verifier, Verifier::New(options.verify_url, options.executor, *options.clock, options.log,
                                                    vl, options.verifier_dial));
  impl->public_key = PublicKeyOf(options.private_key);
  impl->group = std::make_unique<base::TaskGroup>(options.executor, options.log);
  impl->opts = std::move(options);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Close(); }

base::Status Server::Start(base::Context) {
  impl_->ArmSweep();
  return base::Ok();
}

http::Handler Server::UpgradeHandler() {
  return [impl = impl_](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    const auto& h = r.Header();
    if (r.Proto() != "HTTP/1.1" || !HasToken(h.Values("Connection"), "upgrade") ||
        base::ToLower(base::TrimSpace(h.Get("Upgrade"))) != kUpgradeToken) {
      w.Header().Set("Upgrade", std::string(kUpgradeToken));
      http::WriteError(w, 426, "relay: upgrade required");
      co_return;
    }
    {
      std::lock_guard lock(impl->sessions_mu);
      if (impl->closing) {
        http::WriteError(w, 503, "relay: closing");
        co_return;
      }
    }
    auto hj = w.Hijack();
    if (!hj) {
      w.Header().Set("Upgrade", std::string(kUpgradeToken));
      http::WriteError(w, 426, "relay: upgrade required");
      co_return;
    }
    auto s = std::make_shared<Session>(impl, std::move(hj->stream), SourceIp(r.RemoteAddr()));
    {
      std::lock_guard lock(impl->sessions_mu);
      if (impl->closing) {
        s->stream->Close();
        co_return;
      }
      impl->sessions.insert(s);
    }
    impl->Bump(Counter::kAccepted);  // wakes waiters on Connections() too
    s->Start(std::move(hj->buffered));
  };
}

http::Handler Server::ProbeHandler() {
  return http::Plain([](http::ResponseWriter& w, http::Request& r) {
    if (r.Method() != "GET" && r.Method() != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      http::WriteError(w, 405, "method not allowed");
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
  });
}

http::Handler Server::NoContentHandler() {
  return http::Plain([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
}

void Server::Recheck() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(impl_->clients_mu);
    for (const auto& [k, s] : impl_->clients) all.push_back(s);
  }
  for (const auto& s : all) impl_->StartRecheck(s);
}

std::uint64_t Server::Count(Counter c) const { return impl_->counters[static_cast<int>(c)].load(); }

std::size_t Server::Clients() const {
  std::shared_lock lock(impl_->clients_mu);
  return impl_->clients.size();
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->sessions_mu);
  return impl_->sessions.size();
}

std::size_t Server::WritesInProgress() const {
  std::lock_guard lock(impl_->sessions_mu);
  std::size_t n = 0;
  for (const auto& s : impl_->sessions) {
    bool queued;
    {
      std::lock_guard slock(s->mu);
      queued = !s->pending.empty();
    }
    n += queued || s->write_started.load() != 0 ? 1 : 0;
  }
  return n;
}

std::size_t Server::RechecksRunning() const { return impl_->rechecks_running.load(); }

bool Server::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  auto& impl = *impl_;
  impl.watchers.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool holds;
  {
    std::unique_lock lock(impl.watch_mu);
    holds = impl.watch_cv.wait_for(lock, limit, condition);
  }
  impl.watchers.fetch_sub(1);
  return holds;
}

const Key& Server::PublicKey() const { return impl_->public_key; }

void Server::Close() {
  std::vector<std::shared_ptr<Session>> all;
  base::Timer sweep;
  {
    std::lock_guard lock(impl_->sessions_mu);
    impl_->closing = true;
    all.assign(impl_->sessions.begin(), impl_->sessions.end());
    sweep = std::move(impl_->sweep_timer);
  }
  // A sweep running now sees `closing` and arms no other.
  sweep.Cancel();
  impl_->group->Close();
  for (const auto& s : all) s->CloseNow();
  {
    std::unique_lock lock(impl_->sessions_mu);
    impl_->sessions_cv.wait(lock, [&] { return impl_->sessions.empty(); });
  }
  impl_->verifier->Close();
}

}  // namespace kestramar::relay
