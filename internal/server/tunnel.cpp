#include "internal/server/tunnel.h"

#include <boost/asio/post.hpp>

#include "platform/http/accept_errors.h"
#include "platform/http/byte_stream.h"

namespace kestramar::server {

namespace asio = boost::asio;

void closeConn(http::ByteStreamPtr s) {
  if (!s) return;
  auto ex = s->get_executor();
  asio::post(ex, [s = std::move(s)]() mutable {
    s->Close();
    s.reset();
  });
}

base::Context ConnContext(const base::Context& base, const tunnelConn& c) { return oidcop::WithDevice(base, c.dev); }

http::Conn tunnelled(tunnelConn c, const base::Context& base) {
  http::Conn conn;
  conn.context = ConnContext(base, c);
  conn.stream = std::move(c.stream);
  return conn;
}

void acceptWaiter::complete(base::Result<http::Conn> r) {
  auto done = std::move(done_);
  if (!done) return;
  if (!r) {
    done(std::move(r));
    return;
  }
  // On the connection's own executor: completing in place would let a
  // queue of ready connections recurse through the server's accept loop.
  auto ex = r->stream->get_executor();
  asio::post(ex, [done = std::move(done), c = std::move(*r)]() mutable { done(std::move(c)); });
}

tunnels::~tunnels() { close(); }

void tunnels::push(http::ByteStreamPtr conn, const std::string& org_id, const std::string& device_id) {
  tunnelConn c{std::move(conn), oidcop::Device{org_id, device_id}};
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    closeConn(std::move(c.stream));
    return;
  }
  while (!takers_.empty()) {
    auto w = takers_.front().lock();
    takers_.erase(takers_.begin());
    if (w && w->claim()) {
      lock.unlock();
      w->complete(std::move(c));
      return;
    }
  }
  waiting_.push_back(std::move(c));
}

void tunnels::close() {
  std::deque<tunnelConn> waiting;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(waiting_);
    hooks.swap(on_close_);
    takers_.clear();
  }
  for (auto& c : waiting) closeConn(std::move(c.stream));
  for (auto& fn : hooks) fn();
}

bool tunnels::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<tunnelConn> tunnels::takeOrWait(const std::shared_ptr<acceptWaiter>& w) {
  std::lock_guard lock(mu_);
  if (!waiting_.empty()) {
    tunnelConn c = std::move(waiting_.front());
    waiting_.pop_front();
    return c;
  }
  if (closed_) return std::nullopt;
  std::erase_if(takers_, [](const std::weak_ptr<acceptWaiter>& t) {
    auto p = t.lock();
    return !p || p->claimed();
  });
  takers_.push_back(w);
  return std::nullopt;
}

void tunnels::onClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {

struct mergedState : std::enable_shared_from_this<mergedState> {
  // A connection ready for the HTTPS server. A direct one is what its
  // lane's accept loop waits on: taking it lets the loop accept the next.
  struct ready {
    http::Conn conn;
    bool direct = false;
  };
  struct lane {
    std::deque<ready> queue;
    std::shared_ptr<acceptWaiter> waiter;
    // A passing accept failure not yet reported, and whether the lane's
    // accept loop waits for the server's next Accept (which comes after
    // the server's pause) to try again.
    std::optional<base::Failure> passing;
    bool retry = false;
  };

  std::unique_ptr<http::Listener> tcp;
  std::shared_ptr<tunnels> t;
  base::Context base = base::Context::Background();
  RouterSource router;

  std::mutex mu;
  std::optional<base::Failure> err;  // sticky: every Accept returns it
  bool closed = false;
  std::vector<lane> lanes;

  void acceptNext(unsigned i) {
    auto self = shared_from_this();
    tcp->AcceptOn(i, [self, i](base::Result<http::Conn> r) { self->accepted(i, std::move(r)); });
  }

  void accepted(unsigned i, base::Result<http::Conn> r) {
    if (!r) {
      if (http::TemporaryAcceptError(r.error())) {
        passingFailure(i, r.error());
      } else {
        fail(r.error());
      }
      return;
    }
    if (auto rt = router ? router() : nullptr) {
      auto self = shared_from_this();
      rt->route(std::move(*r), [self, i](std::optional<http::Conn> c) {
        if (c) self->deliver(i, std::move(*c), false);
      });
      acceptNext(i);
      return;
    }
    deliver(i, std::move(*r), true);
  }

  // Gives `c` to the lane's waiting Accept or queues it. A direct
  // connection's loop accepts the next once this one is taken.
  void deliver(unsigned i, http::Conn c, bool direct) {
    std::unique_lock lock(mu);
    if (closed || t->isClosed()) {
      lock.unlock();
      closeConn(std::move(c.stream));
      return;
    }
    lane& l = lanes[i];
    if (l.waiter && l.waiter->claim()) {
      auto w = std::move(l.waiter);
      lock.unlock();
      w->complete(std::move(c));
      if (direct) acceptNext(i);
      return;
    }
    l.waiter.reset();  // claimed by a tunnelled connection
    l.queue.push_back(ready{std::move(c), direct});
  }

  void accept(unsigned i, std::function<void(base::Result<http::Conn>)> done) {
    auto w = std::make_shared<acceptWaiter>(std::move(done), base);
    std::unique_lock lock(mu);
    auto refuse = [&](base::Failure f) {
      lock.unlock();
      w->claim();
      w->complete(base::Result<http::Conn>(base::Fail(std::move(f))));
    };
    if (err) return refuse(*err);
    lane& l = lanes[i];
    if (l.passing) {
      base::Failure f = std::move(*l.passing);
      l.passing.reset();
      return refuse(std::move(f));
    }
    if (l.retry) {
      l.retry = false;
      lock.unlock();
      acceptNext(i);
      lock.lock();
      if (err) return refuse(*err);
    }
    if (!l.queue.empty()) {
      ready r = std::move(l.queue.front());
      l.queue.pop_front();
      lock.unlock();
      w->claim();
      w->complete(std::move(r.conn));
      if (r.direct) acceptNext(i);
      return;
    }
    l.waiter = w;
    if (i != 0) return;
    if (auto tc = t->takeOrWait(w)) {
      l.waiter.reset();
      lock.unlock();
      w->claim();
      w->complete(std::move(*tc));
    }
  }

  // Reported once to the lane's Accept, unlike the sticky failures: the
  // server pauses and asks again, and the lane accepts again then.
  void passingFailure(unsigned i, base::Failure f) {
    std::unique_lock lock(mu);
    lane& l = lanes[i];
    l.retry = true;
    if (l.waiter && l.waiter->claim()) {
      auto w = std::move(l.waiter);
      lock.unlock();
      w->complete(base::Result<http::Conn>(base::Fail(std::move(f))));
      return;
    }
    l.waiter.reset();
    l.passing = std::move(f);
  }

  // Every waiting Accept and every later one gets `f` (the first failure
  // stays).
  void fail(base::Failure f) {
    std::vector<std::shared_ptr<acceptWaiter>> waiters;
    {
      std::lock_guard lock(mu);
      if (!err) err = std::move(f);
      for (auto& l : lanes) {
        if (l.waiter && l.waiter->claim()) waiters.push_back(std::move(l.waiter));
        l.waiter.reset();
      }
      f = *err;
    }
    for (auto& w : waiters) w->complete(base::Result<http::Conn>(base::Fail(f)));
  }

  // Closes what waits for delivery.
  void dropReady() {
    std::vector<ready> dropped;
    {
      std::lock_guard lock(mu);
      for (auto& l : lanes) {
        for (auto& r : l.queue) dropped.push_back(std::move(r));
        l.queue.clear();
      }
    }
    for (auto& r : dropped) closeConn(std::move(r.conn.stream));
  }
};

class merged final : public http::Listener {
 public:
  explicit merged(std::shared_ptr<mergedState> s) : s_(std::move(s)) {}
  ~merged() override { Close(); }

  void Accept(std::function<void(base::Result<http::Conn>)> done) override { AcceptOn(0, std::move(done)); }
  unsigned Lanes() const override { return static_cast<unsigned>(s_->lanes.size()); }
  void AcceptOn(unsigned lane, std::function<void(base::Result<http::Conn>)> done) override {
    s_->accept(lane % Lanes(), std::move(done));
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    s_->tcp->Close();
    s_->fail(base::Failure::Of(http::kListenerClosed));
    s_->dropReady();
  }
  std::string Addr() const override { return s_->tcp->Addr(); }

 private:
  std::shared_ptr<mergedState> s_;
};

}  // namespace

std::unique_ptr<http::Listener> mergedListener(std::unique_ptr<http::Listener> tcp, std::shared_ptr<tunnels> t,
                                               base::Context base, RouterSource router) {
  auto s = std::make_shared<mergedState>();
  s->lanes = std::vector<mergedState::lane>(std::max(1u, tcp->Lanes()));
  s->tcp = std::move(tcp);
  s->t = std::move(t);
  s->base = std::move(base);
  s->router = std::move(router);
  s->t->onClose([weak = std::weak_ptr<mergedState>(s)] {
    if (auto st = weak.lock()) st->dropReady();
  });
  for (unsigned i = 0; i < s->lanes.size(); ++i) s->acceptNext(i);
  return std::make_unique<merged>(std::move(s));
}

}  // namespace kestramar::server
