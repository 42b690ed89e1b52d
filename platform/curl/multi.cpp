#include "platform/curl/multi.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestramar::curl {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
// A strand straight over a loop (what a task group makes on one).
using LoopStrand = asio::strand<asio::io_context::executor_type>;
using Done = std::move_only_function<void(CURLcode)>;

// One transfer in flight.
struct Transfer {
  std::uint64_t id = 0;
  asio::any_io_executor home;  // where the waiting coroutine goes on
  Done done;
  base::Context::Registration on_cancel;
};

// A socket libcurl asked us to watch. The reactor watches a duplicate of
// the descriptor that we own and close: libcurl closes its own whenever it
// likes, and a registration tied to our duplicate can never be confused with
// a later socket that reuses the number.
struct Watch {
  Watch(const Strand& s, int fd, curl_socket_t sock) : d(s, fd), sock(sock) {}
  asio::posix::stream_descriptor d;
  curl_socket_t sock;
  int want = 0;          // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;  // a wait for readability is queued
  bool writing = false;  // a wait for writability is queued
  bool gone = false;
};

// The loop under `ex`: a caller on a strand (a task group's, say) would
// otherwise put libcurl's work on that same strand, behind everything else
// that runs there.
asio::any_io_executor Underlying(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<Strand>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<LoopStrand>()) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace

// The multi handle of one event loop. Everything but construction, Close at
// the loop's shutdown and destruction runs on `strand`.
//
// The reactor reports readiness once per change (edge-triggered), while
// libcurl expects to be told again about a socket it did not drain. So a
// wait is queued again before libcurl is given the event, and after each
// call into libcurl the sockets it touched are polled once without waiting:
// whatever is still ready is handed to libcurl again.
struct Multi::Loop : std::enable_shared_from_this<Loop> {
  Loop(const asio::any_io_executor& ex, long max_connections, long max_streams)
      : strand(asio::make_strand(Underlying(ex))), timer(*strand) {
    m = curl_multi_init();
    if (!m) {
      closed = true;
      return;
    }
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_connections);
    curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams);
  }
  ~Loop() { Close(); }

  // Ends everything: transfers still running are dropped unfinished (only
  // at the loop's shutdown, when nobody can wait for them any more), the
  // cached connections closed, and the loop's objects released while the
  // loop still exists.
  void Close() {
    if (closed) return;
    closing = true;
    for (auto& [easy, t] : running) curl_multi_remove_handle(m, easy);
    running.clear();
    curl_multi_cleanup(m);
    m = nullptr;
    for (auto& [s, w] : watches) Drop(*w);
    watches.clear();
    timer.reset();
    strand.reset();
    closed = true;
  }

  void Start(base::Context ctx, CURL* easy, asio::any_io_executor home, Done done) {
    auto t = std::make_unique<Transfer>();
    t->id = ++next_id;
    t->home = std::move(home);
    t->done = std::move(done);
    if (closed || curl_multi_add_handle(m, easy) != CURLM_OK) {
      Complete(*t, CURLE_FAILED_INIT);
      Deliver();
      return;
    }
    Transfer& ref = *t;
    running.emplace(easy, std::move(t));
    // Registered once the transfer is known, so that a context that has
    // already ended stops it too.
    ref.on_cancel = ctx.OnCancel([weak = weak_from_this(), easy, id = ref.id] {
      if (auto self = weak.lock(); self && !self->closed) {
        asio::post(*self->strand, [self, easy, id] { self->Stop(easy, id); });
      }
    });
    Settle();
  }

  // A transfer whose context ended, unless it finished meanwhile.
  void Stop(CURL* easy, std::uint64_t id) {
    auto it = running.find(easy);
    if (closed || it == running.end() || it->second->id != id) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(m, easy);
    Complete(*t, CURLE_ABORTED_BY_CALLBACK);
    Settle();
  }

  // Hands an event to libcurl: readiness of `s`, or the timer.
  void Act(curl_socket_t s, int flags) {
    if (closed) return;
    int still = 0;
    curl_multi_socket_action(m, s, flags, &still);
    if (s != CURL_SOCKET_TIMEOUT) touched.push_back(s);
    Settle();
  }

  // After a call into libcurl: the finished transfers, then the sockets it
  // touched.
  void Settle() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;  // read before the removal frees it
      curl_multi_remove_handle(m, easy);
      auto it = running.find(easy);
      if (it == running.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      running.erase(it);
      Complete(*t, rc);
    }
    Look();
    Deliver();
  }

  // Polls the touched sockets once without waiting and hands libcurl again
  // whatever is ready, each as an event of its own after the work queued.
  void Look() {
    if (touched.empty()) return;
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    fds.clear();
    for (curl_socket_t s : touched) {
      auto it = watches.find(s);
      if (it == watches.end() || it->second->want == 0) continue;
      short events = 0;
      if (it->second->want & CURL_POLL_IN) events |= POLLIN;
      if (it->second->want & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back(pollfd{it->second->d.native_handle(), events, 0});
      socks.push_back(s);
    }
    touched.clear();
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if (got == 0) continue;
        int flags = 0;
        if (got & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
        if (got & POLLOUT) flags |= CURL_CSELECT_OUT;
        if (got & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
        asio::post(*strand, [self = shared_from_this(), s = socks[i], flags] { self->Act(s, flags); });
      }
    }
    socks.clear();
  }

  void Arm(const std::shared_ptr<Watch>& w) {
    Wait(w, CURL_POLL_IN);
    Wait(w, CURL_POLL_OUT);
  }

  // Queues a wait for one direction libcurl wants and none is queued for.
  void Wait(const std::shared_ptr<Watch>& w, int dir) {
    const bool in = dir == CURL_POLL_IN;
    bool& queued = in ? w->reading : w->writing;
    if (!(w->want & dir) || queued) return;
    queued = true;
    w->d.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                    [weak = weak_from_this(), w, dir, in](boost::system::error_code ec) {
                      (in ? w->reading : w->writing) = false;
                      auto self = weak.lock();
                      if (!self || w->gone || ec == asio::error::operation_aborted || !(w->want & dir)) return;
                      // Queued again before libcurl reads or writes, so that
                      // readiness after this point is not missed.
                      if (!ec) self->Wait(w, dir);
                      self->Act(w->sock, (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | (ec ? CURL_CSELECT_ERR : 0));
                    });
  }

  static void Drop(Watch& w) {
    w.gone = true;
    boost::system::error_code ignored;
    w.d.close(ignored);  // our duplicate; queued waits end as aborted
  }

  void Complete(Transfer& t, CURLcode rc) {
    finished.push_back(Finished{std::move(t.home), std::move(t.done), rc});
    in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

  // Hands the transfers finished in one step back to their coroutines.
  // Those waiting on one strand go in a single handler: they would run one
  // after another there anyway, and one hand-off (and at most one thread
  // woken) serves them all. The others go one by one, free to run at once
  // on the loop's threads.
  void Deliver() {
    if (finished.empty()) return;
    std::vector<Finished> batch;
    batch.swap(finished);
    std::vector<bool> sent(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (sent[i]) continue;
      Finished& f = batch[i];
      if (!f.home.target<Strand>() && !f.home.target<LoopStrand>()) {
        asio::post(f.home, [done = std::move(f.done), rc = f.rc]() mutable { std::move(done)(rc); });
        continue;
      }
      std::vector<std::pair<Done, CURLcode>> group;
      group.emplace_back(std::move(f.done), f.rc);
      for (std::size_t j = i + 1; j < batch.size(); ++j) {
        if (!sent[j] && batch[j].home == f.home) {
          group.emplace_back(std::move(batch[j].done), batch[j].rc);
          sent[j] = true;
        }
      }
      asio::post(f.home, [group = std::move(group)]() mutable {
        for (auto& [done, rc] : group) std::move(done)(rc);
      });
    }
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Loop*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches.find(s);
      if (it != self->watches.end()) {
        Drop(*it->second);
        self->watches.erase(it);
      }
      return 0;
    }
    if (self->closing) return 0;
    std::shared_ptr<Watch>& w = self->watches[s];
    if (!w) {
      const int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        self->watches.erase(s);
        return -1;
      }
      w = std::make_shared<Watch>(*self->strand, fd, s);
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->Arm(w);
    self->touched.push_back(s);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Loop*>(userp);
    if (self->closing) return 0;
    self->timer->cancel();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      // libcurl must not be called again from inside its own callback. One
      // queued run serves every request for it made before it runs (each
      // transfer added asks for one), and runs their transfers together.
      if (!self->run_queued) {
        self->run_queued = true;
        asio::post(*self->strand, [self = self->shared_from_this()] {
          self->run_queued = false;
          self->Act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer->async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  std::optional<Strand> strand;
  std::optional<asio::steady_timer> timer;
  CURLM* m = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  std::vector<curl_socket_t> touched;  // to poll after the current call into libcurl
  std::vector<pollfd> fds;             // reused by Look
  std::vector<curl_socket_t> socks;    // the sockets of `fds`
  // Transfers finished in the current step, for Deliver.
  struct Finished {
    asio::any_io_executor home;
    Done done;
    CURLcode rc;
  };
  std::vector<Finished> finished;
  std::uint64_t next_id = 0;
  bool run_queued = false;  // a run of libcurl's expired timers is queued
  bool closing = false;
  std::atomic<bool> closed{false};
  // Transfers handed to this lane and not yet complete, for the choice of
  // a lane; counted from Perform, before the transfer reaches the strand.
  std::atomic<long> in_flight{0};
};

namespace {

// Closes an event loop's multi handles when the loop shuts down, while its
// reactor and timers still exist; a Multi used on that loop afterwards
// starts a new one should the loop's address be reused.
class LoopService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(const std::shared_ptr<Multi::Loop>& loop) {
    std::lock_guard lock(mu_);
    std::erase_if(loops_, [](const std::weak_ptr<Multi::Loop>& l) { return l.expired(); });
    loops_.push_back(loop);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Multi::Loop>> loops;
    {
      std::lock_guard lock(mu_);
      loops.swap(loops_);
    }
    for (auto& weak : loops) {
      if (auto l = weak.lock()) l->Close();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Multi::Loop>> loops_;
};

}  // namespace

struct Multi::Impl {
  Impl(long connections, long streams, std::size_t lane_count, long fill)
      : max_connections(connections),
        max_streams(streams),
        lanes(std::max<std::size_t>(1, lane_count)),
        lane_fill(fill) {}
  const long max_connections;
  const long max_streams;
  const std::size_t lanes;
  const long lane_fill;
  std::mutex mu;
  // Per event loop, its lanes, each made on first use.
  std::vector<std::pair<asio::execution_context*, std::vector<std::shared_ptr<Loop>>>> loops;

  // The lane of `ex`'s loop for a new transfer, counted in its in_flight.
  std::shared_ptr<Loop> For(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = ex.context();
    std::lock_guard lock(mu);
    // A closed lane (its loop shut down, or its multi handle could not be
    // made) is made anew on its next use.
    std::erase_if(loops, [](auto& l) {
      bool any = false;
      for (auto& p : l.second) {
        if (p && p->closed.load()) p.reset();
        any = any || p;
      }
      return !any;
    });
    auto it = std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.first == &ctx; });
    if (it == loops.end()) it = loops.emplace(loops.end(), &ctx, std::vector<std::shared_ptr<Loop>>(lanes));
    std::vector<std::shared_ptr<Loop>>& mine = it->second;
    auto lane = [&](std::size_t i) -> std::shared_ptr<Loop>& {
      if (!mine[i]) {
        mine[i] = std::make_shared<Loop>(ex, max_connections, max_streams);
        if (!mine[i]->closed) asio::use_service<LoopService>(ctx).Add(mine[i]);
      }
      return mine[i];
    };
    std::size_t pick = 0;
    long least = -1;
    for (std::size_t i = 0; i < lanes; ++i) {
      const long busy = lane(i)->in_flight.load(std::memory_order_relaxed);
      if (busy < lane_fill || lanes == 1) {
        pick = i;
        break;
      }
      if (least < 0 || busy < least) {
        least = busy;
        pick = i;
      }
    }
    std::shared_ptr<Loop>& l = lane(pick);
    l->in_flight.fetch_add(1, std::memory_order_relaxed);
    return l;
  }
};

Multi::Multi(long max_connections, long max_streams, std::size_t lanes, long lane_fill)
    : impl_(std::make_shared<Impl>(max_connections, max_streams, lanes, lane_fill)) {}

Multi::~Multi() = default;

base::Task<CURLcode> Multi::Perform(base::Context ctx, CURL* easy) {
  asio::any_io_executor home = co_await asio::this_coro::executor;
  std::shared_ptr<Loop> loop = impl_->For(home);
  if (loop->closed) co_return CURLE_FAILED_INIT;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(
      [&](auto handler) {
        asio::post(*loop->strand, [loop, ctx, easy, home, done = Done([h = std::move(handler)](CURLcode rc) mutable { std::move(h)(rc); })]() mutable {
          loop->Start(std::move(ctx), easy, std::move(home), std::move(done));
        });
      },
      asio::use_awaitable);
}

}  // namespace kestramar::curl
